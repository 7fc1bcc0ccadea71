/*
 * Couples a scan to a background thread through one shared DecideWorker: the scan's side appends
 * photos and raises flags, and the loop in run() sleeps on the condition variable until a flag is
 * up. Each pass works on a private copy, so adding photos is not held up while groups and
 * decisions are computed. LiveDecide owns the thread and ends it either by joining after a last
 * pass or by detaching; the shared pointers keep the state alive in both cases.
 */
#include "engine/live_decide.h"

#include <exception>

#include "analyze/decide.h"
#include "analyze/groups.h"
#include "base/applog.h"
#include "engine/scene_vectors.h"
#include "json/json.h"

namespace engine {

DecideWorker::DecideWorker(std::vector<photo::Photo> cached) : photos(std::move(cached)) {}

void DecideWorker::add_photo(const photo::Photo& p) {
    {
        // The flag changes under the lock so that the change cannot fall between the worker's test
        // of its condition and its going to sleep, which would lose the wake-up.
        std::lock_guard g(lock);
        photos.push_back(p);
        dirty = true;
    }
    wake.notify_all();
}

void DecideWorker::set_immediate() {
    {
        std::lock_guard g(lock);
        immediate = true;
    }
    wake.notify_all();
}

void DecideWorker::set_stop() {
    {
        std::lock_guard g(lock);
        stop = true;
    }
    wake.notify_all();
}

std::chrono::milliseconds next_decide_wait(std::chrono::steady_clock::duration pass) {
    if (pass < std::chrono::steady_clock::duration::zero()) pass = {};
    // A pass of 50 ms gives 150 ms, raised to 400; one of 500 ms gives 1500; one of 2 s gives
    // 6000, cut to 3000.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(3 * pass);
    return std::clamp(wait, kDecideFirstWait, kDecideMaxWait);
}

namespace {

json::Value changes_payload(const std::vector<std::pair<const std::string*, const decide::Decision*>>& changed) {
    json::Array items;
    items.reserve(changed.size());
    for (const auto& [path, d] : changed) {
        json::Object o;
        o.set("decision", decide::decision_value(*d));
        o.set("path", json::Value(*path));
        items.emplace_back(std::move(o));
    }
    return json::Value(std::move(items));
}

void run(DecideSettings& settings, DecideWorker& w, Engine& engine) {
    // The last state sent for each path; it lives as long as the thread, so later passes report
    // only differences.
    std::unordered_map<std::string, decide::State> sent;
    std::chrono::milliseconds delay = kDecideFirstWait;
    decide::Settings choice{settings.pick_mode == "best", settings.one_per_group, settings.overrides,
                            settings.keep_ratio};
    for (;;) {
        {
            std::unique_lock g(w.lock);
            w.wake.wait(g, [&] { return w.dirty || w.stop || w.immediate; });
        }
        if (w.stop) return;
        const bool final = w.immediate;
        if (!final) {
            settings.clock.sleep(delay);
            if (w.stop) return;
        }
        // Cleared before the copy is taken: a photo added in between is in the copy and also sets
        // the flag again, which costs one extra pass but never loses a photo.
        if (!w.dirty.exchange(false)) return;  // nothing new since the last pass, which covered every photo

        std::vector<photo::Photo> copy;
        {
            std::lock_guard g(w.lock);
            copy = w.photos;
        }
        const auto t0 = settings.clock.now();
        analyze::group_pass(copy, settings.prefs, scene_vectors::tables(engine).classes);
        const decide::Decisions decisions = decide::decide(copy, choice);

        // Points into `decisions`, which must outlive the payload built below.
        std::vector<std::pair<const std::string*, const decide::Decision*>> changed;
        for (const auto& [path, d] : decisions) {
            // A path seen for the first time is reported whatever its state; after that only a
            // different state counts.
            auto [it, fresh] = sent.try_emplace(path, d.state);
            if (!fresh) {
                if (it->second == d.state) continue;
                it->second = d.state;
            }
            changed.emplace_back(&path, &d);
        }
        if (!changed.empty() && !w.stop && engine.events) engine.events("scan-decide", changes_payload(changed));
        if (final) return;
        delay = next_decide_wait(settings.clock.now() - t0);
    }
}

}  // namespace

// Takes its shared pointers by value, so a detached thread still has its worker and engine.
// Nothing may be thrown out of a thread body, since that would end the process, hence the
// catch-all.
void decide_worker(DecideSettings settings, std::shared_ptr<DecideWorker> worker, std::shared_ptr<Engine> engine) {
    try {
        run(settings, *worker, *engine);
    } catch (const std::exception& e) {
        applog::write(std::string("live decisions stopped: ") + e.what());
    } catch (...) {
        applog::write("live decisions stopped: unknown failure");
    }
}

LiveDecide::LiveDecide(DecideSettings settings, std::shared_ptr<Engine> engine, std::vector<photo::Photo> cached)
    : worker_(std::make_shared<DecideWorker>(std::move(cached))) {
    thread_ = std::thread(decide_worker, std::move(settings), worker_, std::move(engine));
}

LiveDecide::~LiveDecide() {
    abandon();
}

void LiveDecide::add(const photo::Photo& p) {
    worker_->add_photo(p);
}

void LiveDecide::finish() {
    worker_->set_immediate();
    // Joining makes sure that no event of this thread follows once finish() has returned.
    if (thread_.joinable()) thread_.join();
    worker_->set_stop();
}

void LiveDecide::abandon() {
    worker_->set_stop();
    // After finish() the thread is no longer joinable, so the destructor's call does nothing here;
    // destroying a thread that is still joinable would terminate the process.
    if (thread_.joinable()) thread_.detach();
}

}  // namespace engine
