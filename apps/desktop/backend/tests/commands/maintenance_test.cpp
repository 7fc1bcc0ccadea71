#include <unistd.h>

#include <chrono>

#include "base/fsys.h"
#include "cloud/secrets.h"
#include "fifo.h"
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

TEST_F(Maintenance, DiagnosticsExportCarriesNoPlantedSecret) {
    testsupport::write_file(data / "nas.json",
                            R"({"list":[{"id":"n1","name":"Studio","host":"nas.lan","user":"photog","enabled":true}]})");
    testsupport::write_file(data / "backup.json",
                            R"({"enabled":true,"keep":0,"targets":[{"id":"t1","name":"B","kind":"r2",)"
                            R"("account":"acct-7f3e","bucket":"shots","access_key":"AKID-PLANTED","last_ok":0}]})");
    ASSERT_TRUE(secrets::set(data, "nas:nas.lan:photog", "nas-pw-PLANTED"));
    ASSERT_TRUE(secrets::set(data, "backup:t1", "secret-key-PLANTED"));
    fs::create_directories(data / "logs");
    testsupport::write_file(data / "logs" / "app.log", "tried nas-pw-PLANTED and secret-key-PLANTED for AKID-PLANTED "
                                                       "at https://someone:pw-in-url@host/x\n");
    const fs::path out = dir.path() / "report.txt";
    ASSERT_TRUE(call("diagnostics_export", object({{"out", out.string()}})));
    const std::string report = testsupport::read_file(out);
    EXPECT_NE(report.find("tried "), std::string::npos) << "the log is part of the report";
    EXPECT_NE(report.find("Studio"), std::string::npos) << "the NAS list is part of the report";
    for (const char* planted : {"nas-pw-PLANTED", "secret-key-PLANTED", "AKID-PLANTED", "acct-7f3e", "photog",
                                "pw-in-url"}) {
        EXPECT_EQ(report.find(planted), std::string::npos) << planted;
    }
}

// A link where the report should go (a shared folder's trap aimed at a key file) is
// refused and its target kept; a regular file the user chose is replaced.
TEST_F(Maintenance, DiagnosticsExportNeverWritesThroughALink) {
    const fs::path key = dir.path() / "id_key";
    testsupport::write_file(key, "the user's key");
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    fs::create_symlink(key, shared / "report.txt");
    auto r = call("diagnostics_export", object({{"out", (shared / "report.txt").string()}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (shared / "report.txt").string() + ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(testsupport::read_file(key), "the user's key");
    EXPECT_TRUE(fs::is_symlink(shared / "report.txt"));

    const fs::path chosen = shared / "old report.txt";
    testsupport::write_file(chosen, "last week's report");
    ASSERT_TRUE(call("diagnostics_export", object({{"out", chosen.string()}})));
    EXPECT_NE(testsupport::read_file(chosen).find("Zephlin"), std::string::npos);
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(shared)) ++entries;
    EXPECT_EQ(entries, 2u) << "a temporary file stayed";
}

// A FIFO or a device chosen as the report's file is refused at once: nothing waits for a
// reader (the answer comes while the FIFO has none), and nothing is written into it.
TEST_F(Maintenance, DiagnosticsExportRefusesWhatIsNotARegularFileAtOnce) {
    testsupport::Fifo fifo(dir.path() / "report.fifo");
    ASSERT_TRUE(fifo.made);
    for (const std::string out : {fifo.path().string(), std::string("/dev/null")}) {
        auto r = call("diagnostics_export", object({{"out", out}}));
        ASSERT_FALSE(r) << out;
        EXPECT_EQ(r.error(), out + ": " + fsys::not_regular_error().text());
    }
    EXPECT_TRUE(fs::is_fifo(fifo.path()));
    EXPECT_TRUE(call("diagnostics_export", object({{"out", (dir.path() / "report.txt").string()}})));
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
