// One back end per data folder, whichever host runs it: the first copy holds a lock on a
// file in the data folder and listens on a Unix socket beside it; a later launch on the
// same folder, window or loopback host alike, finds the lock taken, asks the first copy
// through the socket to take the user in (it brings its window back, or names the file
// that opens its page, which the later launch hands to the browser), says so on standard
// error and ends.
#pragma once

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
    // standard error, and the answer is nothing (this launch should end with 0). Fails when
    // the lock cannot be taken, or the copy holding it does not answer.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& data_folder);
    ~SingleInstance();

    // Answers later launches on the default main context: `on_second` runs on the main
    // thread for each and gives the answer: kWindow once it has shown its window, or
    // open_answer(file) with the file that opens its page. Launches that came while the
    // copy was starting wait for this.
    void listen(std::function<std::string()> on_second);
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
