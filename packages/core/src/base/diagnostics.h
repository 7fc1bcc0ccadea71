// Crash reports: when a thread hits an unrecoverable failure (a failed check that
// aborts the current operation, or std::terminate), the crash hook writes a short
// report with the thread's name, the failure and its call stack into the crash folder
// (engine::CRASH_DIR, the logs folder), keeps the five newest reports, and then hands
// the failure on to the handler installed before it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace diagnostics {

// What a failure says about itself.
struct PanicInfo {
    std::optional<std::string> message;  // nothing when the failure carries no text
    std::string file;
    uint32_t line = 0;
    uint32_t column = 0;
};

// A handler of failures; the first in the chain prints to standard error.
using PanicHandler = std::function<void(const PanicInfo&)>;

// The exception a failed check unwinds its thread with (after the hook has run); the
// thread body's catch-all turns it into the operation's failure text.
class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

// Runs the failure handler chain for this message and location, then throws Panic.
[[noreturn]] void panic(std::optional<std::string> message,
                        std::source_location where = std::source_location::current());

// Replaces the failure handler and answers the one it replaced.
PanicHandler set_panic_handler(PanicHandler handler);

// The failure as the runtime words it: "panicked at file:line:column:" a line feed and
// the message, or the lead-in with the location alone when there is no message.
std::string failure_text(const PanicInfo& info);

// The calling thread's name: its own, else "main" for the main thread, "unnamed" for others.
std::string thread_name();

// The report's text for a failure at these Unix seconds on a thread, with a call stack.
std::string report_text(const PanicInfo& info, uint64_t seconds, const std::string& thread, const std::string& stack);

// A free report path in the folder: crash-<compact time>.txt, else crash-<time>-<n>.txt
// with n from 2; the clock is read anew for every try.
std::string choose_report_path(const std::filesystem::path& folder, const std::function<uint64_t()>& clock);

// The reports of the folder as (modification time, path): names starting with "crash-"
// except "crash-kotlin-"; entries that cannot be read are passed over.
std::vector<std::pair<timespec, std::filesystem::path>> list_crash_files(const std::filesystem::path& folder);

// Orders reports oldest first; equal times by path.
void sort_crash_files(std::vector<std::pair<timespec, std::filesystem::path>>& files);

// Deletes all but the five newest reports of the folder.
void prune_crash_files(const std::filesystem::path& folder);

// The hook body: writes the report when the crash folder is set, then runs `previous`
// in every case. Never reports its own trouble.
void panic_hook(const PanicInfo& info, const PanicHandler& previous);

// Installs the hook once per process in front of the current failure handler, and a
// std::terminate handler that reports uncaught exceptions before the previous one runs.
void install_panic_hook();

}  // namespace diagnostics
