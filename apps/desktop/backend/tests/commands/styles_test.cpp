/*
 * Exercises the style and preference commands through the dispatcher and compares complete JSON
 * answers, because a style change answers with the list as it now stands. A fresh data folder
 * holds one style, the default, so a created one lands at index 1. The last test goes beneath the
 * commands to the snapshot calls, to pin down which of two saves wins.
 */
#include "settings_fixture.h"
#include "taste/store.h"
#include "testsupport.h"

namespace {

using settingstest::object;
namespace fs = std::filesystem;
using Styles = settingstest::Commands;

// The info of a style that has learned nothing. It is compared as text, so key order and number
// form count too: 0.0 and 0 would differ.
const char* kUntrained =
    R"({"labels":0,"keeps":0,"rejects":0,"refs":0,"refs_from":"","imported":0,"active":false,"trained":0,)"
    R"("strength":0.0,"max_strength":0.35,"min_per_class":3,"half_at":29,"full_at":81,"other_dim":0})";

TEST_F(Styles, CreateRenameDeleteAndDefaultAnswerTheWholeList) {
    auto made = call("style_create", object({{"name", "  Portraits \t"}}));
    ASSERT_TRUE(made) << made.error();
    const json::Array& list = *made->get_array();
    ASSERT_EQ(list.size(), 2u);
    const std::string id = *testsupport::member(list[1], "id").get_string();
    EXPECT_EQ(text(list[1]), R"({"id":")" + id + R"(","name":"Portraits","is_default":false,"info":)" + kUntrained + "}");

    // Spaces and tabs are trimmed as on creation; a name that trims to nothing is stored as empty,
    // not refused.
    auto renamed = call("style_rename", object({{"id", id}, {"name", "   "}}));
    EXPECT_EQ(*(*renamed->get_array())[1].find("name"), json::Value(""));
    // An unknown id is no error: the answer is the unchanged list.
    auto unknown = call("style_rename", object({{"id", "nobody"}, {"name", "x"}}));
    EXPECT_EQ(text(unknown), text(call("styles_list")));
    // The style that is the default stays put. Once the new style takes that role, the same call
    // removes "default" and leaves one entry.
    EXPECT_EQ(text(call("style_delete", object({{"id", "default"}}))), text(call("styles_list")));
    ASSERT_TRUE(call("style_set_default", object({{"id", id}})));
    auto deleted = call("style_delete", object({{"id", "default"}}));
    ASSERT_EQ(deleted->get_array()->size(), 1u);
    EXPECT_EQ(*(*deleted->get_array())[0].find("is_default"), json::Value(true));
    // Saved every time.
    EXPECT_NE(testsupport::read_file(data / "styles.json").find(id), std::string::npos);
}

TEST_F(Styles, PrefsInfoAndResetPickTheDefaultForAbsentEmptyAndUnknownIds) {
    for (auto args : {object({}), object({{"style", ""}}), object({{"style", json::Value()}}),
                      object({{"style", "nobody"}})}) {
        // Four ways of naming no usable style (absent, empty, null, unknown) must give the same
        // answer, for reading and for resetting.
        EXPECT_EQ(text(call("prefs_info", args)), kUntrained);
        EXPECT_EQ(text(call("prefs_reset", args)), kUntrained);
    }
}

TEST_F(Styles, ArgumentErrorsAndAFailedSave) {
    EXPECT_EQ(text(call("style_rename", object({{"id", "default"}}))),
              "error: invalid args `name` for command `style_rename`: command style_rename missing required key name");
    auto typed = call("style_create", object({{"name", 7}}));
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().starts_with("invalid args `name` for command `style_create`: ")) << typed.error();
    EXPECT_FALSE(call("prefs_info", object({{"style", true}})));

    // "styles.json" cannot be replaced: the change is answered as a failure.
    fs::remove(data / "styles.json");
    // A folder with something in it cannot be replaced by a file, whatever rights the test runs
    // with.
    fs::create_directories(data / "styles.json" / "in the way");
    auto failed = call("style_create", object({{"name", "x"}}));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("styles.json"), std::string::npos) << failed.error();
    EXPECT_FALSE(call("style_set_default", object({{"id", "default"}})));
}

// Changes write after letting the styles lock go, so writes may finish out of order.
TEST_F(Styles, AnOlderSnapshotNeverOverwritesANewerOne) {
    // The copy is taken under the styles lock; its sequence number is what later tells it from a
    // newer one.
    auto snapshot = state.engine->styles.with([](prefs::Styles& s) { return prefs::snapshot_styles(s); });
    EXPECT_GT(snapshot.seq, 0u);
    // An older snapshot is never written over a newer one.
    ASSERT_TRUE(call("style_create", object({{"name", "newer"}})));
    // Skipping a stale snapshot counts as success, since what is on disk is already newer.
    ASSERT_TRUE(prefs::write_snapshot(snapshot));
    EXPECT_NE(testsupport::read_file(data / "styles.json").find("newer"), std::string::npos);
}

}  // namespace
