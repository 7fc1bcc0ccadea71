#include <gtest/gtest.h>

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

}  // namespace
