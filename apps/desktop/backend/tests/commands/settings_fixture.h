// The commands' tests drive the real dispatcher with the real command table over an
// Engine in a temporary data folder, as the page does through the host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands/settings.h"
#include "engine/engine.h"
#include "json/json.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "testsupport.h"

namespace settingstest {

namespace fs = std::filesystem;

inline json::Value object(std::initializer_list<json::Member> members) {
    return json::Value(json::Object(members));
}

// The events the core sent, in order.
struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, json::Value>> list;
    std::vector<json::Value> named(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<json::Value> out;
        for (auto& [n, v] : list) {
            if (n == name) out.push_back(v);
        }
        return out;
    }
};

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        fs::create_directories(data);
        auto events = std::make_shared<Events>();
        sent = events;
        state.engine = std::make_shared<engine::Engine>(
            engine::Folders{data, dir.path() / "cache" / "thumbs", data / "models", data / "models"}, "1.2.0",
            [events](std::string_view name, const json::Value& payload) {
                std::lock_guard lock(events->mutex);
                events->list.emplace_back(std::string(name), payload);
            });
        lib::add_shell_commands(table);
        lib::add_settings_commands(table);
    }

    // Invokes a command and waits for its one answer.
    Result<json::Value> call(std::string name, json::Value args = json::Value(json::Object()),
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto future = invoke(std::move(name), std::move(args));
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "no answer in time";
            return fail("no answer");
        }
        return future.get();
    }

    // Invokes a command; the answer arrives through the future.
    std::future<Result<json::Value>> invoke(std::string name, json::Value args) {
        auto promise = std::make_shared<std::promise<Result<json::Value>>>();
        auto future = promise->get_future();
        const std::string shown = name;
        bool handled = lib::invoke_handler(
            table, state, pool,
            lib::Call{std::move(name), std::move(args),
                      lib::Resolver([promise](Result<json::Value> r) { promise->set_value(std::move(r)); })});
        EXPECT_TRUE(handled) << shown;
        if (!handled) promise->set_value(fail(lib::not_found_text(shown)));
        return future;
    }

    // The compact JSON text of an answer (or "error: <text>").
    static std::string text(const Result<json::Value>& r) {
        return r ? json::to_string(*r) : "error: " + r.error();
    }

    testsupport::TempDir dir;
    fs::path data;
    std::shared_ptr<Events> sent;
    lib::AppState state;
    lib::Commands table;
    lib::TaskPool pool{8};
};

}  // namespace settingstest
