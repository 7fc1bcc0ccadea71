// One running copy per user: the first copy holds a lock on a file in the user's runtime
// folder and listens on a Unix socket beside it; a later launch finds the lock taken,
// tells the first copy through the socket to bring its window back, and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"

namespace host {

// The private folder of the lock and the socket: $XDG_RUNTIME_DIR, else /tmp/zephlin-<uid>
// (made 0700 and refused when another user owns it or others may enter it).
Result<std::filesystem::path> runtime_folder();

class SingleInstance {
public:
    // Takes the lock in the folder. Another copy holds it: that copy is asked to show its
    // window and the answer is nothing (this launch should end with 0).
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder);
    ~SingleInstance();

    // Listens on the default main context: `on_second` runs on the main thread for every
    // later launch (its arguments are not passed: they are not used).
    void listen(std::function<void()> on_second);
    // Closes the socket and releases the lock; safe from any thread, idempotent.
    void release();

    struct Impl;

private:
    SingleInstance();
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
