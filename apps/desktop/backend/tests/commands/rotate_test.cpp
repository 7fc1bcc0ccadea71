#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/seams.h"
#include "cache/cache.h"
#include "fixture.h"
#include "library/media.h"

namespace {

using cmdtest::object;
namespace fs = std::filesystem;

class SetRotation : public cmdtest::Workspace {
protected:
    void SetUp() override {
        Workspace::SetUp();
        paths = photos(dir / "shoot", 2, "160x120");
        ASSERT_TRUE(call("scan_project", scan_args("A", {(dir / "shoot").string()}, true)));
        ASSERT_TRUE(call("scan_project", scan_args("B", {(dir / "shoot").string()}, true)));
    }
    Result<json::Value> rotate(const std::string& path, json::Value deg) {
        return call("set_rotation", object({{"path", path}, {"deg", std::move(deg)}}));
    }
    std::vector<std::string> paths;
};

std::string thumb(const json::Value& v) { return *testsupport::member(v, "thumb").get_string(); }
uint64_t u(const json::Value& v, const char* key) { return *v.find(key)->get_u64(); }

TEST_F(SetRotation, QuarterTurnsSwapTheSizeAndShowARotatedThumbnail) {
    auto turned = rotate(paths[0], json::Value(90));
    ASSERT_TRUE(turned) << turned.error();
    EXPECT_EQ(u(*turned, "rotation"), 90u);
    EXPECT_EQ(u(*turned, "width"), 120u);
    EXPECT_EQ(u(*turned, "height"), 160u);
    EXPECT_TRUE(thumb(*turned).ends_with(".r90.jpg")) << thumb(*turned);
    EXPECT_TRUE(fs::exists(thumb(*turned)));
    // The record's own key order, path first and rotation last, floats in their 32-bit form.
    const json::Object& o = *turned->get_object();
    EXPECT_EQ(o.begin()->key, "path");
    EXPECT_EQ((o.end() - 1)->key, "rotation");
    EXPECT_EQ(o.size(), 37u);
    const std::string text = json::to_string(*turned);
    const float clip = static_cast<float>(*testsupport::member(*turned, "clip_score").get_f64());
    EXPECT_NE(text.find("\"clip_score\":" + json::format_f32(clip) + ","), std::string::npos) << text;

    auto again = rotate(paths[0], json::Value(90));
    ASSERT_TRUE(again);
    EXPECT_EQ(json::to_string(*again), text) << "a second turn to 90 changes nothing";

    auto half = rotate(paths[0], json::Value(180));
    ASSERT_TRUE(half);
    EXPECT_EQ(u(*half, "width"), 160u);
    EXPECT_TRUE(thumb(*half).ends_with(".r180.jpg"));

    auto upright = rotate(paths[0], json::Value(0));
    ASSERT_TRUE(upright);
    EXPECT_EQ(thumb(*upright), media::hashed_path(data / "thumbs", paths[0], ".jpg").string());
    EXPECT_EQ(u(*upright, "width"), 160u);
}

TEST_F(SetRotation, AnglesRoundDownToAQuarterTurn) {
    const std::vector<std::pair<int64_t, uint64_t>> cases = {{45, 0}, {100, 90}, {-90, 270}, {-1, 270}, {450, 90},
                                                             {INT64_MIN, 270}};
    for (auto [deg, want] : cases) {
        auto r = rotate(paths[1], json::Value(static_cast<long long>(deg)));
        ASSERT_TRUE(r) << deg << ": " << r.error();
        EXPECT_EQ(u(*r, "rotation"), want) << deg;
    }
}

TEST_F(SetRotation, TheRotationIsStoredAndReachesEveryProjectsList) {
    // A base thumbnail trimmed away is made again before the turned copy.
    fs::remove(media::hashed_path(data / "thumbs", paths[0], ".jpg"));
    ASSERT_TRUE(rotate(paths[0], json::Value(270)));
    EXPECT_TRUE(fs::exists(media::hashed_path(data / "thumbs", paths[0], ".jpg")));
    state.engine->decide_lists.with([&](auto& lists) {
        ASSERT_EQ(lists.size(), 2u);
        for (auto& [key, photos] : lists) {
            EXPECT_EQ(photos[0].rotation, 270u) << key;
            EXPECT_EQ(photos[0].width, 120u) << key;
        }
    });
    auto restarted = cache::load(data / cache::kSnapshotName);
    EXPECT_EQ(restarted.entries.at(paths[0])->photo.rotation, 270u);
    // A later scan keeps the user's turn.
    auto rescan = call("scan_project", scan_args("A", {(dir / "shoot").string()}, true));
    ASSERT_TRUE(rescan);
    EXPECT_EQ(*(*rescan->get_array())[0].find("rotation"), json::Value(270));
}

TEST_F(SetRotation, RefusalsNameThePathOrTheArgument) {
    auto never = rotate((dir / "elsewhere.jpg").string(), json::Value(90));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), (dir / "elsewhere.jpg").string() + ": not analysed yet");
    auto fraction = rotate(paths[0], json::Value(90.0));
    ASSERT_FALSE(fraction);
    EXPECT_EQ(fraction.error(),
              "invalid args `deg` for command `set_rotation`: invalid type: floating point `90.0`, expected i64");
    auto text = rotate(paths[0], json::Value("90"));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("invalid args `deg` for command `set_rotation`: invalid type: string"));
}

// While the photo is read for a new thumbnail, other users of the analysis cache go on:
// the photo's open is held here until the test lets it go.
TEST_F(SetRotation, TheCacheStaysFreeWhileThePhotoIsRead) {
    fs::remove(media::hashed_path(data / "thumbs", paths[0], ".jpg"));
    seams::ScopedHold hold(seams::FsOp::open, paths[0]);
    auto pending = start("set_rotation", object({{"path", paths[0]}, {"deg", 90}}));
    ASSERT_TRUE(hold.wait_held(std::chrono::seconds(60)));
    auto status = call("search_status", object({{"dirs", cmdtest::strings({(dir / "shoot").string()})}}));
    ASSERT_TRUE(status) << status.error();
    hold.release();
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(u(*r, "rotation"), 90u);
}

}  // namespace
