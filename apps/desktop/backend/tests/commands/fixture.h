// The workspace commands as the page reaches them: the real dispatcher and command
// table, an Engine whose events go through the real event sink, a models folder with a
// generated CLIP-shaped image encoder and its aesthetic head, and generated photos.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analyze/scorer.h"
#include "base/applog.h"
#include "commands/workspace.h"
#include "engine/engine.h"
#include "json/json.h"
#include "listedmodels.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "shell/scan_rows.h"
#include "testsupport.h"

namespace cmdtest {

namespace fs = std::filesystem;

// Every event the page received, in order, with its payload parsed back.
class Events {
public:
    struct Event {
        std::string name;
        json::Value payload;
    };
    // Called for every event before it is recorded, on the emitting thread.
    std::function<void(std::string_view name, const json::Value& payload)> on_event;

    void add(std::string_view name, const std::string& payload) {
        auto parsed = json::parse(payload);
        json::Value value = parsed ? *parsed : json::Value();
        if (on_event) on_event(name, value);
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), std::move(value)});
        changed_.notify_all();
    }
    std::vector<Event> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::vector<Event> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t count(std::string_view name) const { return named(name).size(); }
    // Waits until an event of that name arrived (true) or 60 s passed.
    bool wait_for(std::string_view name, size_t at_least = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            size_t n = 0;
            for (const auto& e : events_) n += e.name == name;
            return n >= at_least;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A call in flight: its answer arrives on the pool.
class Pending {
public:
    explicit Pending(std::future<Result<json::Value>> f) : future_(std::move(f)) {}
    Result<json::Value> get() {
        if (future_.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within 120 s";
            return fail("no answer");
        }
        return future_.get();
    }

private:
    std::future<Result<json::Value>> future_;
};

inline json::Value object(std::initializer_list<json::Member> members) {
    return json::Value(json::Object(members));
}

inline json::Value strings(const std::vector<std::string>& list) {
    json::Array a;
    for (const auto& s : list) a.push_back(json::Value(s));
    return json::Value(std::move(a));
}

// A head of 512 small deterministic weights, so that photos get different scores.
inline std::string head_json() {
    std::string out = "{\"weight\":[";
    for (int i = 0; i < 512; ++i) {
        out += (i ? "," : "") + std::to_string(((i * 37) % 101 - 50) / 500.0);
    }
    return out + "],\"bias\":5.0,\"lo\":3.0,\"hi\":7.0}";
}

// An image encoder of CLIP's input and output shape whose embedding is the first 512
// values of its picture: photos that look alike get embeddings alike.
inline fs::path clip_model() {
    return testsupport::model(
        R"({"kind":"take","inputs":[{"name":"pixel_values","shape":["N",3,224,224]}],)"
        R"("outputs":[{"name":"image_embeds","shape":["N",512]}]})");
}

class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(models);
        fs::copy_file(clip_model(), models / scorer::kB32Fp16);
        testsupport::write_file(models / scorer::kB32Head, head_json());
        testsupport::list_models(models);
        state.emit = [this](std::string_view name, std::string payload) { events.add(name, payload); };
        state.engine = std::make_shared<engine::Engine>(engine::Folders{data, data / "thumbs", models, models}, "0.1.0",
                                                        lib::make_event_sink(state.emit));
        lib::add_shell_commands(commands);
        lib::add_workspace_commands(commands);
    }

    Pending start(std::string name, json::Value args) {
        auto promise = std::make_shared<std::promise<Result<json::Value>>>();
        auto future = promise->get_future();
        bool handled = lib::invoke_handler(
            commands, state, pool,
            lib::Call{name, std::move(args),
                      lib::Resolver([promise](Result<json::Value> r) {
                          // An answer written as text is read back as the page reads it.
                          if (r && r->get_encoded()) r = json::decoded(*r);
                          promise->set_value(std::move(r));
                      })});
        EXPECT_TRUE(handled) << name;
        if (!handled) promise->set_value(fail(lib::not_found_text(name)));
        return Pending(std::move(future));
    }
    Result<json::Value> call(std::string name, json::Value args = json::Value(json::Object())) {
        return start(std::move(name), std::move(args)).get();
    }

    // `count` generated JPEGs in `folder` (three looks, so that groups form), sorted by path.
    std::vector<std::string> photos(const fs::path& folder, size_t count, std::string size = "160x120") {
        fs::create_directories(folder);
        std::vector<std::string> out;
        for (size_t i = 0; i < count; ++i) {
            fs::path sample = dir / ("sample-" + size + "-" + std::to_string(i % 3) + ".jpg");
            if (!fs::exists(sample)) {
                testsupport::photo(sample, {"jpeg", "--size", size, "--pattern", "noise",
                                            "--seed", std::to_string(i % 3 + 1), "--quality", "95"});
            }
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04zu.jpg", i);
            fs::copy_file(sample, folder / name, fs::copy_options::overwrite_existing);
            out.push_back((folder / name).string());
        }
        return out;
    }

    json::Value scan_args(const std::string& key, const std::vector<std::string>& dirs, bool quiet,
                          std::initializer_list<json::Member> extra = {}) {
        json::Object o({{"key", key}, {"dirs", strings(dirs)}, {"learn", false}, {"quiet", quiet}});
        for (const auto& m : extra) o.set(m.key, m.value);
        return json::Value(std::move(o));
    }

    testsupport::TempDir dir;
    fs::path data = dir / "data";
    fs::path models = dir / "models";
    applog::ScopedLogDir logs{dir.path()};
    Events events;
    lib::AppState state;
    lib::Commands commands;
    lib::TaskPool pool{16};
};

}  // namespace cmdtest
