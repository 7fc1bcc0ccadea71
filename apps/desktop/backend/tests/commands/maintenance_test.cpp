#include <unistd.h>

#include "settings_fixture.h"

namespace {

using settingstest::object;
namespace fs = std::filesystem;
using Maintenance = settingstest::Commands;

TEST_F(Maintenance, CacheSizeCountsRegularFilesOnlyAndClearingLeavesAnEmptyFolder) {
    const fs::path thumbs = state.engine->previews_folder;
    EXPECT_EQ(text(call("cache_size")), "0");
    fs::create_directories(thumbs / "large");
    fs::create_directories(thumbs / "detail");
    testsupport::write_file(thumbs / "a.jpg", std::string(100, 'a'));
    testsupport::write_file(thumbs / "large" / "b.l.jpg", std::string(200, 'b'));
    testsupport::write_file(thumbs / "detail" / "c.d.jpg", std::string(300, 'c'));
    const fs::path outside = dir.path() / "big";
    testsupport::write_file(outside, std::string(5000, 'x'));
    fs::create_symlink(outside, thumbs / "link.jpg");
    EXPECT_EQ(text(call("cache_size")), "600");

    EXPECT_EQ(text(call("clear_cache")), "null");
    EXPECT_TRUE(fs::is_directory(thumbs));
    EXPECT_TRUE(fs::is_empty(thumbs));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(text(call("cache_size")), "0");
    fs::remove(thumbs);
    EXPECT_EQ(text(call("clear_cache")), "null");
    EXPECT_TRUE(fs::is_directory(thumbs));
}

TEST_F(Maintenance, DiagnosticsExportWritesExactlyThePathGiven) {
    const fs::path out = dir.path() / "new" / "folder" / "report";
    auto r = call("diagnostics_export", object({{"out", out.string()}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::Value(out.string()));
    EXPECT_GT(fs::file_size(out), 0u);
    EXPECT_FALSE(call("diagnostics_export", object({})));
}

TEST_F(Maintenance, DiagnosticsExportToAReadOnlyPlaceIsDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere; the report module's own tests cover denied paths";
    const fs::path ro = dir.path() / "ro";
    fs::create_directories(ro);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = call("diagnostics_export", object({{"out", (ro / "r.txt").string()}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("denied:")) << r.error();
}

}  // namespace
