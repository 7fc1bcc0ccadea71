// File work shared by the cache's loader and its saves: whole-file reads, EINTR-safe
// syncs, and the crash-step seam the crash tests use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// How a StreamedText reads: bytes a read, how far the reader may run ahead of the
// caller's last report, and how much must have arrived past it when the report returns
// (all rounded to whole pages). Tests make them small.
struct StreamSizes {
    size_t chunk = size_t{4} << 20;
    size_t window = size_t{64} << 20;
    size_t margin = size_t{16} << 20;
};
void set_stream_sizes(StreamSizes sizes);

// A whole file read by a thread of its own while the caller parses the text that has
// arrived. The reader keeps at most a window ahead of what the caller reports consumed,
// and reads into the pages the caller is past (moved ahead, never faulted in and cleared
// anew), so that the file and what is decoded from it are never both resident whole.
// The text has the size the file had when it was opened. A caller that reads further
// past its last report than the text promised to it then, or a file that changes size,
// makes finish() answer false: the parse must then be done again from a whole read.
class StreamedText {
public:
    // Starts the read; a missing file answers nothing, another failure its error text.
    static Result<std::optional<std::unique_ptr<StreamedText>>> open(const fs::path& file);
    ~StreamedText();  // stops the reader and waits for it
    StreamedText(const StreamedText&) = delete;
    StreamedText& operator=(const StreamedText&) = delete;
    std::string_view text() const { return {data_, size_}; }
    // The caller has consumed the text before `offset` and will not read it again; the
    // call returns once the text well past it has arrived (or the read has ended).
    void consumed(size_t offset);
    // After the parse: waits for the end of the read; true when the parse read only text
    // that had arrived and text() is the whole file as it stands, else false; the read's
    // error text.
    Result<bool> finish();

private:
    StreamedText() = default;
    void run(int fd);
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;
    size_t promised_ = 0;     // the caller's side: the text known to have arrived
    bool overtaken_ = false;  // the caller may have read past it
    size_t next_notice_ = 0;  // when the caller next wakes the reader
    std::atomic<size_t> ready_{0};     // bytes read
    std::atomic<size_t> consumed_{0};  // bytes the caller is past
    std::atomic<bool> stop_{false};
    int error_ = 0;         // errno of a failed read; read once the reader has ended
    bool changed_ = false;  // the file's size changed; likewise
    StreamSizes sizes_;
    std::thread thread_;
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
