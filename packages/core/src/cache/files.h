// File work shared by the cache's loader and its saves: whole-file reads, EINTR-safe
// syncs, and the crash-step seam the crash tests use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fsys.h"
#include "base/result.h"

namespace cache {

namespace fs = std::filesystem;

// The pattern with each "{}" replaced by the next argument, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// A whole file read into memory of its own, whose pages can be handed back to the
// system once they have been parsed, so that a large snapshot and the entries decoded
// from it are not both resident at once.
class FileText {
public:
    // Reads the whole file; a missing file answers nothing, another failure its error text.
    static Result<std::optional<FileText>> read(const fs::path& file);
    FileText(FileText&& other) noexcept;
    FileText& operator=(FileText&& other) noexcept;
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;
    ~FileText();
    std::string_view text() const { return {data_, size_}; }
    // Hands back the whole pages before `offset`; the text there must not be read again.
    void release_before(size_t offset);

private:
    FileText(char* data, size_t size, size_t mapped) : data_(data), size_(size), mapped_(mapped) {}
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;
    size_t released_ = 0;
};

// A file read front to back through one window of memory that is reused, so that
// reading a large file touches no more fresh memory than the window: the data read
// and not yet consumed sits in window(), and more() appends to it. A thread of the
// stream's own reads the next window's worth meanwhile, into a second buffer that
// more() swaps in, so that the reading and the caller's parse overlap.
class FileStream {
public:
    // Bytes before the window that the caller may overwrite (they were consumed).
    static constexpr size_t kHeadroom = 16;

    // Opens the file; a missing file answers nothing, another failure its error text.
    static Result<std::optional<FileStream>> open(const fs::path& file, size_t window = 4u << 20);

    std::span<char> window() const { return {buf_.get() + begin_, end_ - begin_}; }
    void consume(size_t n) { begin_ += n; }
    // True once the file's end was read: the window holds all there is left.
    bool at_end() const { return eof_; }
    // The file's size when it was opened.
    uint64_t size() const { return size_; }
    // Adds the next bytes of the file after the window (moving it, and growing the
    // buffer when the window would not fit): false at the end of the file.
    Result<bool> more();

    FileStream(FileStream&&) noexcept = default;
    FileStream& operator=(FileStream&&) = delete;
    ~FileStream();

private:
    struct Ahead;
    FileStream(fsys::Fd fd, uint64_t size, size_t window);
    Result<bool> read_here();
    fsys::Fd fd_;
    uint64_t size_ = 0;
    size_t slack_ = 0;  // room before a read's bytes for the window's last bytes
    std::unique_ptr<char[]> buf_;
    size_t capacity_ = 0;
    size_t begin_ = kHeadroom;
    size_t end_ = kHeadroom;
    bool eof_ = false;
    std::unique_ptr<Ahead> ahead_;  // the reading thread; none when it could not start
};

// Creates the snapshot's folder (the data folder) with its missing parents, closed to
// other users as data folders are; a failure is ignored (opening the files reports it).
void make_data_folder(const fs::path& snapshot);

// Flushes a folder's entries (a rename or a new file in it) to stable storage; best effort.
void sync_folder(const fs::path& folder);

// The size of a file, or nothing when it cannot be queried.
std::optional<uint64_t> size_of_file(const fs::path& file);

// Tests install a hook that is called at named steps of the file work (for example to
// end the process there); production never does. One relaxed atomic load when unused.
using StepHook = void (*)(const char* step);
void set_step_hook(StepHook hook);
void step(const char* name);

}  // namespace cache
