// The main program's side of the vision helper: a VisionLauncher that starts one pool
// of zl-vision children per scan, and the pool that spreads the core's requests over
// them in turn, restarts children that died while a small budget lasts, and turns
// each answer line into one optional VisionResult per image. No operation logs
// anything; every failure is an absent result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "helpers/process.h"

namespace vision {

// One answer: a result per image of the request, absent for an image that failed.
using VisionMessage = std::vector<std::optional<engine::VisionResult>>;
using VisionProcess = lib::HelperProcess<VisionMessage>;

// Time limit of one request (shorter ones are for tests).
struct VisionLimits {
    std::chrono::milliseconds request{20'000};
};

// Restart attempts one pool may make in all.
inline constexpr unsigned RESPAWN_BUDGET = 8;

// The largest picture a request carries; the helper ends itself on a larger one.
inline constexpr uint64_t MAX_REQUEST_PIXELS = 64'000'000;

// The number of children of a new pool: ZL_VISION_PROCS as an unsigned decimal with an
// optional leading "+"; unset, empty, unparsable or 0 gives 1.
unsigned vision_procs();

// Starts one child with "--par" par (and "--cpu" when cpu_only), standard error
// traced by ZL_VISION_TRACE; nothing when it cannot start.
std::shared_ptr<VisionProcess> spawn_helper(const std::string& program, unsigned par, engine::Compute compute);

// The compact file request line, line feed included: {"id":N,"path":"..."}; the
// path's bytes are read as UTF-8 with invalid sequences replaced.
std::string path_request_line(uint64_t id, std::string_view path);

// The compact pixel request line, line feed included: {"id":N,"imgs":[[w,h],...]}.
std::string pixels_request_line(uint64_t id, const std::vector<const engine::RgbImage*>& images);

// Reads one answer line. A line that is not a well-formed envelope is skipped (its
// request then runs into the time limit); "ok": false gives an absent element. A
// success without "aesthetic" is a result whose aesthetic is absent.
lib::AnswerRead<VisionMessage> reply_reader(std::string_view line, lib::ReplyStream& in,
                                            const lib::NoteLookup& note_of);

// A request: a file path, or decoded pictures sent as raw RGB.
struct Request {
    std::string path;                             // used when `images` is empty
    std::vector<const engine::RgbImage*> images;  // each width x height x 3 bytes
};

class VisionClientPool final : public engine::VisionPool {
public:
    // A pool over children already started, in start order (none of them null).
    VisionClientPool(std::string program, engine::Compute compute, unsigned par,
                     std::vector<std::shared_ptr<VisionProcess>> children, VisionLimits limits = {});

    std::optional<engine::VisionResult> analyze_path(const std::string& path) override;
    bool ready() override { return true; }
    // Nothing, without sending, for an empty picture, one whose bytes do not match its
    // size, or one over MAX_REQUEST_PIXELS.
    std::optional<engine::VisionResult> analyze_image(const engine::RgbImage& image) override;
    bool skips_eye_models() override { return false; }

    // The next child in turn (restarting dead ones while the budget lasts), then one
    // exchange; nothing when no child is usable or the exchange failed.
    std::optional<VisionMessage> request(const Request& request);

    // The process id in each slot (-1 for an empty slot), for diagnostics and tests.
    std::vector<pid_t> slot_pids();
    // Restart attempts made so far.
    unsigned respawns() const { return respawns_.load(); }
    unsigned par() const { return par_; }

private:
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<VisionProcess> child;
    };
    std::shared_ptr<VisionProcess> usable_child(Slot& slot);

    std::string program_;
    engine::Compute compute_;
    unsigned par_;
    VisionLimits limits_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<uint64_t> next_{0};
    std::atomic<unsigned> respawns_{0};
};

class VisionClientLauncher final : public engine::VisionLauncher {
public:
    explicit VisionClientLauncher(std::filesystem::path program, VisionLimits limits = {});
    // vision_procs() children sharing `workers` between them ("--par" workers / procs,
    // at least 1); nothing when the program file is missing or no child started. The
    // models folder is not used.
    std::unique_ptr<engine::VisionPool> start(const std::filesystem::path& models_folder, unsigned workers,
                                              engine::Compute compute) override;
    // Like start, typed for callers that look at the pool itself.
    std::unique_ptr<VisionClientPool> start_pool(unsigned workers, engine::Compute compute);
    const std::filesystem::path& program() const { return program_; }

private:
    std::filesystem::path program_;
    VisionLimits limits_;
};

// The launcher for the resource folder's "bin/zl-vision"; its program path is empty
// when there is no resource folder (every start then answers nothing).
std::unique_ptr<VisionClientLauncher> make_vision_launcher(const std::optional<std::filesystem::path>& resource_dir,
                                                           VisionLimits limits = {});

// Start-up: fills VISION_LAUNCHER (always, whether or not the program is there); false
// when it was filled already.
bool register_vision_launcher(VisionLimits limits = {});

}  // namespace vision
