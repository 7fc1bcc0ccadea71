/*
 * Reads requests on one thread, analyses their images on a pool and writes each reply from
 * whichever thread finishes the request. The reading thread takes a slot and enters the group
 * before it hands a request over; finish() gives both back, which bounds the requests in flight
 * and lets the end of input wait for the last reply. The jobs of a request share one Request
 * object, and the job that brings its counter to zero sends the reply. Input that breaks the
 * framing ends the process at once.
 */
#include "serve.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "analysis.h"
#include "common/input.h"
#include "common/output.h"
#include "common/vision_messages.h"

namespace vision {

namespace {

constexpr std::size_t kReadChunk = 1 << 20;
constexpr const char* kBadHeader = "zl-vision: bad request header, exiting\n";
constexpr const char* kTruncated = "zl-vision: truncated pixel request, exiting\n";

// The byte stream can no longer be trusted: requests already running are not waited for.
[[noreturn]] void fatal(const char* message) {
    // Followed by _exit, which runs no destructors, so the pool's join cannot hold up the exit.
    common::write_fd(2, message, std::char_traits<char>::length(message));
    ::_exit(1);
}

// Counts outstanding requests; the end of input waits until none is left.
class Group {
public:
    void enter() {
        std::lock_guard guard(lock_);
        ++count_;
    }
    void leave() {
        std::lock_guard guard(lock_);
        if (--count_ == 0) empty_.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock_);
        // The condition is tested before sleeping, so input without a single request returns at
        // once.
        empty_.wait(guard, [this] { return count_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable empty_;
    std::size_t count_ = 0;
};

// A fixed set of named threads that take jobs first in, first out; joins them once the queue is empty.
class WorkerPool {
public:
    WorkerPool(const std::string& name, std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this, label = name + "." + std::to_string(i)] {
                // Linux takes at most 15 characters for a thread name and refuses a longer one;
                // "zl-vision.12" has 12.
                pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
                run();
            });
    }
    ~WorkerPool() {
        {
            std::lock_guard guard(lock_);
            // Set under the lock, so that a worker between testing the condition and falling
            // asleep cannot miss the wake-up.
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void submit(std::function<void()> job) {
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
                // Reached with an empty queue only when stopping; jobs still queued at that time
                // are run first.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so other workers can take jobs meanwhile. An exception that
            // left the job would end the process.
            job();
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct Request {
    std::int64_t id = 0;
    // Each job touches only the entry of its own index, so this needs no lock, unlike `results`.
    std::vector<Source> sources;
    std::mutex lock;  // guards `results`
    std::vector<common::VisionReply> results;
    // Images not yet finished; the job that takes it from 1 to 0 sends the reply.
    std::atomic<std::size_t> remaining{0};
};

common::VisionReply to_reply(AnalysisResult&& result) {
    common::VisionReply reply;
    if (!result) {
        reply.error = std::move(result.error());
        return reply;
    }
    reply.ok = true;
    reply.utility = result->utility;
    reply.measures = std::move(result->measures);
    return reply;
}

class Server {
public:
    explicit Server(const ServeOptions& o)
        : cpu_only_(o.cpu_only),
          trace_(o.trace ? Trace::on : Trace::off),
          stages_(o.stages ? Stages::on : Stages::off),
          slots_(static_cast<std::ptrdiff_t>(std::min<std::int64_t>(o.par, 1 << 20) + 2)),
          // Every outstanding request gets a thread even when the machine has fewer cores.
          pool_("zl-vision", std::max<std::size_t>(std::thread::hardware_concurrency(),
                                                   static_cast<std::size_t>(std::min<std::int64_t>(o.par, 256) + 2))) {}

    int run() {
        common::Input input(0, common::Input::kDefaultMaxLine, kReadChunk);
        while (auto line = input.next_line()) {
            auto request = std::make_shared<Request>();
            auto parsed = common::parse_vision_request(*line);
            if (std::holds_alternative<common::VisionBadHeader>(parsed)) fatal(kBadHeader);
            if (std::holds_alternative<common::VisionBadSizes>(parsed)) fatal(kTruncated);
            if (auto* f = std::get_if<common::VisionFileRequest>(&parsed)) {
                request->id = f->id;
                request->sources.emplace_back(FileSource{std::move(f->path)});
            } else if (auto* p = std::get_if<common::VisionPixelRequest>(&parsed)) {
                request->id = p->id;
                for (auto [w, h] : p->sizes) {
                    PixelSource source{{}, w, h};
                    // The pixels follow the header line in the same stream, so they must be taken
                    // here, image by image, before the next line is read: 4 x 4 takes 48 bytes. A
                    // size with a zero side takes none but still gets a source, so its place in
                    // the reply is kept.
                    if (auto n = static_cast<std::size_t>(w * h * 3); n > 0) {
                        auto bytes = input.read_exact(n);
                        if (!bytes) fatal(kTruncated);
                        source.bytes = std::move(*bytes);
                    }
                    request->sources.emplace_back(std::move(source));
                }
            } else {
                request->id = std::get<common::VisionEmptyRequest>(parsed).id;
            }
            // Blocks reading while par + 2 requests are outstanding.
            slots_.acquire();
            // Entered before the jobs exist: a quick job could otherwise leave first and take the
            // count below zero.
            group_.enter();
            submit(std::move(request));
        }
        group_.wait();
        return 0;
    }

private:
    void submit(std::shared_ptr<Request> request) {
        const std::size_t n = request->sources.size();
        // Sized once, before any job runs, so each job can store at its index in whatever order
        // they end.
        request->results.resize(n);
        // Has to be set before the first job is queued, since a job may finish while the loop
        // below is still queuing others.
        request->remaining = n;
        // Without images there is no job to send the reply, so the reading thread does it here.
        if (n == 0) {
            finish(*request);
            return;
        }
        // Each job holds its own shared pointer, which keeps the request alive after the reading
        // thread has let go of it.
        for (std::size_t i = 0; i < n; ++i) pool_.submit([this, request, i] { analyse(request, i); });
    }

    void analyse(const std::shared_ptr<Request>& request, std::size_t i) {
        common::VisionReply reply;
        try {
            reply = to_reply(analyze_source(request->sources[i], cpu_only_, trace_, stages_));
        } catch (...) {
            // Clears whatever was filled in before the exception, so the reply carries just the
            // error. The job then goes on to count down; otherwise the request would never be
            // answered.
            reply = {};
            reply.error = "analysis failed";
        }
        request->sources[i] = FileSource{};  // the pixels are no longer needed
        {
            std::lock_guard guard(request->lock);
            request->results[i] = std::move(reply);
        }
        // fetch_sub returns the value before the subtraction: three images get 3, 2 and 1 in some
        // order of jobs, and the one that gets 1 finishes. The result is stored first, so by then
        // all are in place.
        if (request->remaining.fetch_sub(1) == 1) finish(*request);
    }

    void finish(Request& request) {
        std::optional<std::string> line;
        {
            std::lock_guard guard(request.lock);
            line = common::vision_envelope(request.id, request.results);
        }
        if (line) output_.write_reply(*line);
        // Given back even when there was no line to write, or the reader would in time block for
        // good. Leaving the group comes last, so run() cannot return before the reply has been
        // written.
        slots_.release();
        group_.leave();
    }

    // One flag for the analyses of all requests, so a switch to the CPU made during one image
    // holds for later ones too.
    CpuOnlyFlag cpu_only_;
    Trace trace_;
    Stages stages_;
    common::Output output_{1};
    std::counting_semaphore<> slots_;
    Group group_;
    WorkerPool pool_;  // last: its threads stop before the state they use goes away
};

}  // namespace

int serve(const ServeOptions& options) {
    Server server(options);
    return server.run();
}

}  // namespace vision
