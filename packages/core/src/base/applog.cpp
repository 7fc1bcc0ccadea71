/*
 * Keeps one process-wide, optional logs folder and appends time-stamped lines to a file in it,
 * echoing messages to standard error. A single mutex guards both the folder setting and the
 * rotate, open and append steps, so threads of this process take turns. The calendar conversion is
 * plain arithmetic on its argument and needs no lock.
 */
#include "base/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/seams.h"

namespace applog {

LogDir LOG_DIR;

void LogDir::set(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
}

std::optional<std::filesystem::path> LogDir::get() const {
    std::lock_guard lock(mutex_);
    return folder_;
}

// Save and replace happen under one lock, so no other thread's change can fall between them and be
// lost.
ScopedLogDir::ScopedLogDir(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(LOG_DIR.mutex_);
    saved_ = std::move(LOG_DIR.folder_);
    LOG_DIR.folder_ = std::move(folder);
}

ScopedLogDir::~ScopedLogDir() {
    std::lock_guard lock(LOG_DIR.mutex_);
    LOG_DIR.folder_ = std::move(saved_);
}

namespace {

// Carries on after a partial write or an interrupting signal; any other error, or a zero result,
// drops the rest silently.
void write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void write(std::string_view message) {
    {
        std::lock_guard lock(LOG_DIR.mutex_);
        if (LOG_DIR.folder_) {
            const std::string path = (*LOG_DIR.folder_ / "app.log").string();
            struct stat st;
            // The size is tested before the append, so a line may carry the file past the limit.
            // The rename replaces an older app.log.1; if it fails, the line still goes to the
            // current file.
            if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kRotateBytes) {
                (void)::rename(path.c_str(), (*LOG_DIR.folder_ / "app.log.1").c_str());
            }
            int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) {
                int64_t now = seams::unix_seconds();
                std::string line = timestamps(now < 0 ? 0 : static_cast<uint64_t>(now)).text;
                line += ' ';
                line += message;
                line += '\n';
                // One write of the whole line: with O_APPEND, writers of other processes
                // never land inside it.
                write_fully(fd, line);
                ::close(fd);
            }
        }
    }
    std::string echo(message);
    echo += '\n';
    write_fully(STDERR_FILENO, echo);
}

Timestamps timestamps(uint64_t seconds) {
    const uint64_t days = seconds / 86'400;
    const uint64_t secs = seconds % 86'400;
    // Days to civil date over 400-year eras, years starting in March.
    const int64_t z = static_cast<int64_t>(days) + 719'468;
    const int64_t era = z / 146'097;
    const int64_t doe = z - era * 146'097;
    // The corrections take out the leap days, so that day 146'096, the last of an era, stays in
    // year 399: (146'096 - 100 + 4 - 1) / 365 = 399. In era 4 that day is 2000-02-29.
    const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const unsigned h = static_cast<unsigned>(secs / 3'600), m = static_cast<unsigned>((secs / 60) % 60),
                   s = static_cast<unsigned>(secs % 60);
    char text[64], compact[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02u:%02u:%02u", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), h, m, s);
    std::snprintf(compact, sizeof compact, "%04lld%02lld%02lld-%02u%02u%02u", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), h, m, s);
    return Timestamps{text, compact};
}

}  // namespace applog
