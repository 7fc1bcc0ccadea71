// Error texts: the one-line failure messages of core operations. A leading class
// prefix ("space:", "verify:", "net:", "auth:", "denied:") tells the UI what kind
// of failure it is; the exact text "cancelled" marks an operation the user stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace errors {

// A failed file operation: the system error number (0 when the failure did not come
// from a system call) and, for other failures, the operation's own message.
struct IoError {
    int code = 0;
    std::string message;

    // An error reported by a system call with this errno.
    static IoError os(int code) { return IoError{code, {}}; }
    // A failure that is not a system error.
    static IoError other(std::string message) { return IoError{0, std::move(message)}; }

    // The system's description, " (os error N)" for a system error; the message otherwise.
    std::string text() const;
};

// The error with a context in front: class prefix first, then the context and ": ";
// "cancelled" comes back unchanged.
std::string with_context(std::string_view context, std::string_view error);

// The reason given when a volume has no file entries (inodes) left for a new file.
inline constexpr std::string_view kNoInodesText = "the volume has no room for more files (no free inodes)";
// A copy's reason when its source changed while it was read: the copy matches no state of it.
inline constexpr std::string_view kChangedWhileCopiedText = "the file changed while it was copied";

// The text of a failed file operation on `path`; `needed` is the byte count the
// operation needed to write (used only for a full volume: "space:needed:free"). A
// volume that is out of inodes rather than bytes gives "path: " and kNoInodesText.
std::string io_text(const IoError& error, std::string_view path, uint64_t needed = 0);

// The error's own text, except that a full volume gives io_text's coded form, so that a
// writer whose other failures name no path still tells a full disk as every writer does.
std::string own_text(const IoError& error, std::string_view path, uint64_t needed = 0);

// A full volume met while writing `needed` bytes into `folder`, as a writer that names the
// folder it could not write into tells it: "space:<folder>: needed:free" ("<folder>: " and
// kNoInodesText for a volume out of inodes); nothing for any other failure, which the writer
// words as it always did.
std::optional<std::string> space_in(const IoError& error, std::string_view folder, uint64_t needed);

// Free bytes for unprivileged users on the volume holding `path`, or on that of its
// nearest existing ancestor; nothing when none can be queried.
std::optional<uint64_t> free_space(std::string_view path);

// True when the text marks a cancelled operation: it is or ends in "cancelled".
bool is_cancelled(std::string_view error);

}  // namespace errors
