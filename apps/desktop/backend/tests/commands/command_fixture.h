// A command table with the file commands over a real Engine in a temporary folder
// with a "photos" folder whose files a test says a scan listed: calls go through the
// dispatcher as the page's do, and each test waits for its answer.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/applog.h"
#include "commands/files.h"
#include "engine/engine.h"
#include "engine/scope.h"
#include "json/json.h"
#include "library/files.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "testsupport.h"

namespace commandtest {

namespace fs = std::filesystem;
using testsupport::TempDir;

class CommandTest : public ::testing::Test {
protected:
    CommandTest() : log_dir_(dir / "logs") {
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "photos");
        fs::create_directories(dir / "logs");
        state.engine = std::make_shared<engine::Engine>(
            engine::Folders{dir / "data", dir / "thumbs", dir / "data" / "models", dir / "data" / "models"}, "0.1.0",
            [this](std::string_view name, const json::Value& payload) {
                std::function<void(std::string_view)> hook;
                {
                    std::lock_guard lock(events_mutex);
                    events.emplace_back(std::string(name), json::to_string(payload));
                    hook = on_event;
                }
                if (hook) hook(name);
            });
        lib::add_file_commands(commands);
    }

    // The page acts on the photos its scans listed: these, as if a scan had listed them.
    void listed(const std::vector<fs::path>& photos) {
        files::PhotoListing listing;
        for (const fs::path& p : photos) listing.photos.push_back(p.string());
        engine::remember_listed(*state.engine, {}, listing);
    }

    // The call's answer: the JSON value, or the error text the page would get.
    Result<json::Value> call(const std::string& name, const std::string& args_json) {
        auto args = json::parse(args_json, json::Order::insertion);
        EXPECT_TRUE(args) << args_json;
        auto promise = std::make_shared<std::promise<Result<json::Value>>>();
        auto future = promise->get_future();
        lib::Call c{name, args ? std::move(*args) : json::Value(),
                    lib::Resolver([promise](Result<json::Value> r) { promise->set_value(std::move(r)); })};
        EXPECT_TRUE(lib::invoke_handler(commands, state, pool, std::move(c))) << name;
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return fail("no answer");
        }
        return future.get();
    }
    // The answer as JSON text; an error text comes back as "error: <text>".
    std::string text(const std::string& name, const std::string& args_json) {
        auto r = call(name, args_json);
        return r ? json::to_string(*r) : "error: " + r.error();
    }
    // The application log so far.
    std::string log() const { return testsupport::read_file(dir / "logs" / "app.log"); }

    TempDir dir;
    lib::AppState state;
    lib::Commands commands;
    lib::TaskPool pool{4};
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> events;
    std::function<void(std::string_view name)> on_event;  // runs on the emitting thread

private:
    applog::ScopedLogDir log_dir_;
};

// A JSON string literal of a path (or any text).
inline std::string quoted(const std::string& text) {
    return json::to_string(json::Value(text));
}

// The file's modification time in whole seconds.
inline int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Sets a file's modification time to whole seconds.
inline void set_mtime(const fs::path& p, int64_t seconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Swaps two names (a folder and a link to another one) with RENAME_EXCHANGE, over and
// over on a thread of its own, at most `limit` times, until it is dropped; the names are
// as they were at the start once it is gone.
class Swapper {
public:
    Swapper(const fs::path& a, const fs::path& b, uint64_t limit = 50'000'000) {
        thread_ = std::thread([this, a, b, limit] {
            for (uint64_t i = 0; i < limit && !stop_.load(); ++i) {
                if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
            }
            if (swaps_ % 2 == 1 && ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps_;
        });
    }
    ~Swapper() { stop(); }
    // Stops the swaps; how many there were.
    uint64_t stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return swaps_;
    }

private:
    std::atomic<bool> stop_{false};
    uint64_t swaps_ = 0;
    std::thread thread_;
};

}  // namespace commandtest
