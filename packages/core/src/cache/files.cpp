/*
 * Reads files into memory in two ways and offers small helpers for folders, sizes and test steps.
 * FileText takes the whole file into one anonymous mapping, from which parsed pages can be dropped
 * one stretch at a time. FileStream keeps a window over the file instead: open() starts a thread
 * that fills a second buffer, and more() joins that buffer to the unconsumed bytes. The two sides
 * share the second buffer under a mutex, with the flag `full` saying whose turn it is. Without a
 * thread, more() reads into the window's buffer directly.
 */
#include "cache/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/fsys.h"

namespace cache {

namespace {
std::atomic<StepHook> g_step_hook{nullptr};
}

// Works in one pass, so a "{}" inside an argument is not replaced again. With too few arguments
// the remaining "{}" stay as text: "{}: {}" with only "a" gives "a: {}". Surplus arguments are
// ignored.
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
    // Rounds up to whole pages after adding one byte. With 4096-byte pages, a file of 4096 bytes
    // gets 8192, so the read that finds the end still has room and no remapping is needed.
    mapped = (mapped + page - 1) / page * page;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail(errors::IoError::os(errno).text());
    FileText out(static_cast<char*>(p), 0, mapped);
    for (;;) {
        // Must come before the read: with no room left, read() would be asked for 0 bytes and its
        // 0 would pass for the end of the file.
        if (out.size_ == out.mapped_) {
            // Grew meanwhile: move to a mapping twice as large.
            void* bigger = ::mremap(out.data_, out.mapped_, out.mapped_ * 2, MREMAP_MAYMOVE);
            // A failed mremap leaves the old mapping in place, and `out` still owns it and unmaps
            // it on return.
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

// The reading thread's side: it reads into `buf` after `start` bytes whenever the
// buffer is free, and hands it over complete with its count, its end or its error.
struct FileStream::Ahead {
    int fd = -1;
    std::unique_ptr<char[]> buf;
    size_t capacity = 0;
    // Equal to kHeadroom + slack_, so up to slack_ held bytes fit in front of the read ones with
    // the headroom still free.
    size_t start = 0;
    std::mutex lock;
    std::condition_variable changed;
    bool full = false;  // under lock: buf holds `len` bytes read (or the end, or an error)
    size_t len = 0;
    bool end = false;
    int error = 0;
    bool stop = false;
    std::thread thread;

    void run() {
        for (;;) {
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return stop || !full; });
                if (stop) return;
            }
            // Read without the lock: while `full` is false, more() leaves this buffer alone.
            ssize_t n;
            do {
                n = ::read(fd, buf.get() + start, capacity - start);
            } while (n < 0 && errno == EINTR);
            // Saved at once, since the step hook may change errno.
            const int failure = n < 0 ? errno : 0;
            step("stream-read");
            std::lock_guard guard(lock);
            full = true;
            len = n > 0 ? static_cast<size_t>(n) : 0;
            end = n == 0;
            error = failure;
            changed.notify_all();
            // After the end or an error the thread finishes with `full` left true, so a later
            // more() does not wait for a reader that is gone; after an error it reports the same
            // error again.
            if (n <= 0) return;
        }
    }

    ~Ahead() {
        {
            // Set under the lock, so the reader cannot miss it between testing its condition and
            // going to sleep. The join then waits out a read in progress before the buffer is
            // freed.
            std::lock_guard guard(lock);
            stop = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
    }
};

// The buffer is laid out as headroom, slack, then a window's worth of read bytes. For the default
// 4 MiB window that is 16 + 65536 + 4194304 = 4259856 bytes. The initialisers use slack_, which
// therefore has to be declared before buf_ and capacity_.
FileStream::FileStream(fsys::Fd fd, uint64_t size, size_t window)
    : fd_(std::move(fd)),
      size_(size),
      slack_(std::min<size_t>(window, 64u << 10)),
      buf_(new char[kHeadroom + slack_ + window]),
      capacity_(kHeadroom + slack_ + window) {}

// Defined here, where Ahead is complete. ahead_ is declared last and so destroyed first, which
// joins the thread before fd_ goes.
FileStream::~FileStream() = default;

Result<std::optional<FileStream>> FileStream::open(const fs::path& file, size_t window) {
    fsys::IoResult<fsys::Fd> opened = fsys::open(file.string(), O_RDONLY);
    if (!opened) {
        if (opened.error().code == ENOENT) return std::optional<FileStream>{};
        return fail(opened.error().text());
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return fail(errors::IoError::os(errno).text());
    (void)::posix_fadvise(opened->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    FileStream out(std::move(*opened), static_cast<uint64_t>(st.st_size), std::max<size_t>(window, 64));
    auto ahead = std::make_unique<Ahead>();
    ahead->fd = out.fd_.get();
    ahead->capacity = out.capacity_;
    ahead->buf.reset(new char[ahead->capacity]);
    ahead->start = kHeadroom + out.slack_;
    try {
        // The thread holds a pointer to the heap object, which stays valid when the stream is
        // moved. If the start throws, ahead_ stays null.
        ahead->thread = std::thread([a = ahead.get()] { a->run(); });
        out.ahead_ = std::move(ahead);
    } catch (const std::system_error&) {
        // No thread to be had: the stream reads in more() itself.
    }
    return std::optional<FileStream>(std::move(out));
}

// A successful call may move the window to another buffer or place, so spans taken from window()
// earlier must not be used afterwards.
Result<bool> FileStream::more() {
    if (eof_) return false;
    if (!ahead_) return read_here();
    Ahead& a = *ahead_;
    std::unique_lock guard(a.lock);
    a.changed.wait(guard, [&] { return a.full; });
    if (a.error) return fail(errors::IoError::os(a.error).text());
    if (a.end) {
        eof_ = true;
        return false;
    }
    const size_t held = end_ - begin_;
    if (held <= slack_) {
        // The window's last bytes go just before the read ones, and the buffers change places.
        std::memcpy(a.buf.get() + a.start - held, buf_.get() + begin_, held);
        // Capacities travel with their buffers, because the branch below may have grown one of
        // them. With 100 bytes held and start at 65552, the new window begins at 65452.
        std::swap(buf_, a.buf);
        std::swap(capacity_, a.capacity);
        begin_ = a.start - held;
        end_ = a.start + a.len;
    } else {
        // A window too large to move: the read bytes are copied after it.
        const size_t needed = kHeadroom + held + a.len;
        if (needed > capacity_) {
            const size_t bigger = std::max(needed, capacity_ * 2);
            std::unique_ptr<char[]> grown(new char[bigger]);
            std::memcpy(grown.get() + kHeadroom, buf_.get() + begin_, held);
            buf_ = std::move(grown);
            capacity_ = bigger;
        } else {
            // memmove, as the old and new places may overlap.
            std::memmove(buf_.get() + kHeadroom, buf_.get() + begin_, held);
        }
        begin_ = kHeadroom;
        end_ = kHeadroom + held;
        std::memcpy(buf_.get() + end_, a.buf.get() + a.start, a.len);
        end_ += a.len;
    }
    // Gives the buffer back to the reader; from here on its contents must not be touched without
    // the lock.
    a.full = false;
    a.len = 0;
    guard.unlock();
    a.changed.notify_all();
    return true;
}

Result<bool> FileStream::read_here() {
    const size_t held = end_ - begin_;
    if (begin_ > kHeadroom) {
        std::memmove(buf_.get() + kHeadroom, buf_.get() + begin_, held);
        begin_ = kHeadroom;
        end_ = kHeadroom + held;
    }
    // A full buffer must grow first, or the 0-byte read would look like the end. The held bytes
    // start at kHeadroom by now, and the part after the headroom doubles.
    if (end_ == capacity_) {
        const size_t bigger = kHeadroom + (capacity_ - kHeadroom) * 2;
        std::unique_ptr<char[]> grown(new char[bigger]);
        std::memcpy(grown.get() + kHeadroom, buf_.get() + kHeadroom, held);
        buf_ = std::move(grown);
        capacity_ = bigger;
    }
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf_.get() + end_, capacity_ - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errors::IoError::os(errno).text());
        step("stream-read");
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<size_t>(n);
        return true;
    }
}

// The source is left with a null pointer, so its destructor unmaps nothing.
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
    // Rounded down, so a page still partly unparsed is kept: with 4096-byte pages, offset 10000
    // releases up to 8192. Released pages stay mapped but read as zeros, and the destructor still
    // unmaps the full length.
    const size_t end = std::min(offset, size_) / page * page;
    if (end <= released_) return;
    ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
    released_ = end;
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
    // Loaded once, so the pointer tested is the one called. The hook runs on the calling thread,
    // which for "stream-read" may be the stream's reader.
    if (StepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(name);
}

}  // namespace cache
