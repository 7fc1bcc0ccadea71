// Teaching a style: one label at a time (record_label, relearned once a burst of labels
// is over) and from a folder of reference photos (learn_from_folder).
#include "commands/label.h"

#include <utility>

#include "base/applog.h"
#include "commands/workspace.h"
#include "engine/engine.h"
#include "shell/app_state.h"
#include "shell/power.h"
#include "taste/ops.h"
#include "taste/refs.h"
#include "taste/train.h"

namespace lib {

// ---------------------------------------------------------------------------
// LabelRetrainer

LabelRetrainer::LabelRetrainer(std::weak_ptr<engine::Engine> engine, std::chrono::milliseconds delay)
    : engine_(std::move(engine)), delay_(delay), thread_([this] { run(); }) {}

LabelRetrainer::~LabelRetrainer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void LabelRetrainer::schedule(std::string style) {
    {
        std::lock_guard lock(mutex_);
        due_[std::move(style)] = Clock::now() + delay_;
    }
    changed_.notify_all();
}

void LabelRetrainer::retrain(const std::string& style) {
    if (auto engine = engine_.lock()) {
        try {
            prefs::retrain(*engine, style);
        } catch (const std::exception& e) {
            applog::write(std::string("重新学习失败：") + e.what());
        }
    }
    retrains_.fetch_add(1);
}

void LabelRetrainer::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (due_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto next = due_.begin();
        for (auto it = due_.begin(); it != due_.end(); ++it) {
            if (it->second < next->second) next = it;
        }
        if (const Clock::time_point when = next->second; Clock::now() < when) {
            changed_.wait_until(lock, when);  // the map may change while this waits
            continue;
        }
        std::string style = next->first;
        due_.erase(next);
        ++running_;
        lock.unlock();
        retrain(style);
        lock.lock();
        --running_;
        changed_.notify_all();
    }
}

void LabelRetrainer::flush() {
    std::unique_lock lock(mutex_);
    // A relearning already under way saves on its own; wait for it. That includes another
    // flush's (the quit's, on its own thread, while the program's end flushes again).
    changed_.wait(lock, [&] { return running_ == 0; });
    std::map<std::string, Clock::time_point> pending;
    pending.swap(due_);
    if (pending.empty()) return;
    ++running_;
    lock.unlock();
    for (const auto& [style, when] : pending) retrain(style);
    lock.lock();
    --running_;
    changed_.notify_all();
}

size_t LabelRetrainer::pending() const {
    std::lock_guard lock(mutex_);
    return due_.size() + running_;
}

LabelRetrainer& label_retrainer(AppState& state) {
    std::lock_guard lock(state.labels_lock);
    if (!state.labels) state.labels = std::make_shared<LabelRetrainer>(state.engine);
    return *state.labels;
}

void flush_pending_labels(AppState& state) {
    std::shared_ptr<LabelRetrainer> labels;
    {
        std::lock_guard lock(state.labels_lock);
        labels = state.labels;
    }
    if (labels) labels->flush();
}

namespace {

// ---------------------------------------------------------------------------
// The commands

Result<json::Value> record_label(const Call& call, AppState& state) {
    auto path = TRY(path_arg(call, "path"));
    auto label = TRY(opt_arg<bool>(call, "label"));
    auto style = TRY(opt_arg<std::string>(call, "style"));
    engine::Engine& engine = *state.engine;
    // The relearning is debounced per style: by the id the label went to, so that an
    // absent, empty or unknown id and the default style's own id share one timer.
    auto [info, id] = engine.styles.with([&](prefs::Styles& styles) {
        prefs::set_label(styles, style, path, label);
        const prefs::Style& picked = styles.pick(style);
        return std::pair{prefs::info(picked.prefs), picked.id};
    });
    engine.label_counter.fetch_add(1, std::memory_order_relaxed);
    label_retrainer(state).schedule(std::move(id));
    return json::to_value(info);
}

Result<json::Value> learn_from_folder(const Call& call, AppState& state) {
    auto folder = TRY(path_arg(call, "dir"));
    auto style = TRY(opt_arg<std::string>(call, "style"));
    auto compute = TRY(opt_arg<std::string>(call, "compute"));
    auto quality = TRY(opt_arg<std::string>(call, "quality"));
    power::KeepAwake awake = power::keep_awake(power::kLearnReason);
    auto info = TRY(prefs::learn_from_folder(*state.engine, folder, style, compute, quality));
    return json::to_value(info);
}

}  // namespace

void add_label_commands(Commands& commands) {
    commands.add("record_label", Kind::async, record_label);
    commands.add("learn_from_folder", Kind::async, learn_from_folder);
}

}  // namespace lib
