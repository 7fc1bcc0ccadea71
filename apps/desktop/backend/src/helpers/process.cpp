/*
 * Starts helper programs with posix_spawn, writes requests to them and reads their replies through
 * one buffer. spawn_child gives the caller the pid and the parent's pipe ends; requests leave
 * through write_all_pipe, and ReplyStream takes in reply lines and any raw bytes that follow them.
 * Its readers share begin_ and end_, which mark the unread part of buf_, so line reads, exact
 * reads and skips can alternate without losing a byte. Nothing here locks, so callers must
 * serialise use of one stream, one descriptor or one ChildHandle.
 */
#include "helpers/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/text.h"

extern char** environ;

namespace lib {

namespace {

// A pipe whose both ends are close-on-exec and above the standard descriptors, so
// that the dup2 onto 0, 1 or 2 in the child is always a real copy (which drops the
// close-on-exec flag there) and nothing else is inherited.
bool make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2) continue;
        // When this program runs with descriptor 0 closed, pipe2 may return 0 and 3; the 0 is then
        // duplicated to the lowest free number from 3 up, say 4, and closed.
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        close(fds[i]);
        fds[i] = moved;
    }
    return true;
}

// Closes whatever ends are still held on every return path of spawn_child. take leaves -1 behind,
// so an end handed to an fsys::Fd is not closed a second time here.
struct PipeEnds {
    int fds[2] = {-1, -1};
    ~PipeEnds() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int take(int i) { return std::exchange(fds[i], -1); }
};

}  // namespace

StdErr trace_stderr(const std::string& trace_variable) {
    const char* value = trace_variable.empty() ? nullptr : std::getenv(trace_variable.c_str());
    return value && std::strcmp(value, "1") == 0 ? StdErr::inherited : StdErr::null_device;
}

std::optional<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args, StdIn in,
                                        StdErr err) {
    PipeEnds in_pipe, out_pipe, err_pipe;
    if (in == StdIn::pipe && !make_pipe(in_pipe.fds)) return std::nullopt;
    if (!make_pipe(out_pipe.fds)) return std::nullopt;
    if (err == StdErr::pipe && !make_pipe(err_pipe.fds)) return std::nullopt;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    bool ok = true;
    // The actions run in this order in the child. Every source descriptor is above 2, so a dup2
    // onto 0 or 1 cannot overwrite a source that a later one needs, and closing from 3 up has to
    // come last because it closes those sources.
    if (in == StdIn::pipe) ok = ok && posix_spawn_file_actions_adddup2(&actions, in_pipe.fds[0], 0) == 0;
    ok = ok && posix_spawn_file_actions_adddup2(&actions, out_pipe.fds[1], 1) == 0;
    if (err == StdErr::pipe) ok = ok && posix_spawn_file_actions_adddup2(&actions, err_pipe.fds[1], 2) == 0;
    if (err == StdErr::null_device)
        ok = ok && posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    // Descriptors that other code left inheritable stay out of the child as well.
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;

    // The child starts with default signal handling and an empty mask, whatever this
    // program ignores (SIGPIPE) or blocks in the spawning thread.
    posix_spawnattr_t attr;
    bool attr_ok = posix_spawnattr_init(&attr) == 0;
    if (attr_ok) {
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    // The pointers borrow the strings of `program` and `args`, which outlive the spawn; argv[0] is
    // the program path and a null pointer ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno, so any non-zero value is a
    // failure; -1 stands for a setup step that failed earlier.
    int rc = ok && attr_ok ? posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::nullopt;

    SpawnedChild child;
    child.pid = pid;
    // Only the parent's ends are taken. The parent must not keep the write end of the child's
    // output, or reading it would never reach the end after the child exits.
    if (in == StdIn::pipe) child.stdin_w = fsys::Fd(in_pipe.take(1), "stdin");
    child.stdout_r = fsys::Fd(out_pipe.take(0), "stdout");
    if (err == StdErr::pipe) child.stderr_r = fsys::Fd(err_pipe.take(0), "stderr");
    return child;  // the child's ends close with the PipeEnds
}

bool write_all_pipe(int fd, std::span<const uint8_t> bytes) {
    // A child that has gone must give this thread EPIPE, not end the program: SIGPIPE is
    // blocked around the write and a signal it raised is taken back before unblocking.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending_before;
    sigpending(&pending_before);
    // A SIGPIPE that was already pending is not ours, so it is left pending instead of being
    // consumed below.
    const bool was_pending = sigismember(&pending_before, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);

    bool ok = true;
    bool broke = false;
    // After a partial write the loop resumes at the offset: with 60 of 100 bytes written, the next
    // call offers the last 40. An empty span succeeds without a write.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        broke = n < 0 && errno == EPIPE;
        ok = false;
        break;
    }
    if (broke && !was_pending) {
        const timespec zero{0, 0};
        // The zero timeout makes this a poll: it takes the pending signal or fails at once, and
        // only an interruption repeats it.
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void ChildHandle::kill_and_reap() {
    // A pid of 0 or below would make kill address a process group or many processes instead of one
    // child.
    if (status_ || pid_ <= 0) return;
    (void)::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // A failed wait is stored as -1, so status_ is set either way and a later call sends no
    // signal.
    status_ = r == pid_ ? status : -1;
}

// A size of 0 becomes 1, since a zero-length read returns 0 and would look like the end of the
// stream.
ReplyStream::ReplyStream(fsys::Fd fd, size_t buffer_size) : fd_(std::move(fd)), buf_(buffer_size ? buffer_size : 1) {}

// Call only when the buffer is used up: resetting both indexes discards anything unread.
bool ReplyStream::fill() {
    begin_ = end_ = 0;
    for (;;) {
        ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
        if (n > 0) {
            end_ = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        failed_ = n < 0;
        return false;
    }
}

ReplyStream::Line ReplyStream::read_line(std::string& line, size_t max) {
    line.clear();
    for (;;) {
        if (begin_ == end_ && !fill()) return failed_ ? Line::error : Line::end;
        const uint8_t* start = buf_.data() + begin_;
        const void* nl = std::memchr(start, '\n', end_ - begin_);
        // The count includes the line feed: for "{}\n" followed by raw bytes, take is 2 + 1 = 3
        // and begin_ stops at the first raw byte. Without a line feed the whole rest is taken and
        // the loop refills. `max` counts the line feed too.
        const size_t take = nl ? static_cast<const uint8_t*>(nl) - start + 1 : end_ - begin_;
        if (line.size() + take > max) return Line::too_long;
        line.append(reinterpret_cast<const char*>(start), take);
        begin_ += take;
        if (nl) return Line::ok;
    }
}

bool ReplyStream::read_exact(std::span<uint8_t> out) {
    // Bytes that read_line buffered past its line come first: with 10 buffered and 100 wanted, 10
    // are copied and 90 read directly. On false, `out` may already be partly overwritten.
    size_t done = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buf_.data() + begin_, done);
    begin_ += done;
    while (done < out.size()) {
        ssize_t n = ::read(fd_.get(), out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

bool ReplyStream::skip(uint64_t count) {
    while (count > 0) {
        if (begin_ == end_ && !fill()) return false;
        // The minimum is taken in 64 bits before narrowing. Skipping 20000 bytes with full reads
        // into an 8192-byte buffer takes 8192, 8192 and 3616; the rest of the last read stays for
        // the next line.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(count, end_ - begin_));
        begin_ += take;
        count -= take;
    }
    return true;
}

bool answer_line_is_utf8(std::string_view bytes) {
    return text::is_utf8(bytes);
}

}  // namespace lib
