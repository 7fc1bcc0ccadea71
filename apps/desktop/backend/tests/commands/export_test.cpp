// export_photos and export_cancel through the dispatcher into real folders, a small
// tmpfs for a full volume, and a NAS mirror folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "base/errors.h"
#include "commands/command_fixture.h"
#include "fakes.h"
#include "nas/nas.h"
#include "testsupport.h"

namespace {

using namespace commandtest;
using testsupport::read_file;
using testsupport::write_file;

std::string export_args(const std::vector<fs::path>& paths, const fs::path& dest, const char* with_raw = nullptr) {
    std::string list;
    for (const auto& p : paths) list += (list.empty() ? "" : ",") + quoted(p.string());
    std::string out = R"({"paths":[)" + list + R"(],"dest":)" + quoted(dest.string());
    if (with_raw) out += std::string(R"(,"withRaw":)") + with_raw;
    return out + "}";
}

std::string reply(uint64_t copied, uint64_t skipped, const fs::path& dest, bool cancelled = false,
                  const std::string& failed = "[]") {
    return R"({"copied":)" + std::to_string(copied) + R"(,"skipped":)" + std::to_string(skipped) + R"(,"dest":)" +
           quoted(dest.string()) + R"(,"remote":false,"failed":)" + failed + R"(,"cancelled":)" +
           (cancelled ? "true" : "false") + "}";
}

using ExportTest = CommandTest;

TEST_F(ExportTest, CopiesOnceAndNumbersNamesThatAreTaken) {
    const fs::path p = dir / "photos", out = dir / "picks";
    EXPECT_EQ(text("export_photos", export_args({}, out)), reply(0, 0, out));
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"export-progress", R"({"done":0,"total":0})"}}));

    write_file(p / "IMG_1.jpg", std::string(10000, '1'));
    write_file(p / "IMG_1.NEF", std::string(20000, 'n'));
    write_file(p / "IMG_2.jpg", std::string(10000, '2'));
    write_file(p / "notes.txt", std::string(10000, 't'));
    fs::create_directories(p / "folder.jpg");
    write_file(out / "IMG_2.jpg", "another photo under that name");
    const std::vector<fs::path> picks{p / "IMG_1.jpg", p / "IMG_2.jpg", p / "notes.txt", p / "folder.jpg",
                                      p / "gone.jpg"};
    listed(picks);
    listed({p / "IMG_1.NEF"});
    EXPECT_EQ(text("export_photos", export_args(picks, out)), reply(2, 3, out));
    EXPECT_TRUE(read_file(out / "IMG_1.jpg") == std::string(10000, '1'));
    EXPECT_TRUE(read_file(out / "IMG_2 (2).jpg") == std::string(10000, '2'));
    EXPECT_EQ(read_file(out / "IMG_2.jpg"), "another photo under that name");
    EXPECT_FALSE(fs::exists(out / "IMG_1.NEF"));

    // Again, with the RAW files (a photo name where the image helper reads them): only the companion is new.
    engine::ScopedRegistration<engine::ImageHelper> helper(engine::IMAGE_HELPER, std::make_unique<fakes::ImageHelper>());
    EXPECT_EQ(text("export_photos", export_args(picks, out, "true")), reply(1, 5, out));
    EXPECT_TRUE(read_file(out / "IMG_1.NEF") == std::string(20000, 'n'));
    for (const auto& e : fs::directory_iterator(out)) {
        EXPECT_EQ(e.path().filename().string().find(".zlpart"), std::string::npos) << e.path();
    }
    EXPECT_EQ(text("export_photos", R"({"paths":[],"dest":5})").rfind(
                  "error: invalid args `dest` for command `export_photos`: ", 0),
              0u);
}

TEST_F(ExportTest, AFullVolumeFailsBeforeAnyCopyNamingTheFolder) {
    testsupport::SmallTmpfs volume(1 << 20);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    const fs::path p = dir / "photos";
    write_file(p / "a.jpg", std::string(700'000, 'a'));
    write_file(p / "b.jpg", std::string(700'000, 'b'));
    listed({p / "a.jpg", p / "b.jpg"});
    auto r = call("export_photos", export_args({p / "a.jpg", p / "b.jpg"}, volume.path() / "out"));
    ASSERT_FALSE(r);
    // The folder, and the whole pages the two photos take there (171 each).
    EXPECT_TRUE(r.error().starts_with("space:" + (volume.path() / "out").string() + ": " + std::to_string(2 * 171 * 4096) + ":"))
        << r.error();
    EXPECT_TRUE(fs::is_empty(volume.path() / "out"));
}

// A volume with bytes to spare but no file entries left: the photos that found no entry
// fail with that cause, not with a lack of bytes that is not there.
TEST_F(ExportTest, AVolumeOutOfInodesSaysSoForTheFilesThatFoundNone) {
    testsupport::SmallTmpfs volume(4 << 20, 5);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    const fs::path p = dir / "photos", out = volume.path() / "out";
    std::vector<fs::path> picks;
    for (int i = 0; i < 6; ++i) {
        picks.push_back(p / ("P" + std::to_string(i) + ".jpg"));
        write_file(picks.back(), std::string(1000, static_cast<char>('a' + i)));
    }
    listed(picks);
    auto r = call("export_photos", export_args(picks, out));
    ASSERT_TRUE(r) << r.error();
    const uint64_t copied = *testsupport::member(*r, "copied").get_u64();
    const json::Array& failed = *testsupport::member(*r, "failed").get_array();
    EXPECT_GT(copied, 0u);
    ASSERT_EQ(copied + failed.size(), picks.size()) << json::to_string(*r);
    for (size_t i = 0; i < failed.size(); ++i) {
        const fs::path source = picks[copied + i];
        EXPECT_EQ(*testsupport::member(failed[i], "path").get_string(), source.string());
        EXPECT_EQ(*testsupport::member(failed[i], "error").get_string(),
                  (out / source.filename()).string() + ": " + std::string(errors::kNoInodesText));
    }
}

TEST_F(ExportTest, CancelStopsBeforeTheNextFileAndKeepsWhatWasCopied) {
    const fs::path p = dir / "photos", out = dir / "picks";
    std::vector<fs::path> picks;
    for (int i = 0; i < 20; ++i) {
        picks.push_back(p / ("IMG_" + std::to_string(i) + ".jpg"));
        write_file(picks.back(), std::string(50'000, static_cast<char>('a' + i)));
    }
    listed(picks);
    // A cancel before the export starts is cleared by its start.
    EXPECT_EQ(text("export_cancel", "{}"), "null");
    std::atomic<int> progress{0};
    on_event = [&](std::string_view name) {
        if (name == "export-progress" && ++progress == 4) EXPECT_EQ(text("export_cancel", "{}"), "null");
    };
    auto r = call("export_photos", export_args(picks, out));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->find("cancelled"), json::Value(true));
    EXPECT_EQ(*r->find("copied"), json::Value(3));
    size_t in_folder = 0;
    for (const auto& e : fs::directory_iterator(out)) {
        (void)e;
        ++in_folder;
    }
    EXPECT_EQ(in_folder, 3u);
    EXPECT_TRUE(read_file(out / "IMG_2.jpg") == std::string(50'000, 'c'));
}

// Only photos of the scanned folders are read: any other photo-named file, a link that
// leads out or a RAW companion outside fails with the reason, and nothing of it is copied.
TEST_F(ExportTest, OnlyPhotosOfTheScannedFoldersAreExported) {
    const fs::path p = dir / "photos", out = dir / "picks";
    write_file(dir / "private.jpg", std::string(10000, 's'));
    fs::create_symlink(dir / "private.jpg", p / "link.jpg");
    write_file(p / "IMG_1.jpg", std::string(10000, '1'));
    listed({p / "IMG_1.jpg"});
    const std::string refused = R"("error":"not in a scanned folder"})";
    EXPECT_EQ(text("export_photos", export_args({dir / "private.jpg", p / "link.jpg", p / "IMG_1.jpg"}, out)),
              reply(1, 0, out, false,
                    "[{\"path\":" + quoted((dir / "private.jpg").string()) + "," + refused + ",{\"path\":" +
                        quoted((p / "link.jpg").string()) + "," + refused + "]"));
    EXPECT_TRUE(read_file(out / "IMG_1.jpg") == std::string(10000, '1'));
    EXPECT_FALSE(fs::exists(out / "private.jpg"));
    EXPECT_FALSE(fs::exists(out / "link.jpg"));
}

// What a scan's folder holds that is no photo to copy (a file gone, a folder, a file of
// another kind) is counted as skipped, in the run's total; what lies outside the scanned
// folders, or is led out of them, is still refused.
TEST_F(ExportTest, WhatTheScannedFoldersHoldThatIsNoPhotoIsSkipped) {
    const fs::path p = dir / "photos", out = dir / "picks";
    write_file(p / "IMG_1.jpg", std::string(10000, '1'));
    write_file(p / "notes.txt", std::string(10000, 't'));
    fs::create_directories(p / "folder.jpg");
    write_file(dir / "private.jpg", std::string(10000, 's'));
    fs::create_symlink(dir / "private.jpg", p / "link.jpg");
    engine::remember_listed(*state.engine, {p.string()}, files::list_photos({p.string()}));
    ASSERT_TRUE(engine::in_scanned(*state.engine, (p / "IMG_1.jpg").string()));
    const std::vector<fs::path> skipped{p / "gone.jpg", p / "day 2" / "gone.jpg", p / "folder.jpg", p / "notes.txt"};
    const std::vector<fs::path> refused{dir / "private.jpg", dir / "gone.jpg", p / "link.jpg",
                                        p / ".." / "private.jpg"};
    std::vector<fs::path> picks{p / "IMG_1.jpg"};
    picks.insert(picks.end(), skipped.begin(), skipped.end());
    picks.insert(picks.end(), refused.begin(), refused.end());
    std::string failed;
    for (const fs::path& f : refused)
        failed += (failed.empty() ? "" : ",") + (R"({"path":)" + quoted(f.string()) + R"(,"error":"not in a scanned folder"})");
    EXPECT_EQ(text("export_photos", export_args(picks, out)), reply(1, skipped.size(), out, false, "[" + failed + "]"));
    EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"export-progress", R"({"done":5,"total":5})"}));
    EXPECT_TRUE(read_file(out / "IMG_1.jpg") == std::string(10000, '1'));
    size_t in_folder = 0;
    for (const auto& e : fs::directory_iterator(out)) in_folder += e.path().filename() != "IMG_1.jpg" ? 1 : 0;
    EXPECT_EQ(in_folder, 0u);
}

// A copy killed part way leaves its temporary file; the next export into that folder
// removes it, and only it: not a live process's, not a file of another form.
TEST_F(ExportTest, TheNextExportRemovesWhatAKilledOneLeft) {
    const fs::path p = dir / "photos", out = dir / "picks";
    fs::create_directories(out);
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string stale = ".IMG_9.zlpart-" + std::to_string(dead) + "-3.jpg";
    const std::string stale_bare = ".README.zlpart-" + std::to_string(dead) + "-0";
    const std::string live = ".IMG_8.zlpart-" + std::to_string(getpid()) + "-7.jpg";
    for (const std::string& name : {stale, stale_bare, live, std::string(".IMG_9.zlpart.jpg"), std::string("IMG_9.jpg")})
        write_file(out / name, "partial");
    write_file(p / "IMG_1.jpg", std::string(10000, '1'));
    listed({p / "IMG_1.jpg"});
    EXPECT_EQ(text("export_photos", export_args({p / "IMG_1.jpg"}, out)), reply(1, 0, out));
    EXPECT_FALSE(fs::exists(out / stale));
    EXPECT_FALSE(fs::exists(out / stale_bare));
    for (const char* kept : {".IMG_9.zlpart.jpg", "IMG_9.jpg"}) EXPECT_TRUE(fs::exists(out / kept)) << kept;
    EXPECT_TRUE(fs::exists(out / live));
}

TEST_F(ExportTest, TheTopOfANasMirrorIsNoDestination) {
    ASSERT_TRUE(nas::save_list((dir / "data").string(), {nas::Share{"n1", "Home NAS", "127.0.0.1:1", "", true}}));
    const fs::path mirror = dir / "data" / "nas" / "n1";
    EXPECT_EQ(text("export_photos", export_args({}, mirror)), "error: choose a folder inside a share");
}

}  // namespace
