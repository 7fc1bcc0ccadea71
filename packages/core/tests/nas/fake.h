// A stand-in for the NAS client thread: serves Write and Connect requests from
// its channel on a thread of its own, with outcomes chosen by the test.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nas/nas.h"

namespace testsupport {

class FakeNas {
public:
    FakeNas() : thread_([this] { serve(); }) {}
    ~FakeNas() { stop(); }
    FakeNas(const FakeNas&) = delete;
    FakeNas& operator=(const FakeNas&) = delete;

    std::shared_ptr<nas::RequestChannel> channel = std::make_shared<nas::RequestChannel>();
    nas::NasClient client{channel};

    // The outcome for one local file (default: written). Set before the first request.
    std::function<nas::WriteOutcome(const std::string& local_path)> outcome = [](const std::string&) {
        return nas::WriteOutcome{nas::WriteKind::written, {}};
    };
    // Called before each file of a Write, with its index (a test may raise a cancel here).
    std::function<void(size_t)> before_file = [](size_t) {};
    // Connect answers by NAS id (default: success).
    std::map<std::string, Result<void>> connect_results;
    // When set, a Write is taken and its reply channel dropped without an answer.
    bool drop_write_replies = false;

    struct Written {
        std::string id;
        std::string remote_folder;
        std::vector<std::string> files;  // the files reported written
    };
    std::vector<Written> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::vector<std::string> connects() {
        std::lock_guard lock(mutex_);
        return connects_;
    }

    // Ends the thread: later requests cannot be sent.
    void stop() {
        channel->close();
        if (thread_.joinable()) thread_.join();
    }

private:
    void serve() {
        while (auto request = channel->receive()) {
            if (auto* w = std::get_if<nas::Write>(&*request)) {
                if (drop_write_replies) continue;
                std::vector<nas::WriteOutcome> outcomes;
                Written record{w->id, w->remote_folder, {}};
                for (size_t i = 0; i < w->local_paths.size(); ++i) {
                    before_file(i);
                    if (w->cancel && w->cancel()) break;
                    outcomes.push_back(outcome(w->local_paths[i]));
                    if (outcomes.back().kind == nas::WriteKind::written) record.files.push_back(w->local_paths[i]);
                    if (w->progress) w->progress(i + 1);
                }
                {
                    std::lock_guard lock(mutex_);
                    writes_.push_back(record);
                }
                w->reply.send(std::move(outcomes));
            } else if (auto* c = std::get_if<nas::Connect>(&*request)) {
                Result<void> result;
                auto it = connect_results.find(c->share.id);
                if (it != connect_results.end()) result = it->second;
                client.set_connected(c->share.id, false);
                if (result) client.set_connected(c->share.id, true);
                {
                    std::lock_guard lock(mutex_);
                    connects_.push_back(c->share.id + ":" + c->password);
                }
                c->reply.send(std::move(result));
            }
        }
    }

    std::mutex mutex_;
    std::vector<Written> writes_;
    std::vector<std::string> connects_;
    std::thread thread_;
};

}  // namespace testsupport
