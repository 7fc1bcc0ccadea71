// One back end per data folder, whichever host runs it: the first copy holds a lock on a
// file in the data folder and listens on a Unix socket beside it; a later launch on the
// same folder, window or loopback host alike, finds the lock taken, asks the first copy
// through the socket to take the user in (it brings its window back, or names the file
// that opens its page, which the later launch hands to the browser), says so on standard
// error and ends. The lock file says what the copy holding it is doing ("answers",
// "unreachable" with why, "ending"), so that a later launch that gets no answer knows at
// once whether to wait for the lock or to say that the running copy cannot be reached.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace host {

class SingleInstance {
public:
    // Takes the lock in the data folder (made 0700 when missing). Another copy holds it:
    // that copy is asked to take the user in, this launch says what became of it on
    // standard error, and the answer is nothing (this launch should end with 0). A copy
    // that is ending is waited for, and this launch runs once it has; one that has ended but
    // for threads held in the kernel (by a share that does not answer), which keep its lock
    // for as long as the share does, is waited for only while that may still be the moment
    // every ending takes (2 s): this launch then says so and runs in its place, under a lock
    // file of its own. Fails when the lock
    // cannot be taken, or the copy holding it cannot be reached or does not answer. A
    // socket that cannot be listened on is said on standard error; the copy runs without.
    // `on_held` runs once the lock is this launch's, before the lock file says so.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& data_folder,
                                                           const std::function<void()>& on_held = {});
    ~SingleInstance();

    // Whether the process is a copy on this data folder that has ended but is held so: the
    // kernel keeps what it held open (its listening port too) until the share answers.
    bool held_copy(pid_t pid) const;

    // Answers later launches on the default main context: `on_second` runs on the main
    // thread for each and gives the answer: kWindow once it has shown its window, or
    // open_answer(file) with the file that opens its page. Launches that came while the
    // copy was starting wait for this.
    void listen(std::function<std::string()> on_second);
    // The program has begun to end: later launches are no longer taken in but wait for
    // the lock, which is held until the process ends or release; safe from any thread.
    void stop_answering();
    // Closes the socket and releases the lock; safe from any thread, idempotent.
    void release();

    static constexpr const char* kWindow = "window";
    // The answer of a copy whose page opens from `open_file` (empty: it has no such file).
    static std::string open_answer(const std::string& open_file);

    struct Impl;

private:
    SingleInstance();
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
