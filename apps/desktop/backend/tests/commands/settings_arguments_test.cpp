#include "settings_fixture.h"

namespace {

using settingstest::object;
using SettingsArguments = settingstest::Commands;

// Every settings command with no arguments at all names its first required key, and a
// value of the wrong kind under it names the reader's reason; nothing is written.
TEST_F(SettingsArguments, EveryCommandNamesItsFirstMissingOrMistypedKey) {
    const std::vector<std::pair<std::string, std::string>> first_key = {
        {"nas_add", "name"},           {"nas_update", "id"},         {"nas_remove", "id"},
        {"nas_set_enabled", "id"},     {"nas_probe", "host"},        {"nas_connect", "id"},
        {"nas_disconnect", "id"},      {"nas_browse", "id"},         {"nas_ensure", "dirs"},
        {"nas_mirror_clear", "id"},    {"backup_save_target", "name"}, {"backup_remove_target", "id"},
        {"backup_now", "settings"},    {"backup_peek", "id"},        {"backup_restore", "id"},
        {"pack_size", "id"},           {"pack_download", "id"},      {"pack_remove", "id"},
        {"style_create", "name"},      {"style_rename", "id"},       {"style_delete", "id"},
        {"dropped_folders", "paths"},  {"decide_reasons", "key"},    {"diagnostics_export", "out"},
    };
    for (const auto& [command, key] : first_key) {
        auto missing = call(command, object({}));
        ASSERT_FALSE(missing) << command;
        EXPECT_EQ(missing.error(), "invalid args `" + key + "` for command `" + command + "`: command " + command +
                                       " missing required key " + key);
        if (key == "settings") continue;  // any JSON value is a taste file's settings
        auto mistyped = call(command, object({{key, true}}));
        ASSERT_FALSE(mistyped) << command;
        EXPECT_TRUE(mistyped.error().starts_with("invalid args `" + key + "` for command `" + command +
                                                 "`: invalid type: boolean `true`, expected "))
            << mistyped.error();
    }
    // Optional keys take null as "not given", but not a value of another kind.
    for (auto [command, key] : std::vector<std::pair<std::string, std::string>>{
             {"prefs_info", "style"}, {"prefs_reset", "style"}, {"proxy_set", "manual"}}) {
        auto mistyped = call(command, object({{key, 3}}));
        ASSERT_FALSE(mistyped) << command;
        EXPECT_TRUE(mistyped.error().starts_with("invalid args `" + key + "` for command `" + command + "`: "))
            << mistyped.error();
    }
    for (const char* file : {"nas.json", "backup.json", "secrets.json", "proxy.txt"}) {
        EXPECT_FALSE(std::filesystem::exists(data / file)) << file;
    }
}

}  // namespace
