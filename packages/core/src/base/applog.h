// The application log: "app.log" in the logs folder, one line per message (UTC time,
// a blank, the message), every message also echoed to standard error. Before the
// logs folder is set, messages reach standard error only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace applog {

// "app.log" is renamed to "app.log.1" before a line is appended once it holds this many bytes.
inline constexpr uint64_t kRotateBytes = 2'097'152;

// The logs folder setting: a lock (the log lock) around an optional folder path.
class LogDir {
public:
    // Sets (or replaces) the logs folder.
    void set(std::filesystem::path folder);
    // The logs folder, when set.
    std::optional<std::filesystem::path> get() const;

private:
    friend void write(std::string_view message);
    friend class ScopedLogDir;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
};

// The process-wide logs folder (also reachable as engine::LOG_DIR).
extern LogDir LOG_DIR;

// For tests: sets LOG_DIR (or clears it, with nothing) while the object lives,
// then restores what was there.
class ScopedLogDir {
public:
    explicit ScopedLogDir(std::optional<std::filesystem::path> folder);
    ~ScopedLogDir();
    ScopedLogDir(const ScopedLogDir&) = delete;
    ScopedLogDir& operator=(const ScopedLogDir&) = delete;

private:
    std::optional<std::filesystem::path> saved_;
};

// Appends one line to the log (rotating first when due) and echoes the message to
// standard error; never fails: a failure of the file work loses the line from the file only.
void write(std::string_view message);

// The two forms of a UTC time.
struct Timestamps {
    std::string text;     // YYYY-MM-DD HH:MM:SS, as in log lines
    std::string compact;  // YYYYMMDD-HHMMSS, as in crash report names
};

// The UTC civil time of Unix seconds in both forms.
Timestamps timestamps(uint64_t seconds);

}  // namespace applog
