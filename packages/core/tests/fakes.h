// Stand-ins for what the application registers with the core, for tests of any
// module: an image helper, a vision launcher and pool, a GPU encoder builder and a
// trash, each answering as configured and counting its calls.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "json/value.h"
#include "library/files.h"

namespace fakes {

// The extensions the application's image helper answers true for.
inline std::set<std::string> helper_extensions() {
    std::set<std::string> s = {"heic", "heif", "avif", "jxl", "tif", "tiff", "bmp", "gif"};
    for (auto e : files::RAW_EXTENSIONS) s.emplace(e);
    return s;
}

class ImageHelper : public engine::ImageHelper {
public:
    explicit ImageHelper(std::set<std::string> extensions = helper_extensions()) : extensions(std::move(extensions)) {}
    bool handles_extension(std::string_view extension) const override {
        return extensions.count(std::string(extension)) > 0;
    }
    std::optional<engine::ImageInfo> info(const std::string& path, engine::InfoSpeed speed) override {
        ++info_calls;
        std::lock_guard lock(mutex);
        calls.push_back("info " + path + (speed == engine::InfoSpeed::fast ? " fast" : " full"));
        auto it = infos.find(path);
        if (it == infos.end()) return std::nullopt;
        return it->second;
    }
    Result<void> render(const std::string& source, const std::string& destination, uint32_t max_edge,
                        engine::RenderRange range) override {
        ++render_calls;
        std::function<Result<void>(const std::string&, const std::string&, uint32_t)> r;
        {
            std::lock_guard lock(mutex);
            calls.push_back("render " + source + " " + std::to_string(max_edge) +
                            (range == engine::RenderRange::sdr ? " sdr" : " hdr"));
            rendered_to.push_back(destination);
            r = renderer;
        }
        if (r) return r(source, destination, max_edge);
        return fail(source + ": the image helper did not finish in time");
    }
    Result<void> render_region(const std::string& source, const std::string&, engine::Region, uint32_t) override {
        return fail(source + ": the image helper did not finish in time");
    }
    bool always_external() const override { return external; }
    uint32_t max_edge() const override { return 30000; }
    std::optional<engine::DecodedImage> decode(const std::string& path, uint32_t max_edge) override {
        ++decode_calls;
        std::lock_guard lock(mutex);
        calls.push_back("decode " + path + " " + std::to_string(max_edge));
        auto it = decoded.find(path);
        if (it == decoded.end()) return std::nullopt;
        return it->second;
    }

    std::set<std::string> extensions;
    bool external = false;
    std::mutex mutex;
    std::map<std::string, engine::ImageInfo> infos;        // answers of info by path
    std::map<std::string, engine::DecodedImage> decoded;   // answers of decode by path
    // What render does (source, destination, long side); unset: it fails as a time-out.
    std::function<Result<void>(const std::string&, const std::string&, uint32_t)> renderer;
    std::vector<std::string> calls;        // "info <path> fast", "decode <path> <edge>", "render <path> <edge> sdr"
    std::vector<std::string> rendered_to;  // destinations handed to render, in order
    std::atomic<int> info_calls{0}, render_calls{0}, decode_calls{0};
};

class VisionPool : public engine::VisionPool {
public:
    std::optional<engine::VisionResult> analyze_path(const std::string&) override {
        ++path_calls;
        return answer;
    }
    bool ready() override { return wants_pixels; }
    std::optional<engine::VisionResult> analyze_image(const engine::RgbImage&) override {
        ++image_calls;
        return answer;
    }
    bool skips_eye_models() override { return skips_eyes; }

    std::optional<engine::VisionResult> answer;
    bool wants_pixels = true;
    bool skips_eyes = false;
    std::atomic<int> path_calls{0}, image_calls{0};
};

class VisionLauncher : public engine::VisionLauncher {
public:
    std::unique_ptr<engine::VisionPool> start(const std::filesystem::path&, unsigned workers,
                                              engine::Compute compute) override {
        ++starts;
        last_workers = workers;
        last_compute = compute;
        if (on_start) on_start();
        if (!starts_pool) return nullptr;
        auto pool = std::make_unique<VisionPool>();
        pool->answer = answer;
        return pool;
    }

    bool starts_pool = true;
    std::function<void()> on_start;  // runs inside start(), before the pool is made
    std::optional<engine::VisionResult> answer;
    std::atomic<int> starts{0};
    unsigned last_workers = 0;
    engine::Compute last_compute = engine::Compute::any;
};

class GpuEncoder : public engine::GpuEncoder {
public:
    explicit GpuEncoder(std::vector<float> embedding) : embedding(std::move(embedding)) {}
    Result<std::vector<float>> embed(std::span<const float> picture) override {
        ++embed_calls;
        if (picture.size() != 3 * 224 * 224) return fail("the picture is not 3 x 224 x 224");
        return embedding;
    }
    size_t dim() const override { return embedding.size(); }

    std::vector<float> embedding;
    std::atomic<int> embed_calls{0};
};

// Builds encoders answering `embedding`, or fails with `error` when it is set.
class GpuEncoderBuilder : public engine::GpuEncoderBuilder {
public:
    Result<std::unique_ptr<engine::GpuEncoder>> build(std::span<const uint8_t> model_bytes) override {
        ++builds;
        last_model_size = model_bytes.size();
        if (!error.empty()) return fail(error);
        return std::unique_ptr<engine::GpuEncoder>(std::make_unique<GpuEncoder>(embedding));
    }

    std::vector<float> embedding = std::vector<float>(512, 0.0f);
    std::string error;
    std::atomic<int> builds{0};
    size_t last_model_size = 0;
};

class Trash : public engine::Trash {
public:
    Result<std::optional<std::string>> trash(const std::string& path) override {
        auto r = trash_at(path);
        if (!r) return fail(r.error());
        return r->moved_to;
    }
    Result<engine::TrashPlace> trash_at(const std::string& path) override {
        std::lock_guard lock(mutex);
        if (!error.empty()) return fail(error);
        trashed.push_back(path);
        return engine::TrashPlace{path, "trash:" + path, std::nullopt};
    }

    std::mutex mutex;
    std::string error;  // when set, every call fails with it
    std::vector<std::string> trashed;
};

// An event sink that keeps every event it is given, as the shell's sink would forward them.
class EventLog {
public:
    struct Event {
        std::string name;
        json::Value payload;
    };
    // The sink to give an Engine; it refers to this log, which must outlive it.
    engine::EventSink sink() {
        return [this](std::string_view name, const json::Value& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back(Event{std::string(name), payload});
        };
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The payloads of the events with this name, as compact JSON texts.
    std::vector<std::string> texts(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.name == name) out.push_back(json::to_string(e.payload));
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace fakes
