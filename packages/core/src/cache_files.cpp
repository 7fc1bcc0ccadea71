/*
 * Wraps the POSIX file calls the cache relies on, so that a failure comes back as a value: error
 * text in a Result, a raw errno, or an empty optional. It also fills "{}" placeholders in messages
 * and keeps one process-wide hook that callers trigger at named points of their work.
 */
#include "cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace cache {

namespace {
std::atomic<StepHook> g_step_hook{nullptr};
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A "{}" with no argument left is copied as it stands: "{}: {}" filled with only "a" gives
        // "a: {}". Inserted text is not scanned again.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
            out += *arg++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string os_error(int error) { return std::strerror(error); }

Result<std::optional<std::string>> read_whole_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is a success without a value, distinct from an empty file, which yields
        // an empty string.
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(os_error(errno));
    }
    std::string data;
    struct stat st {};
    // The size is only a reservation hint; the loop below reads until end of file.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return fail(os_error(error));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(data)};
}

int sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    sync_fd(fd);
    ::close(fd);
}

std::optional<uint64_t> size_of_file(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

void set_step_hook(StepHook hook) { g_step_hook.store(hook); }

void step(const char* name) {
    if (StepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(name);
}

}  // namespace cache
