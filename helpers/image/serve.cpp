/*
 * Answers decode requests read line by line from standard input. The reading thread parses each
 * line and picks a path: software jobs go to a worker pool, hardware jobs to the JPEG decoder, and
 * a hardware job that fails is resubmitted as software. Replies come from several threads and can
 * leave in another order than the requests, so each carries its request's id. One group counts the
 * jobs on both paths; it limits how many are in flight and lets the server drain before it exits.
 */
#include "serve.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/args.h"
#include "common/input.h"
#include "common/messages.h"
#include "common/output.h"
#include "gpu_shrink.h"
#include "jpeg_frame.h"
#include "mapped_file.h"
#include "software_decode.h"

namespace image {

namespace {

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Covers the whole process, so with parallel jobs the CPU figures in the trace include work done
// for other requests.
double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

std::string last_component(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Server {
public:
    Server(const ServeSettings& s, int par) : settings_(s), pool_(par, "zl-image.sw", Qos::user_initiated) {
        // Set up at start even if no JPEG ever comes; without a usable device the CPU scaler takes over.
        if (settings_.scaler == Scaler::gpu) {
            shrinker_ = GPUShrinker::init();
            if (!shrinker_) settings_.scaler = Scaler::lanczos;
        }
    }

    void handle_line(const std::string& line) {
        auto parsed = common::parse_decode_request(line);
        if (std::holds_alternative<common::SkippedLine>(parsed)) return;
        // A malformed request is answered at once and does not enter the group.
        if (auto* bad = std::get_if<common::BadRequest>(&parsed)) {
            out_.write_reply(common::bad_request_head(bad->id));
            return;
        }
        auto& req = std::get<common::DecodeRequest>(parsed);
        // Blocks reading of further input while too many requests are in flight. It comes before
        // route, so the choice of path sees the load after the wait.
        group_.wait_below(kMaxRequestsInFlight);
        if (auto hw = route(req)) {
            submit_hardware(std::move(req), *hw);
        } else {
            submit_software(std::move(req));
        }
    }

    void finish() { group_.wait(); }

private:
    struct HardwareJob {
        JPEGFrame frame;
        double cost;  // unbiased
    };

    // Chooses the hardware path for a request, or nothing for the software path.
    std::optional<HardwareJob> route(const common::DecodeRequest& req) {
        // req.hw has three states: false forbids hardware, true lifts the configured size limit,
        // and unset leaves the choice to the estimates. Managed colour is handled only by the
        // software path.
        if (req.hw == false || req.managed) return std::nullopt;
        const std::string ext = lower_extension(req.path);
        if (ext != "jpg" && ext != "jpeg") return std::nullopt;
        // The checks that need no file access come first, so most refusals avoid mapping the file.
        if (hw_.no_decoder()) return std::nullopt;
        auto map = MappedFile::open(req.path);
        if (!map) return std::nullopt;
        auto frame = JPEGFrame::scan(map->bytes());
        if (!frame || !frame->is_hardware_friendly()) return std::nullopt;
        const double pixels = static_cast<double>(frame->width) * frame->height;
        if (!req.hw && pixels > static_cast<double>(settings_.hw_max_pixels)) return std::nullopt;
        // Even a forced request stays within what one decode may allocate.
        if (pixels > static_cast<double>(kMaxDecodePixels)) return std::nullopt;
        int pending;
        {
            std::lock_guard g(pending_lock_);
            pending = pending_;
        }
        // Estimates the software cost from file size and pixels, raised by a tenth for each
        // pending software job. A 5 MB file with 12.6 million pixels gives 10 + 25 + 31.5 = 66.5
        // when idle and 133 with ten jobs pending.
        const double sw = (2.0 * static_cast<double>(map->bytes().size()) / 1e6 + 25 + 2.5 * pixels / 1e6) *
                          (pending / 10.0 + 1);
        // The same 12.6 million pixels cost 45 + 6 = 51 here.
        const double cost = pixels * 45 / 12'600'000 + 6;
        if (!hw_.reserve(req.hw == true, settings_.hw_bias * cost, sw)) return std::nullopt;
        return HardwareJob{*frame, cost};
    }

    void submit_software(common::DecodeRequest req) {
        // Entered before the submit, so finish cannot see an empty group while the job is queued.
        group_.enter();
        {
            std::lock_guard g(pending_lock_);
            // Counts software jobs both queued and running, including those that fell back from
            // hardware; route reads it to estimate the wait.
            ++pending_;
        }
        // Has to run exactly once per job, as it undoes both the pending count and the group
        // entry.
        auto done = [this] {
            {
                std::lock_guard g(pending_lock_);
                --pending_;
            }
            group_.leave();
        };
        // Shared because both callbacks need the request, whichever of them runs.
        auto request = std::make_shared<common::DecodeRequest>(std::move(req));
        pool_.submit(
            [this, request, done] {
                software_job(*request);
                done();
            },
            [this, request, done] {
                // Even a job that ends in this callback gets a reply, so its id does not stay
                // unanswered.
                out_.write_reply(common::decode_failure_head(request->id, request->path));
                done();
            });
    }

    void software_job(const common::DecodeRequest& req) {
        // CPU time is read only when tracing, which spares untraced requests the system call.
        const double t0 = now_ms(), c0 = settings_.trace ? cpu_ms() : 0;
        auto pic = software_decode(req.path, req.max, req.managed ? Colour::managed : Colour::as_tagged);
        if (!pic) {
            out_.write_reply(common::decode_failure_head(req.id, req.path));
            return;
        }
        const double t1 = now_ms(), c1 = settings_.trace ? cpu_ms() : 0;
        out_.write_reply(common::decoded_head(req.id, pic->rgb.w, pic->rgb.h, pic->ow, pic->oh, false),
                         pic->rgb.data);
        if (settings_.trace)
            std::fprintf(stderr, "zl-image: sw decode %.1f ms (cpu %.0f), reply %.1f ms\n", t1 - t0, c1 - c0,
                         now_ms() - t1);
    }

    void submit_hardware(common::DecodeRequest req, HardwareJob job) {
        group_.enter();
        auto request = std::make_shared<common::DecodeRequest>(std::move(req));
        hw_.submit(
            [this, request, job] {
                // By the time this returns, the request has been answered or handed to the
                // software path, so the reservation can be released either way.
                hardware_job(*request, job);
                hw_.release(job.cost);
                group_.leave();
            },
            [this, request, job] {
                fall_back(*request);
                hw_.release(job.cost);
                group_.leave();
            });
    }

    void hardware_job(const common::DecodeRequest& req, const HardwareJob& job) {
        const double t0 = now_ms(), c0 = settings_.trace ? cpu_ms() : 0;
        auto buffer = hw_.decode(req.path, job.frame);
        if (!buffer) {
            if (settings_.trace) std::fprintf(stderr, "zl-image: hw decode failed, falling back %s\n", req.path.c_str());
            fall_back(req);
            return;
        }
        const double t1 = now_ms(), c1 = settings_.trace ? cpu_ms() : 0;
        const auto [uw, uh] = upright_size(job.frame.width, job.frame.height, job.frame.orientation);
        const auto [w, h] = fit_size(uw, uh, req.max);
        const bool swap = job.frame.orientation >= 5 && job.frame.orientation <= 8;
        // The target is passed in stored orientation, before the turn. A stored 4000 × 3000 frame
        // with orientation 6 and max 1000 is 3000 × 4000 upright and fits to 750 × 1000, so it is
        // scaled to 1000 × 750 and then turned.
        auto rgb = scale_pixels(*buffer, swap ? h : w, swap ? w : h, job.frame.orientation, settings_.scaler,
                                shrinker_.get());
        if (!rgb) {
            if (settings_.trace) std::fprintf(stderr, "zl-image: hw shrink failed, falling back %s\n", req.path.c_str());
            fall_back(req);
            return;
        }
        const double t2 = now_ms(), c2 = settings_.trace ? cpu_ms() : 0;
        out_.write_reply(common::decoded_head(req.id, w, h, uw, uh, true), rgb->data);
        if (settings_.trace)
            std::fprintf(stderr, "zl-image: hw decode %.1f ms (cpu %.0f), shrink %.1f ms (cpu %.0f), reply %.1f ms  %dx%d %s\n",
                         t1 - t0, c1 - c0, t2 - t1, c2 - c1, now_ms() - t2, job.frame.width, job.frame.height,
                         last_component(req.path).c_str());
    }

    // The request enters the software path before the hardware job leaves the group, so it is waited for too.
    void fall_back(common::DecodeRequest req) {
        req.managed = false;
        submit_software(std::move(req));
    }

    // Members are destroyed in reverse order, so pool_ and hw_ go before the output, lock and
    // group their jobs use. As pool_ goes before hw_ and a hardware job may still fall back to it,
    // finish() must come before destruction.
    ServeSettings settings_;
    common::Output out_;
    std::mutex pending_lock_;
    int pending_ = 0;
    JobGroup group_;
    std::unique_ptr<GPUShrinker> shrinker_;  // used by the hardware thread only, so it outlives that thread
    HardwareJPEG hw_;
    WorkerPool pool_;
};

// An unset variable, text that does not parse and NaN all count as no value, so the caller's
// default stays. Infinity is left to the caller to handle.
std::optional<double> env_number(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    auto d = common::parse_double_arg(v);
    if (!d || std::isnan(*d)) return std::nullopt;
    return d;
}

}  // namespace

ServeSettings read_serve_settings() {
    ServeSettings s;
    const char* trace = std::getenv("ZL_IMAGE_TRACE");
    s.trace = trace && std::strcmp(trace, "1") == 0;
    s.scaler = scaler_from_text(std::getenv("ZL_IMAGE_HW_SCALE"));
    if (auto mp = env_number("ZL_IMAGE_HW_MAX_MP")) {
        // Megapixels become whole pixels: 12.5 gives 12,500,000.
        const double px = std::trunc(*mp * 1'000'000);
        // Outside the signed 64-bit range (or infinite) the default stays.
        if (std::isfinite(px) && px >= -9.2e18 && px <= 9.2e18) s.hw_max_pixels = static_cast<std::int64_t>(px);
    }
    if (auto bias = env_number("ZL_IMAGE_HW_BIAS")) s.hw_bias = *bias;
    return s;
}

int serve(const std::vector<std::string>& args) {
    // A reader that goes away must not kill the jobs still running; their replies are dropped instead.
    ::signal(SIGPIPE, SIG_IGN);
    const ServeSettings settings = read_serve_settings();
    const std::int64_t par = common::par_option(args, 4);
    // Clamped to 1..256 while still 64 bits wide, so a huge value cannot wrap in the cast to int.
    const int threads = par < 1 ? 1 : par > 256 ? 256 : static_cast<int>(par);
    common::Input input(0);
    Server server(settings, threads);
    while (auto line = input.next_line()) server.handle_line(*line);
    // Input has ended, but jobs may still be running; they use the server's members, so they are
    // waited for before it is destroyed.
    server.finish();
    return 0;
}

}  // namespace image
