/*
 * Runs the scan_project command against small photo folders and checks the two ways a scan
 * reports: the array it returns and the events sent while it runs. Visible scans send photos as
 * events and return what those left out, while quiet ones return whole photos, so a quiet scan
 * serves as the reference for a visible one. The tests also cover the analysis cache between
 * scans, cancelling by key, retries in the encoder's batcher, and the exact wording of argument
 * errors. Each test gets its folders, models, event log and engine state from the Workspace
 * fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/seams.h"
#include "cache/cache.h"
#include "fixture.h"
#include "models/onnx.h"

namespace {

using cmdtest::object;
using cmdtest::strings;
namespace fs = std::filesystem;

class ScanProject : public cmdtest::Workspace {};

// Keeps the members in the order the object stores them, so a caller can check the sorting as well
// as the number of keys.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : *v.get_object()) out.push_back(m.key);
    return out;
}

// The last photo object the events delivered for each path.
std::map<std::string, json::Object> delivered(const cmdtest::Events& events) {
    // Events are walked in the order they were recorded and a later object replaces the whole
    // earlier one for the same path; nothing is merged here.
    std::map<std::string, json::Object> out;
    auto take = [&](const json::Value& photo) {
        if (const json::Object* o = photo.get_object()) out.insert_or_assign(*testsupport::member(*o, "path").get_string(), *o);
    };
    for (const auto& e : events.all()) {
        // A scan-photos payload is an array of photos and a scan-photo payload is a single photo;
        // both end in the same map, and events of other names are passed over.
        if (e.name == "scan-photos") {
            for (const auto& p : *e.payload.get_array()) take(p);
        } else if (e.name == "scan-photo") {
            take(e.payload);
        }
    }
    return out;
}

// The third argument of scan_args is the quiet flag. With it set the reply is the only place the
// photos appear, so each element has to carry the full set of keys.
TEST_F(ScanProject, AQuietScanAnswersEveryPhotoCompleteAndTakesNoRows) {
    auto paths = photos(dir / "shoot", 4);
    auto r = call("scan_project", scan_args("p", {(dir / "shoot").string()}, true));
    ASSERT_TRUE(r) << r.error();
    const json::Array& list = *r->get_array();
    ASSERT_EQ(list.size(), 4u);
    for (size_t i = 0; i < list.size(); ++i) {
        auto keys = keys_of(list[i]);
        // A complete photo has exactly 37 keys, in sorted order. Adding or removing a photo field
        // means changing this number.
        EXPECT_EQ(keys.size(), 37u);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        // The reply follows the order in which photos() returned its paths, so elements can be
        // matched by index.
        EXPECT_EQ(*testsupport::member(list[i], "path").get_string(), paths[i]);
        EXPECT_NE(testsupport::member(list[i], "clip_score").get_number(), nullptr) << "scored by the generated encoder";
    }
    EXPECT_EQ(events.count("scan-photos"), 0u);
    EXPECT_EQ(events.count("scan-info"), 0u);
    // A quiet scan must also leave the shared row table empty.
    EXPECT_EQ(lib::scan_row_count(), 0u);
}

// A folder that cannot be read is named and the scan goes on with the others; with nothing
// else to list the scan fails with why. What the cache holds for its photos stays: once the
// folder can be read again, nothing of it is analysed again.
TEST_F(ScanProject, AFolderThatCannotBeReadIsNamedAndItsPhotosStayInTheCache) {
    // Two readable photos and five in the folder that will be closed: the 2 and the 7 expected
    // further down come from these.
    photos(dir / "here", 2);
    auto closed_photos = photos(dir / "closed", 5);
    const std::string closed = (dir / "closed").string();
    const std::vector<std::string> both = {closed, (dir / "here").string()};
    // This scan runs before the fault exists and fills the cache with all seven photos.
    ASSERT_TRUE(call("scan_project", scan_args("p", both, true)));
    // The path goes through the JSON writer so that its escaping matches the payload's, whatever
    // characters the workspace path contains.
    const std::string unlisted_event = R"({"path":)" + json::to_string(json::Value(closed)) + R"(,"reason":"denied"})";
    {
        // Listing this one folder fails with EACCES until the block ends, which the command
        // reports as "denied". The other folder is listed as usual.
        seams::ScopedFault fault(seams::FsOp::list, EACCES, closed);
        events.clear();
        auto r = call("scan_project", scan_args("p", both, false));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->get_array()->size(), 2u);
        auto told = events.named("scan-unlisted");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(json::to_string(told[0].payload), unlisted_event);

        // With the closed folder alone there is nothing left to list, so the same condition that
        // was only an event above now fails the command.
        auto alone = call("scan_project", scan_args("p", {closed}, true));
        ASSERT_FALSE(alone);
        EXPECT_EQ(alone.error(), "unlisted:denied:" + closed);
        // The events were not cleared in between, so this counts one from each scan. The second
        // scan was quiet: that flag silences the photo events but not this one.
        EXPECT_EQ(events.count("scan-unlisted"), 2u);
        // Checked while the folder still cannot be listed: two scans that did not see these five
        // photos must not have dropped their entries.
        state.engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            for (const auto& p : closed_photos) EXPECT_EQ(slot->entries.count(p), 1u) << p;
        });
        EXPECT_NE(testsupport::read_file(dir / "app.log").find("读不了文件夹，里面的照片这次不算：" + closed), std::string::npos);
    }
    // The fault is gone here. All 2 + 5 files are listed again and none counts as uncached, so the
    // entries were kept and are still valid.
    auto again = call("probe_folder", object({{"dirs", strings(both)}}));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(testsupport::member(*again, "files").get_array()->size(), 7u);
    EXPECT_EQ(*testsupport::member(*again, "uncached").get_u64(), 0u);
}

// The page merges each element into what the events gave it; that must be the complete
// photo, and an element must carry no value the events already delivered.
TEST_F(ScanProject, AVisibleScanAnswersOnlyWhatTheEventsHaveNotDelivered) {
    photos(dir / "shoot", 5);
    const std::string folder = (dir / "shoot").string();
    // The events are cleared at the start of each round, so the second round cannot lean on what
    // the first one delivered.
    for (int round = 0; round < 2; ++round) {  // a cold scan, then a warm one
        events.clear();
        auto r = call("scan_project", scan_args("p", {folder}, false, {{"live", object({{"keep_ratio", 0.5}})}}));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(lib::scan_row_count(), 0u);
        // The reference for the comparison below. Being quiet it sends no photo events, so the
        // events read next still come from the visible scan alone.
        auto complete = call("scan_project", scan_args("p", {folder}, true));
        ASSERT_TRUE(complete) << complete.error();
        auto seen = delivered(events);
        const json::Array& reply = *r->get_array();
        ASSERT_EQ(reply.size(), 5u);
        size_t path_only = 0;
        for (size_t i = 0; i < reply.size(); ++i) {
            const json::Object& element = *reply[i].get_object();
            const std::string path = *testsupport::member(element, "path").get_string();
            ASSERT_TRUE(seen.count(path)) << path;
            // A copy, because the members are compared with what was delivered while the merged
            // object is being changed.
            json::Object merged = seen[path];
            for (const auto& m : element) {
                if (m.key != "path") {
                    // Fails when the reply repeats a value the page already has. A key the events
                    // never delivered passes, since there is nothing equal to it.
                    EXPECT_NE(*seen[path].find(m.key), m.value) << path << " " << m.key << " was delivered already";
                }
                merged.set(m.key, m.value);
            }
            // Compares whole objects, so a key missing from both the events and the reply is
            // caught too. Using the same index relies on both scans answering in the same order.
            EXPECT_EQ(json::Value(merged), (*complete->get_array())[i]) << path;
            // An element with one member holds just its path, meaning the events had already
            // delivered that photo in full.
            path_only += element.size() == 1;
            if (round == 1) {
                // The cache keeps photos as analysed; only the grouping is the scan's own.
                for (const auto& m : element) {
                    EXPECT_TRUE(m.key == "path" || m.key == "group" || m.key == "group_best" || m.key == "scene")
                        << m.key << " changed in a warm scan";
                }
            }
        }
        // Asked of the warm round only: with the analysis taken from the cache, at least one photo
        // must need no correction at the end.
        if (round == 1) EXPECT_GT(path_only, 0u);
    }
}

// Passes the live settings as an array instead of an object. The values are then read by position,
// with keep_ratio first, and the ones left out may be missing.
TEST_F(ScanProject, LiveDecisionsArriveWhileAVisibleScanRuns) {
    photos(dir / "shoot", 6);
    auto r = call("scan_project", scan_args("p", {(dir / "shoot").string()}, false,
                                            {{"live", json::Value(json::Array{json::Value(0.3)})}}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_GE(events.count("scan-decide"), 1u);
    std::set<std::string> states;
    for (const auto& e : events.named("scan-decide")) {
        // The payload is an array of decisions, and the state sits one level down, under
        // "decision". States from all events are pooled because the test does not fix which event
        // brings a keep.
        for (const auto& d : *e.payload.get_array()) states.insert(*testsupport::member(testsupport::member(d, "decision"), "state").get_string());
    }
    EXPECT_TRUE(states.count("keep")) << "a keep ratio of 0.3 keeps some of six photos";
}

TEST_F(ScanProject, ACancelledOrSupersededScanAnswersCancelledAndGivesItsSlotBack) {
    // Forty larger photos give the scan enough work to be still running when its first photo event
    // arrives.
    photos(dir / "shoot", 40, "640x480");
    const std::string folder = (dir / "shoot").string();
    {
        auto running = start("scan_project", scan_args("p", {folder}, false));
        // Waiting for a photo proves that the scan is under way, so the cancel hits a running scan
        // and not one that has yet to register its key.
        ASSERT_TRUE(events.wait_for("scan-photo"));
        ASSERT_TRUE(call("scan_cancel", object({{"key", "p"}})));
        auto r = running.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "cancelled");
        EXPECT_EQ(lib::scan_row_count(), 0u);
        // A cancelled scan must give back its running slot as well as its rows; a count left above
        // zero would outlive the scan that took it.
        EXPECT_EQ(lib::with_scan_rows([](lib::ScanRows& t) { return t.running; }), 0u);
    }
    {
        // Without the clear, a scan-photo event recorded in the block above could satisfy the wait
        // below before the new scan has begun.
        events.clear();
        auto first = start("scan_project", scan_args("p", {folder}, false, {{"force", true}}));
        ASSERT_TRUE(events.wait_for("scan-photo"));
        // Same key as the scan in progress. Starting it is enough to end the first one with
        // "cancelled", and this one still answers all 40 photos.
        auto second = call("scan_project", scan_args("p", {folder}, false));
        auto r = first.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "cancelled");
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(second->get_array()->size(), 40u);
        EXPECT_EQ(lib::with_scan_rows([](lib::ScanRows& t) { return t.running; }), 0u);
    }
}

// An encoder whose batch is fixed at one picture: the pictures the scan gathered into one
// run are run again one by one, and every photo still gets its embedding and score. How
// many photos reach the encoder at once is the thread pool's to choose (on a busy machine a
// thread may take several photos in a row while others have none), so the run of several
// pictures is checked whenever pictures did wait together, and every photo's score always.
TEST_F(ScanProject, AnEncoderThatTakesOnePictureARunStillScoresEveryPhoto) {
    // The old file is removed first because copy_file without options fails when the target
    // exists. The replacement has a batch dimension of 1 in its input shape, so it cannot take
    // several pictures in one run.
    fs::remove(models / scorer::kB32Fp16);
    fs::copy_file(testsupport::model(R"({"kind":"take","inputs":[{"name":"pixel_values","shape":[1,3,224,224]}],)"
                                     R"("outputs":[{"name":"image_embeds","shape":[1,512]}]})"),
                  models / scorer::kB32Fp16);
    testsupport::list_models(models);
    auto paths = photos(dir / "shoot", 8);
    // Set before the scorer is loaded, so that its pool has a single copy, which is checked below.
    // Holding that one copy then blocks the whole encoder.
    setenv("ZL_CLIP_COPIES", "1", 1);
    setenv("ZL_SCAN_THREADS", "8", 1);
    const auto [reach, tier] = scorer::options_of(std::nullopt, std::nullopt);
    auto loaded = scorer::load_scorer(*state.engine, reach, tier);
    ASSERT_TRUE(loaded) << loaded.error();
    auto copies = (*loaded)->cpu_pool();
    auto batcher = (*loaded)->cpu_batcher();
    ASSERT_TRUE(copies && batcher);
    ASSERT_EQ((*copies)->size(), 1u);
    std::optional<Result<json::Value>> r;
    size_t gathered = 0;
    {
        // The one copy held while the scan starts, so that its pictures wait and go together.
        std::promise<void> release, holding;
        // Takes the only session and keeps it until release is set. It needs its own thread
        // because with_session does not return while the callback is waiting.
        std::thread holder([&] {
            (void)(*copies)->with_session([&](onnx::Session&, size_t) -> Result<void> {
                holding.set_value();
                release.get_future().wait();
                return {};
            });
        });
        // The scan may start only once the copy is held; otherwise its first pictures could run at
        // once and never wait together.
        holding.get_future().wait();
        auto running = start("scan_project", scan_args("p", {(dir / "shoot").string()}, true));
        // Gives up after 60 seconds instead of hanging, since the pool may never leave two
        // pictures waiting at the same time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((*batcher)->waiting() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Read before the release, because the waiting pictures begin to drain as soon as the copy
        // is free.
        gathered = (*batcher)->waiting();
        // The release has to come before running.get(): the scan cannot finish while the encoder's
        // only copy is held, so the other order would deadlock.
        release.set_value();
        holder.join();
        r.emplace(running.get());
    }
    // Cleared ahead of the assertions that follow, because a failing ASSERT returns from the test
    // and would leave both variables set for later tests in this process.
    unsetenv("ZL_CLIP_COPIES");
    unsetenv("ZL_SCAN_THREADS");
    ASSERT_TRUE(*r) << r->error();
    if (gathered >= 2) {
        EXPECT_GE((*batcher)->largest_batch(), 2u);
        // Eight photos run singly make 8 runs. If all eight waited together, the failed joint run
        // comes on top, 1 + 8 = 9, so a count above 8 shows that the retry took place.
        EXPECT_GT((*batcher)->runs_and_pictures().first, paths.size()) << "a run of several pictures failed and each ran again alone";
    } else {
        std::cerr << "the pool gave the encoder one photo at a time; no run of several pictures formed\n";
    }
    const json::Array& list = *(*r)->get_array();
    ASSERT_EQ(list.size(), paths.size());
    for (const auto& p : list) EXPECT_NE(testsupport::member(p, "clip_score").get_number(), nullptr) << json::to_string(p);
    // Falling back to single pictures is ordinary operation and must leave no "ai: " line in the
    // log.
    EXPECT_EQ(testsupport::read_file(dir / "app.log").find("ai: "), std::string::npos);
}

TEST_F(ScanProject, MissingOrMistypedArgumentsNameTheKeyAndTheScanNeverStarts) {
    const std::string folder = (dir / "none").string();
    // One set of arguments and the full error text expected for it. The comparison is exact, so a
    // change of wording in the argument reader shows up here.
    struct Case {
        json::Value args;
        std::string error;
    };
    const std::string pre = "invalid args `";
    std::vector<Case> cases = {
        {object({{"dirs", strings({folder})}, {"learn", false}, {"quiet", true}}),
         "invalid args `key` for command `scan_project`: command scan_project missing required key key"},
        {object({{"key", "p"}, {"learn", false}, {"quiet", true}}),
         "invalid args `dirs` for command `scan_project`: command scan_project missing required key dirs"},
        {object({{"key", "p"}, {"dirs", "x"}, {"learn", false}, {"quiet", true}}),
         "invalid args `dirs` for command `scan_project`: invalid type: string \"x\", expected a sequence"},
        {object({{"key", "p"}, {"dirs", strings({})}, {"quiet", true}}),
         "invalid args `learn` for command `scan_project`: command scan_project missing required key learn"},
        {scan_args("p", {}, true, {{"force", "yes"}}),
         "invalid args `force` for command `scan_project`: invalid type: string \"yes\", expected a boolean"},
        {scan_args("p", {}, true, {{"live", object({})}}),
         "invalid args `live` for command `scan_project`: missing field `keep_ratio`"},
        {scan_args("p", {}, true, {{"live", json::Value(json::Array{})}}),
         "invalid args `live` for command `scan_project`: invalid length 0, expected struct LiveArgs with 4 elements"},
        {scan_args("p", {}, true, {{"live", "fast"}}),
         "invalid args `live` for command `scan_project`: invalid type: string \"fast\", expected struct LiveArgs"},
        {scan_args("p", {}, true, {{"live", object({{"keep_ratio", 0.5}, {"one_per_group", nullptr}})}}),
         "invalid args `live` for command `scan_project`: invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = call("scan_project", c.args);
        ASSERT_FALSE(r) << json::to_string(c.args);
        EXPECT_EQ(r.error(), c.error);
    }
    // Null means absent for every optional key.
    auto ok = call("scan_project", scan_args("p", {}, true,
                                             {{"compute", nullptr}, {"quality", nullptr}, {"style", nullptr},
                                              {"force", nullptr}, {"eyeMethod", nullptr}, {"live", nullptr}}));
    ASSERT_TRUE(ok) << ok.error();
    // An empty folder list is a valid request with an empty answer, unlike a list whose only
    // folder cannot be read, which is an error.
    EXPECT_TRUE(ok->get_array()->empty());
}

// Three kinds of bad input go in beside the good photos: a damaged picture, a folder that does not
// exist and a file given as a folder. None of them may fail the command.
TEST_F(ScanProject, FoldersThatCannotBeReadAndCorruptPhotosLeaveTheOtherPhotosAnalysed) {
    auto good = photos(dir / "shoot", 3);
    // A readable header (so the listing takes it) over pixel data that is noise.
    std::string corrupt = testsupport::read_file(good[0]).substr(0, 700) + std::string(20000, '\x5a');
    testsupport::write_file(dir / "shoot" / "corrupt.jpg", corrupt);
    testsupport::write_file(dir / "file.jpg", "not a folder");
    const std::vector<std::string> dirs = {(dir / "shoot").string(), (dir / "missing").string(),
                                           (dir / "file.jpg").string()};
    auto r = call("scan_project", scan_args("p", dirs, false));
    ASSERT_TRUE(r) << r.error();
    std::set<std::string> answered;
    for (const auto& p : *r->get_array()) answered.insert(*testsupport::member(p, "path").get_string());
    for (const auto& p : good) EXPECT_TRUE(answered.count(p)) << p;
    auto skips = events.named("scan-skip");
    // Only the damaged picture is reported as skipped. The missing folder and the file given as a
    // folder add no scan-skip event.
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_EQ(*testsupport::member(skips[0].payload, "path").get_string(), (dir / "shoot" / "corrupt.jpg").string());
    // The error text repeats the path before the reason, so it can be read without the payload's
    // path field.
    EXPECT_TRUE(testsupport::member(skips[0].payload, "error").get_string()->starts_with((dir / "shoot" / "corrupt.jpg").string() + ": "))
        << json::to_string(skips[0].payload);
}

}  // namespace
