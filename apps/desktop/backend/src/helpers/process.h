// One running helper program: the child with its standard input and output, a
// table of the requests that wait for an answer, and one detached reply-reader
// thread that reads the child's standard output and hands each answer to the
// request that waits for it. The clients decide what a request looks like, how
// an answer is parsed and which time limit applies; this file fixes what they
// share: starting the child, the numbered exchange with its deadline, the end
// of the answer stream, the kill and the release.
//
// Ownership: the handle is shared (std::shared_ptr). Its strong holders are the
// client's slot and every request in flight; the reader thread keeps only a weak
// reference, so the child is killed as soon as the clients let go of it, even
// while the reader blocks on the pipe. The reader thread is never joined, so the
// last holder may safely drop the handle on the reader thread itself.
//
// Every descriptor is opened close-on-exec and a child receives only its standard
// three, so a child started by any thread of this program never holds another
// child's pipe open (which would keep a dead helper's waiters asleep).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fsys.h"

namespace lib {

using Clock = std::chrono::steady_clock;

// Where a child's standard error goes.
enum class StdErr { null_device, inherited, pipe };

// A child started with pipes; the descriptors are the parent's ends.
struct SpawnedChild {
    pid_t pid = -1;
    fsys::Fd stdin_w;  // empty when standard input was inherited
    fsys::Fd stdout_r;
    fsys::Fd stderr_r;  // empty unless standard error is a pipe
};

enum class StdIn { pipe, inherited };

// Starts `program` (no shell, no PATH search) with `args`, environment and working
// directory inherited; standard output is always a pipe, and the child gets no
// descriptor beyond its standard three. Nothing when it cannot start.
std::optional<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args, StdIn in,
                                        StdErr err);

// StdErr::inherited when the environment variable `trace_variable` is exactly "1", else the null device.
StdErr trace_stderr(const std::string& trace_variable);

// Writes every byte to a pipe, retrying interrupted and partial writes; a reader that
// has gone gives false (never SIGPIPE).
bool write_all_pipe(int fd, std::span<const uint8_t> bytes);

// The child of one handle: its pid and, once collected, its exit status. Only this
// pid is ever waited for, and it is signalled only while it has not been reaped, so
// a reused process id can never be hit.
class ChildHandle {
public:
    explicit ChildHandle(pid_t pid) : pid_(pid) {}
    // SIGKILL unless already reaped, then waits for this child and keeps its status.
    void kill_and_reap();
    pid_t pid() const { return pid_; }
    // The raw wait status, once collected.
    std::optional<int> status() const { return status_; }

private:
    pid_t pid_;
    std::optional<int> status_;
};

// A buffered reader over a helper's standard output.
class ReplyStream {
public:
    ReplyStream(fsys::Fd fd, size_t buffer_size);
    enum class Line { ok, end, error, too_long };
    // One line up to and including its line feed (kept in `line`); a last line without a
    // line feed counts as the end of the stream. Lines longer than `max` are refused.
    Line read_line(std::string& line, size_t max);
    // Exactly `out.size()` bytes, straight into `out` once the buffer is drained; false
    // when the stream ends or fails first. Interrupted reads are retried.
    bool read_exact(std::span<uint8_t> out);
    // Reads and drops `count` bytes without storing them; false as read_exact.
    bool skip(uint64_t count);

private:
    bool fill();  // false at end or error
    fsys::Fd fd_;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
    bool failed_ = false;  // the last read failed rather than reached the end
};

// True when an answer line is well-formed UTF-8; any other line ends the stream.
bool answer_line_is_utf8(std::string_view bytes);

// Longest answer line a reader accepts; a longer one breaks the stream.
inline constexpr size_t kMaxAnswerLine = 16u << 20;

// What a client's answer reader made of one line.
template <typename M>
struct AnswerRead {
    enum class Kind { answer, skip, broken };
    Kind kind = Kind::broken;
    uint64_t id = 0;
    M message{};

    static AnswerRead answer(uint64_t id, M message) { return {Kind::answer, id, std::move(message)}; }
    static AnswerRead skipped() { return {Kind::skip, 0, M{}}; }
    static AnswerRead broken() { return {Kind::broken, 0, M{}}; }
};

// The note a request left for the reader (what it asked for, so that an answer can be
// checked before anything is allocated for it), looked up by id; nothing when the id
// does not wait (any more).
using NoteLookup = std::function<std::optional<uint64_t>(uint64_t id)>;

// Parses one answer line; may read a payload that follows it from the stream.
template <typename M>
using AnswerReader = std::function<AnswerRead<M>(std::string_view line, ReplyStream& in, const NoteLookup& note_of)>;

// Writes one request to the child's standard input (called under the stdin lock).
class RequestSink {
public:
    explicit RequestSink(int fd) : fd_(fd) {}
    // False when the child no longer reads.
    bool write(std::string_view bytes) {
        return write_all_pipe(fd_, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }
    bool write(std::span<const uint8_t> bytes) { return write_all_pipe(fd_, bytes); }

private:
    int fd_;
};

// Builds and writes the request with the given id; false when a write failed.
using RequestWriter = std::function<bool(uint64_t id, RequestSink& out)>;

// A one-shot channel with room for exactly one message; closing the sending end
// without a message wakes the receiver with nothing.
template <typename M>
class ReplySlot {
public:
    // Sends, never blocking; the first send or close wins.
    void send(M message) {
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            value_ = std::move(message);
            done_ = true;
        }
        cv_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
    }
    // The message, or nothing when the slot was closed (closed = true) or the deadline passed (closed = false).
    std::optional<M> wait_until(Clock::time_point deadline, bool& closed) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [&] { return done_; })) {
            closed = false;
            return std::nullopt;
        }
        closed = !value_.has_value();
        return std::move(value_);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<M> value_;
};

// The pending table's end of a reply slot: dropping it unsent closes the slot.
template <typename M>
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<ReplySlot<M>> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            release();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    ~ReplySender() { release(); }
    void send(M message) {
        if (slot_) std::exchange(slot_, nullptr)->send(std::move(message));
    }

private:
    void release() {
        if (slot_) std::exchange(slot_, nullptr)->close();
    }
    std::shared_ptr<ReplySlot<M>> slot_;
};

// The most limits one request waits from its send while its child answers others.
inline constexpr int kWaitBoundLimits = 4;

// How a helper child is started.
struct HelperSpec {
    std::string program;
    std::vector<std::string> args;
    std::string trace_variable;  // "1" sends the child's standard error to ours
    size_t buffer_size = 8192;   // the reply reader's buffer
};

// One helper child shared by its requests and its reply reader; `M` is the client's
// answer message (an error answer is the client's own empty form of it).
template <typename M>
class HelperProcess : public std::enable_shared_from_this<HelperProcess<M>> {
    struct Token {};

public:
    HelperProcess(Token, pid_t pid, fsys::Fd stdin_w) : child_(pid), stdin_(std::move(stdin_w)) {}
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts the child and its reply reader; nothing when the program cannot be started,
    // a pipe is missing or the reader thread cannot be started (the child is then killed).
    static std::shared_ptr<HelperProcess> spawn(const HelperSpec& spec, AnswerReader<M> reader) {
        auto started = spawn_child(spec.program, spec.args, StdIn::pipe, trace_stderr(spec.trace_variable));
        if (!started) return nullptr;
        auto self = std::make_shared<HelperProcess>(Token{}, started->pid, std::move(started->stdin_w));
        auto stream = std::make_unique<ReplyStream>(std::move(started->stdout_r), spec.buffer_size);
        try {
            std::thread(reader_thread, std::weak_ptr<HelperProcess>(self), std::move(stream), std::move(reader))
                .detach();
        } catch (...) {
            return nullptr;  // the release kills and reaps the child
        }
        return self;
    }

    // Sends one numbered request and waits for its answer until `limit` has passed with no
    // answer from the child: requests wait their turn in the child, and on a busy machine a
    // child that keeps answering takes longer than `limit` to reach the last of a queue.
    // Nothing on a write failure (the handle turns dead), when the answer stream ends, or
    // on a time-out (the child is then killed and reaped). However the child goes on
    // answering others, the request fails alone kWaitBoundLimits limits after its send: an
    // answer the child lost would otherwise wait as long as that traffic lasts, and the
    // child, still answering, keeps the others. `note` is handed to the reader for this id.
    std::optional<M> call(const RequestWriter& write, Clock::duration limit, uint64_t note = 0) {
        const uint64_t id = next_id_.fetch_add(1);
        auto slot = std::make_shared<ReplySlot<M>>();
        {
            std::lock_guard lock(pending_mutex_);
            pending_.emplace(id, Pending{ReplySender<M>(slot), note});
        }
        bool written;
        {
            std::lock_guard lock(stdin_mutex_);
            RequestSink sink(stdin_.get());
            written = stdin_ && write(id, sink);
        }
        if (!written) {
            forget(id);
            dead_.store(true);
            return std::nullopt;
        }
        bool closed = false;
        const Clock::time_point sent = Clock::now();
        const Clock::time_point bound = sent + kWaitBoundLimits * limit;
        for (;;) {
            const Clock::time_point since = std::max(sent, last_answer());
            const Clock::time_point silent_at = since + limit;
            auto answer = slot->wait_until(std::min(silent_at, bound), closed);
            if (answer || closed) return answer;
            if (silent_at <= bound && last_answer() <= since) break;
            if (Clock::now() >= bound) {
                forget(id);
                return std::nullopt;
            }
        }
        forget(id);
        shutdown();
        return std::nullopt;
    }

    // Marks the handle dead, then kills and reaps the child unless it was reaped already.
    void shutdown() {
        dead_.store(true);
        std::lock_guard lock(child_mutex_);
        child_.kill_and_reap();
    }

    // True once the child can no longer be trusted to answer; never turns false again.
    bool dead() const { return dead_.load(); }

    // The child's process id.
    pid_t pid() const { return child_.pid(); }

    ~HelperProcess() {
        shutdown();
        {
            std::lock_guard lock(stdin_mutex_);
            stdin_ = fsys::Fd();
        }
        std::map<uint64_t, Pending> left;
        {
            std::lock_guard lock(pending_mutex_);
            left.swap(pending_);
        }
    }

private:
    struct Pending {
        ReplySender<M> sender;
        uint64_t note = 0;
    };

    Clock::time_point last_answer() const { return Clock::time_point(Clock::duration(last_answer_.load())); }

    void forget(uint64_t id) {
        Pending dropped;
        std::lock_guard lock(pending_mutex_);
        if (auto it = pending_.find(id); it != pending_.end()) {
            dropped = std::move(it->second);
            pending_.erase(it);
        }
    }

    // The end of the answer stream: every waiting request sees its slot closed.
    static void fail_all(const std::weak_ptr<HelperProcess>& weak) {
        auto self = weak.lock();
        if (!self) return;
        self->dead_.store(true);
        std::map<uint64_t, Pending> failed;
        {
            std::lock_guard lock(self->pending_mutex_);
            failed.swap(self->pending_);
        }
        failed.clear();
        // `self` may be the last holder: the release then runs here, which is safe
        // because nothing ever joins this thread.
    }

    static void reader_thread(std::weak_ptr<HelperProcess> weak, std::unique_ptr<ReplyStream> in,
                              AnswerReader<M> reader) {
        try {
            const NoteLookup note_of = [&weak](uint64_t id) -> std::optional<uint64_t> {
                auto self = weak.lock();
                if (!self) return std::nullopt;
                std::lock_guard lock(self->pending_mutex_);
                auto it = self->pending_.find(id);
                if (it == self->pending_.end()) return std::nullopt;
                return it->second.note;
            };
            std::string line;
            for (;;) {
                if (in->read_line(line, kMaxAnswerLine) != ReplyStream::Line::ok || !answer_line_is_utf8(line)) break;
                AnswerRead<M> got = reader(line, *in, note_of);
                if (got.kind == AnswerRead<M>::Kind::broken) break;
                if (got.kind == AnswerRead<M>::Kind::skip) continue;
                auto self = weak.lock();
                if (!self) return;
                self->last_answer_.store(Clock::now().time_since_epoch().count());
                std::optional<ReplySender<M>> sender;
                {
                    std::lock_guard lock(self->pending_mutex_);
                    if (auto it = self->pending_.find(got.id); it != self->pending_.end()) {
                        sender.emplace(std::move(it->second.sender));
                        self->pending_.erase(it);
                    }
                }
                if (sender) sender->send(std::move(got.message));
            }
            fail_all(weak);
        } catch (...) {
            // Nothing can be parsed reliably any more: wake every waiter.
            fail_all(weak);
        }
    }

    std::mutex pending_mutex_;
    std::map<uint64_t, Pending> pending_;
    std::mutex stdin_mutex_;
    std::mutex child_mutex_;
    ChildHandle child_;
    fsys::Fd stdin_;
    std::atomic<uint64_t> next_id_{1};
    std::atomic<bool> dead_{false};
    std::atomic<Clock::rep> last_answer_{0};  // when the child last answered any request
};

}  // namespace lib
