#include <gtest/gtest.h>

#include <climits>

#include "fixture.h"

namespace {

using cmdtest::object;

class Arguments : public cmdtest::Workspace {};

// Every workspace command with no arguments at all names its first required key, and a
// value of the wrong kind under it names the reader's reason; no body runs.
TEST_F(Arguments, EveryCommandNamesItsFirstMissingOrMistypedKey) {
    const std::vector<std::pair<std::string, std::string>> first_key = {
        {"scan_project", "key"},      {"probe_folder", "dirs"},   {"forget_folders", "dirs"},
        {"decide_photos", "key"},     {"set_rotation", "path"},   {"record_label", "path"},
        {"learn_from_folder", "dir"}, {"taste_export", "path"},   {"taste_import", "path"},
        {"search_status", "dirs"},    {"search_index", "dirs"},   {"search_photos", "dirs"},
        {"scene_text", "scenes"},     {"projects_save", "json"},
    };
    for (const auto& [command, key] : first_key) {
        auto missing = call(command, object({}));
        ASSERT_FALSE(missing) << command;
        EXPECT_EQ(missing.error(), "invalid args `" + key + "` for command `" + command + "`: command " + command +
                                       " missing required key " + key);
        auto mistyped = call(command, object({{key, true}}));
        ASSERT_FALSE(mistyped) << command;
        EXPECT_TRUE(mistyped.error().starts_with("invalid args `" + key + "` for command `" + command +
                                                 "`: invalid type: boolean `true`, expected "))
            << mistyped.error();
    }
    EXPECT_FALSE(std::filesystem::exists(data / "projects.json"));
    EXPECT_EQ(events.all().size(), 0u);
}

// A path no system could name (longer than PATH_MAX, or cut short by a NUL byte) and a
// list of more paths than one call takes are refused as the arguments are read, before
// any body runs (the reader's own words, and no event); the list by its length before any
// of its elements is read (its last one, which is no path, is never looked at).
TEST_F(Arguments, OverlongPathsAndListsAreRefusedAsTheyAreRead) {
    const std::string overlong = "/" + std::string(PATH_MAX, 'a');
    const std::string cut = std::string("/a.jpg\0/etc/passwd", 19);
    json::Array too_many(lib::kMaxPathList, json::Value("/a"));
    too_many.push_back(json::Value(true));
    struct Case {
        std::string command, key;
        bool list;
    };
    const Case cases[] = {
        {"set_rotation", "path", false},    {"record_label", "path", false},   {"learn_from_folder", "dir", false},
        {"taste_export", "path", false},    {"taste_import", "path", false},   {"scan_project", "dirs", true},
        {"probe_folder", "dirs", true},     {"forget_folders", "dirs", true},  {"search_status", "dirs", true},
        {"search_index", "dirs", true},     {"search_photos", "dirs", true},
    };
    const std::string prefix = "invalid args `";
    for (const Case& c : cases) {
        const std::string start = prefix + c.key + "` for command `" + c.command + "`: ";
        auto with = [&](json::Value v) {
            json::Object o({{"key", "p"}});
            o.set(c.key, c.list ? json::Value(json::Array{std::move(v)}) : std::move(v));
            return json::Value(std::move(o));
        };
        auto long_one = call(c.command, with(json::Value(overlong)));
        ASSERT_FALSE(long_one) << c.command;
        EXPECT_EQ(long_one.error(), start + "a path of " + std::to_string(overlong.size()) +
                                        " bytes is longer than the " + std::to_string(PATH_MAX - 1) +
                                        " a path can have");
        auto nul = call(c.command, with(json::Value(cut)));
        ASSERT_FALSE(nul) << c.command;
        EXPECT_EQ(nul.error(), start + "a path cannot hold a NUL byte");
        if (c.list) {
            json::Object o({{"key", "p"}});
            o.set(c.key, json::Value(too_many));
            auto many = call(c.command, json::Value(std::move(o)));
            ASSERT_FALSE(many) << c.command;
            EXPECT_EQ(many.error(), start + "a list of " + std::to_string(too_many.size()) +
                                        " paths is longer than the " + std::to_string(lib::kMaxPathList) +
                                        " one call can take");
        }
    }
    EXPECT_EQ(events.all().size(), 0u);
}

}  // namespace
