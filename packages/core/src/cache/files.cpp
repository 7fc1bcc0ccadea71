#include "cache/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/errors.h"
#include "base/fsys.h"

namespace cache {

namespace {
std::atomic<StepHook> g_step_hook{nullptr};
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
            out += *arg++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

Result<std::optional<FileText>> FileText::read(const fs::path& file) {
    fsys::IoResult<fsys::Fd> opened = fsys::open(file.string(), O_RDONLY);
    if (!opened) {
        if (opened.error().code == ENOENT) return std::optional<FileText>{};
        return fail(opened.error().text());
    }
    const int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errors::IoError::os(errno).text());
    // Room for a file that grows while it is read; what does not fit is read as well.
    size_t mapped = static_cast<size_t>(st.st_size) + 1;
    const long page = ::sysconf(_SC_PAGESIZE);
    mapped = (mapped + page - 1) / page * page;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail(errors::IoError::os(errno).text());
    FileText out(static_cast<char*>(p), 0, mapped);
    for (;;) {
        if (out.size_ == out.mapped_) {
            // Grew meanwhile: move to a mapping twice as large.
            void* bigger = ::mremap(out.data_, out.mapped_, out.mapped_ * 2, MREMAP_MAYMOVE);
            if (bigger == MAP_FAILED) return fail(errors::IoError::os(errno).text());
            out.data_ = static_cast<char*>(bigger);
            out.mapped_ *= 2;
        }
        const ssize_t n = ::read(fd, out.data_ + out.size_, out.mapped_ - out.size_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errors::IoError::os(errno).text());
        if (n == 0) break;
        out.size_ += static_cast<size_t>(n);
    }
    return std::optional<FileText>(std::move(out));
}

FileText::FileText(FileText&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_), released_(other.released_) {
    other.data_ = nullptr;
    other.size_ = other.mapped_ = other.released_ = 0;
}

FileText& FileText::operator=(FileText&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, mapped_);
        data_ = other.data_;
        size_ = other.size_;
        mapped_ = other.mapped_;
        released_ = other.released_;
        other.data_ = nullptr;
        other.size_ = other.mapped_ = other.released_ = 0;
    }
    return *this;
}

FileText::~FileText() {
    if (data_) ::munmap(data_, mapped_);
}

void FileText::release_before(size_t offset) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t end = std::min(offset, size_) / page * page;
    if (end <= released_) return;
    ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}

namespace {

std::mutex g_sizes_lock;
StreamSizes g_sizes;

}  // namespace

void set_stream_sizes(StreamSizes sizes) {
    std::lock_guard guard(g_sizes_lock);
    g_sizes = sizes;
}

Result<std::optional<std::unique_ptr<StreamedText>>> StreamedText::open(const fs::path& file) {
    fsys::IoResult<fsys::Fd> opened = fsys::open(file.string(), O_RDONLY);
    if (!opened) {
        if (opened.error().code == ENOENT) return std::optional<std::unique_ptr<StreamedText>>{};
        return fail(opened.error().text());
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return fail(errors::IoError::os(errno).text());
    std::unique_ptr<StreamedText> out(new StreamedText());
    out->size_ = static_cast<size_t>(st.st_size);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    {
        std::lock_guard guard(g_sizes_lock);
        out->sizes_ = g_sizes;
    }
    // Whole pages, and a margin the window leaves room for.
    out->sizes_.chunk = std::max(out->sizes_.chunk / page * page, page);
    out->sizes_.window = std::max(out->sizes_.window / page * page, 2 * page);
    out->sizes_.margin = std::min(out->sizes_.margin, out->sizes_.window - page);
    out->mapped_ = (out->size_ + 1 + page - 1) / page * page;
    void* p = ::mmap(nullptr, out->mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail(errors::IoError::os(errno).text());
    out->data_ = static_cast<char*>(p);
    const int fd = ::dup(opened->get());
    if (fd < 0) return fail(errors::IoError::os(errno).text());
    StreamedText* self = out.get();
    try {
        out->thread_ = std::thread([self, fd] {
            self->run(fd);
            ::close(fd);
        });
    } catch (const std::system_error& e) {
        ::close(fd);
        return fail(e.what());
    }
    return std::optional<std::unique_ptr<StreamedText>>(std::move(out));
}

void StreamedText::run(int fd) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t at = 0;
    size_t behind = 0;     // pages before this are taken back from behind the caller
    bool recycle = true;  // moving them ahead works on this system
    while (at < size_ && !stop_.load(std::memory_order_relaxed)) {
        const size_t passed = consumed_.load(std::memory_order_acquire);
        // Whole pages at a time, so that the pages behind the caller fit where they go.
        const size_t limit = (passed + sizes_.window) / page * page;
        if (at + page > limit && at + page <= size_) {
            consumed_.wait(passed, std::memory_order_acquire);
            continue;
        }
        const size_t want = std::min({sizes_.chunk, size_ - at, std::max(limit, at + page) - at});
        // The pages the caller is past go where this read lands, so that reading faults
        // in and clears no new page; what cannot move is handed back instead.
        const size_t done_with = std::min(passed, size_) / page * page;
        const size_t len = (want + page - 1) / page * page;
        if (recycle && at % page == 0 && behind + len <= done_with) {
            void* moved = ::mremap(data_ + behind, len, len, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                                   data_ + at);
            if (moved == MAP_FAILED) {
                recycle = false;
            } else {
                behind += len;
            }
        }
        if ((!recycle || at % page != 0) && done_with > behind) {
            ::madvise(data_ + behind, done_with - behind, MADV_DONTNEED);
            behind = done_with;
        }
        const ssize_t n = ::read(fd, data_ + at, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            break;
        }
        if (n == 0) {
            changed_ = true;  // shorter than when it was opened
            break;
        }
        at += static_cast<size_t>(n);
        ready_.store(at, std::memory_order_release);
        ready_.notify_all();
    }
    if (!error_ && !changed_ && !stop_.load(std::memory_order_relaxed)) {
        char more;
        ssize_t n;
        do {
            n = ::read(fd, &more, 1);
        } while (n < 0 && errno == EINTR);
        if (n > 0) changed_ = true;  // it grew
        if (n < 0) error_ = errno;
    }
    // Everything that will arrive has: a waiting caller goes on.
    ready_.store(SIZE_MAX, std::memory_order_release);
    ready_.notify_all();
}

void StreamedText::consumed(size_t offset) {
    // Between two calls the caller read at most up to the later offset: beyond what it
    // was promised, it may have met text not read yet, and the parse is not to be trusted.
    if (offset > promised_) overtaken_ = true;
    consumed_.store(offset, std::memory_order_release);
    // The reader waits for room a chunk at a time: it hears of every chunk passed, not
    // of every record.
    if (offset >= next_notice_) {
        consumed_.notify_all();
        next_notice_ = offset + sizes_.chunk;
    }
    const size_t want = std::min(offset + sizes_.margin, size_);
    size_t got = ready_.load(std::memory_order_acquire);
    while (got < want) {
        ready_.wait(got, std::memory_order_acquire);
        got = ready_.load(std::memory_order_acquire);
    }
    // A read that ended early reports it at the finish, so what was awaited counts.
    promised_ = want;
}

Result<bool> StreamedText::finish() {
    consumed(size_);  // the parse has read the whole text
    if (thread_.joinable()) thread_.join();
    if (error_) return fail(errors::IoError::os(error_).text());
    return !changed_ && !overtaken_;
}

StreamedText::~StreamedText() {
    stop_.store(true, std::memory_order_relaxed);
    consumed_.fetch_add(1, std::memory_order_release);
    consumed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (data_) ::munmap(data_, mapped_);
}

void make_data_folder(const fs::path& snapshot) {
    if (snapshot.has_parent_path()) (void)fsys::make_dirs(snapshot.parent_path().string(), 0700);
}

void sync_folder(const fs::path& folder) {
    (void)fsys::fsync_dir(folder.string());
}

std::optional<uint64_t> size_of_file(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

void set_step_hook(StepHook hook) {
    g_step_hook.store(hook);
}

void step(const char* name) {
    if (StepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(name);
}

}  // namespace cache
