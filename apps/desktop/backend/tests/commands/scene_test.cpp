/*
 * Checks the scene_text command, which takes groups of photo paths under an id and sends a caption
 * for each as an event. The fixture scans six photos first, and a test that needs captions then
 * installs small model files that write one fixed sentence. The tests cover the run without
 * captions, a newer call overtaking one in progress, and the exact errors for malformed scenes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>

#include "fixture.h"
#include "models/florence.h"
#include "models/tokenizer.h"
#include "seqmodels.h"

namespace {

using cmdtest::object;
using cmdtest::strings;
namespace fs = std::filesystem;

const std::vector<std::string> kWords = {"dog", "a", "photo", "of", "man", "and", "on", "beach", "snow"};

class SceneText : public cmdtest::Workspace {
protected:
    // The base set-up has to come first, since it provides the workspace that photos() and call()
    // work in. The quiet scan then leaves the six photos analysed before any scene is sent.
    void SetUp() override {
        Workspace::SetUp();
        shoot = photos(dir / "shoot", 6);
        ASSERT_TRUE(call("scan_project", scan_args("p", {(dir / "shoot").string()}, true)));
    }
    // The caption model's files: stand-ins that always write this caption.
    void caption_models() {
        const auto tok = tokenizer::Tokenizer::parse(testsupport::bpe_definition(kWords)).value();
        // The number of ids the caption prompt takes with this vocabulary, special tokens
        // included. The model files are built for that length, so changing kWords or the prompt
        // changes it too.
        const size_t len = tok.encode(florence::kCaptionPrompt, tokenizer::Specials::add).value().size();
        testsupport::florence_files(
            models, kWords, testsupport::rows_for({}, 2, 2),
            testsupport::rows_for(testsupport::bpe_word_ids(kWords, "a photo of a dog on a beach."), 2, 2), len);
        testsupport::list_models(models);
    }
    json::Value scene(uint64_t id, std::vector<std::string> paths) {
        return object({{"id", static_cast<unsigned long long>(id)}, {"paths", strings(paths)}});
    }
    json::Value args(json::Array scenes, bool caption) {
        return object({{"scenes", json::Value(std::move(scenes))}, {"zh", false}, {"caption", caption}});
    }
    // Ids in the order their events came, with repeats kept, so a scene captioned twice would show
    // up.
    std::vector<uint64_t> captioned() {
        std::vector<uint64_t> ids;
        for (const auto& e : events.named("scene-text")) ids.push_back(*testsupport::member(e.payload, "id").get_u64());
        return ids;
    }
    std::vector<std::string> shoot;
};

TEST_F(SceneText, WithoutCaptionsOnlyTheVocabularyStepRuns) {
    // Captions are asked for here but there are no scenes, and the command still reports progress
    // once, as 0 of 0.
    ASSERT_TRUE(call("scene_text", args({}, true))->is_null());
    ASSERT_EQ(events.count("scene-text-progress"), 1u);
    EXPECT_EQ(json::to_string(events.named("scene-text-progress")[0].payload), R"({"done":0,"total":0})");
    EXPECT_EQ(events.count("scene-texts"), 0u);
    events.clear();
    // The second scene is written as an array, id first and then paths, and carries the largest
    // 64-bit id. Both forms are accepted, and with captions off neither scene gets a text.
    ASSERT_TRUE(call("scene_text", args({scene(0, {shoot[0]}), json::Value(json::Array{
                                                                    json::Value(UINT64_MAX), strings({shoot[1]})})},
                                        false))->is_null());
    EXPECT_EQ(events.count("scene-text-progress"), 1u);
    EXPECT_TRUE(captioned().empty());
}

TEST_F(SceneText, ANewerCallStopsTheOlderOneBeforeItsNextScene) {
    caption_models();
    std::atomic<bool> started{false};
    std::optional<cmdtest::Pending> newer;
    std::latch newer_running(1);
    // The handler holds up the older call inside its own first scene-text event, which makes the
    // overlap certain instead of a matter of timing.
    events.on_event = [&](std::string_view name, const json::Value& payload) {
        // The exchange makes sure the newer call is started only once, even if the event for scene
        // 1 were to come again.
        if (name == "scene-text" && *testsupport::member(payload, "id").get_u64() == 1 && !started.exchange(true)) {
            newer.emplace(start("scene_text", args({scene(11, {shoot[3]}), scene(12, {shoot[4]})}, true)));
            newer_running.wait();  // the newer call has taken its generation
        }
        // The total tells the calls apart: the older has three scenes and the newer two, so 0 of 2
        // can only be the newer one starting.
        if (name == "scene-text-progress" && *testsupport::member(payload, "total").get_u64() == 2 &&
            *testsupport::member(payload, "done").get_u64() == 0) {
            newer_running.count_down();
        }
    };
    auto older = call("scene_text", args({scene(1, {shoot[0]}), scene(2, {shoot[1]}), scene(3, {shoot[2]})}, true));
    // Being overtaken is not an error: the older call returns normally, just with fewer scenes
    // captioned.
    ASSERT_TRUE(older) << older.error();
    ASSERT_TRUE(newer);
    ASSERT_TRUE(newer->get());
    // The handler refers to local variables of this test, so it is taken off once both calls have
    // finished.
    events.on_event = nullptr;
    auto ids = captioned();
    std::sort(ids.begin(), ids.end());
    // Scene 1 was already delivered when the newer call began, so it stays; 2 and 3 are never
    // captioned. The ids are sorted because their order is not part of the check.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 11, 12}));
    for (const auto& e : events.named("scene-text")) {
        // The model writes "a photo of a dog on a beach."; the command drops the opening "a photo
        // of" and the full stop and capitalises the first letter.
        EXPECT_EQ(*testsupport::member(e.payload, "text").get_string(), "A dog on a beach");
    }
}

TEST_F(SceneText, MalformedScenesAreArgumentErrors) {
    const std::string pre = "invalid args `scenes` for command `scene_text`: ";
    // Each case pairs a bad scenes value with the end of its message: a negative id, a fractional
    // id, no id, a short array, an element of the wrong kind, and a value that is no array at all.
    const std::vector<std::pair<json::Value, std::string>> cases = {
        {json::Value(json::Array{object({{"id", -1}, {"paths", strings({})}})}),
         "invalid value: integer `-1`, expected u64"},
        {json::Value(json::Array{object({{"id", 1.5}, {"paths", strings({})}})}),
         "invalid type: floating point `1.5`, expected u64"},
        {json::Value(json::Array{object({{"paths", strings({})}})}), "missing field `id`"},
        {json::Value(json::Array{json::Value(json::Array{json::Value(1)})}),
         "invalid length 1, expected struct SceneReq with 2 elements"},
        {json::Value(json::Array{json::Value("x")}), "invalid type: string \"x\", expected struct SceneReq"},
        {json::Value("scenes"), "invalid type: string \"scenes\", expected a sequence"},
    };
    for (const auto& [bad, reason] : cases) {
        auto r = call("scene_text", object({{"scenes", bad}, {"zh", false}, {"caption", false}}));
        ASSERT_FALSE(r) << json::to_string(bad);
        EXPECT_EQ(r.error(), pre + reason);
    }
    auto no_zh = call("scene_text", object({{"scenes", json::Value(json::Array{})}, {"caption", false}}));
    ASSERT_FALSE(no_zh);
    EXPECT_EQ(no_zh.error(), "invalid args `zh` for command `scene_text`: command scene_text missing required key zh");
}

}  // namespace
