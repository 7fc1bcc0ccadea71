/*
 * Calls small page commands through the fixture and compares their answers: machine facts, the
 * sample photos, the folders behind dropped paths, folders that cannot be listed, and the reasons
 * for a decision. The sample tests hold the files under data/samples against what samples::files()
 * gives. Folder errors are injected through seams, and the decision test fills state.decide
 * directly, under its lock, then asks the command about it.
 */
#include <sys/stat.h>

#include "analyze/decide.h"
#include "base/seams.h"
#include "commands/samples.h"
#include "engine/engine.h"
#include "settings_fixture.h"

namespace {

using settingstest::object;
namespace fs = std::filesystem;
using Page = settingstest::Commands;

TEST_F(Page, MachineInfoRoundsMemoryToTheNearestGiB) {
    auto info = call("machine_info");
    ASSERT_TRUE(info);
    // The expected text is built from the same machine_info(), so it holds on whatever machine
    // runs the test; the rounding is checked below with fixed numbers.
    const engine::MachineInfo m = engine::machine_info();
    EXPECT_EQ(text(info), R"({"memory_gb":)" + std::to_string(m.memory_gb) + R"(,"cores":)" + std::to_string(m.cores) +
                              R"(,"accelerator":"cpu"})");
    EXPECT_GE(m.cores, 1u);
    constexpr uint64_t GiB = uint64_t{1} << 30;
    EXPECT_EQ(engine::memory_gb_from_bytes(16 * GiB), 16u);
    // 300 MiB short of 16 GiB is 16,084 MiB, about 15.71 GiB, which rounds up to 16; cutting off
    // the fraction would give 15.
    EXPECT_EQ(engine::memory_gb_from_bytes(16 * GiB - 300 * (GiB >> 10)), 16u);  // what Linux reports of 16 GiB
    EXPECT_EQ(engine::memory_gb_from_bytes(GiB / 2 - 1), 0u);
}

TEST_F(Page, TheSamplesAreTenJpegsWithExifAndABurst) {
    auto files = samples::files();
    ASSERT_EQ(files.size(), 10u);
    // The order matters too: the folder test below takes sample-01.jpg as files()[0] and
    // sample-03.jpg as files()[4].
    const char* names[] = {"sample-01.jpg", "sample-01b.jpg", "sample-01c.jpg", "sample-02.jpg", "sample-03.jpg",
                           "sample-05.jpg", "sample-06.jpg",  "sample-07.jpg",  "sample-07b.jpg", "sample-07c.jpg"};
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].name, names[i]);
        const auto& b = files[i].bytes;
        ASSERT_GT(b.size(), 8000u) << names[i];
        // The JPEG start marker FF D8 is followed at once by an APP1 segment, FF E1. Bytes 4 and 5
        // are that segment's length, so its identifier begins at byte 6.
        EXPECT_EQ(b[0], 0xFF);
        EXPECT_EQ(b[1], 0xD8);
        EXPECT_EQ(b[2], 0xFF);
        EXPECT_EQ(b[3], 0xE1);  // EXIF first
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&b[6]), 4), "Exif");
    }
}

TEST_F(Page, SamplesFolderWritesOnlyWhatIsMissingOrOfAnotherSize) {
    auto first = call("samples_folder");
    ASSERT_TRUE(first) << first.error();
    const fs::path folder = data / "samples";
    EXPECT_EQ(*first, json::Value(folder.string()));
    for (const auto& f : samples::files()) EXPECT_EQ(fs::file_size(folder / f.name), f.bytes.size());

    // Four states for the second call: a foreign file, an untouched sample, a missing one and one
    // cut to 100 bytes. The untouched one's write time is noted because a rewrite with the same
    // bytes would not show in its size.
    testsupport::write_file(folder / "mine.txt", "the user's own");
    const auto before = fs::last_write_time(folder / "sample-02.jpg");
    fs::remove(folder / "sample-01.jpg");
    fs::resize_file(folder / "sample-03.jpg", 100);
    ASSERT_TRUE(call("samples_folder"));
    EXPECT_EQ(fs::file_size(folder / "sample-01.jpg"), samples::files()[0].bytes.size());
    EXPECT_EQ(fs::file_size(folder / "sample-03.jpg"), samples::files()[4].bytes.size());
    EXPECT_EQ(fs::last_write_time(folder / "sample-02.jpg"), before);
    EXPECT_TRUE(fs::exists(folder / "mine.txt"));

    // A file where the folder should be: the system's own words.
    fs::remove_all(folder);
    testsupport::write_file(folder, "in the way");
    auto blocked = call("samples_folder");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
}

TEST_F(Page, DroppedFoldersKeepsFirstAppearanceWithoutTrailingSlashes) {
    const fs::path shoot = dir.path() / "shoot";
    fs::create_directories(shoot);
    fs::create_directories(dir.path() / "other");
    testsupport::write_file(shoot / "a.JPG", "x");
    testsupport::write_file(shoot / "notes.txt", "x");
    testsupport::write_file(dir.path() / "other" / "b.webp", "x");
    const std::string s = shoot.string();
    // The folder with its slash comes first and is answered without it; its photo, its text file
    // and the bare folder add no second entry. The photo in other stands for its folder. The
    // missing path and the root yield nothing.
    auto r = call("dropped_folders",
                  object({{"paths", json::Value(json::Array{json::Value(s + "/"), json::Value(s + "/a.JPG"),
                                                            json::Value(s + "/notes.txt"), json::Value(s),
                                                            json::Value((dir.path() / "other" / "b.webp").string()),
                                                            json::Value("/no/such/place"), json::Value("/")})}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(text(r), "[\"" + s + "\",\"" + (dir.path() / "other").string() + "\"]");
    EXPECT_EQ(text(call("dropped_folders", object({{"paths", json::Value(json::Array{})}}))), "[]");
    EXPECT_EQ(text(call("dropped_folders", object({}))),
              "error: invalid args `paths` for command `dropped_folders`: command dropped_folders missing required "
              "key paths");
}

// The home asks of its projects' folders which cannot be read: those, each with why; a
// folder that is not there is none of them.
TEST_F(Page, UnlistedFoldersAreThoseThereThatCannotBeRead) {
    for (const char* f : {"closed", "failing", "fine"}) fs::create_directories(dir.path() / f);
    const std::string closed = (dir.path() / "closed").string(), failing = (dir.path() / "failing").string();
    // Injected errors give the same errno whoever runs the tests, whereas a folder closed by its
    // mode could still be read by root.
    seams::ScopedFault denied(seams::FsOp::list, EACCES, closed);
    seams::ScopedFault broken(seams::FsOp::list, EIO, failing);
    auto r = call("unlisted_folders", object({{"paths", json::Value(json::Array{json::Value(closed), json::Value(failing),
                                                                                 json::Value((dir.path() / "fine").string()),
                                                                                 json::Value("/no/such/place")})}}));
    // EACCES becomes denied and EIO becomes io, in the order asked; the readable folder and the
    // missing one are left out.
    EXPECT_EQ(text(r), R"([{"path":")" + closed + R"(","reason":"denied"},{"path":")" + failing + R"(","reason":"io"}])");
}

}  // namespace

namespace {

TEST_F(Page, DecideReasonsAnswersOnlyForTheLastDecidedProject) {
    EXPECT_EQ(text(call("decide_reasons", settingstest::object({{"key", "A"}, {"path", "/a.jpg"}}))), "null");
    {
        // Held only inside this block: a command that takes the same lock would wait for ever if
        // the calls below were made under it.
        std::lock_guard lock(state.decide->lock);
        state.decide->key = "A";
        decide::Decision d;
        d.reasons = {decide::Reason{"reason.blur", {decide::Param{"pct", int64_t{40}}}},
                     decide::Reason{"reason.keepSolo", {}}};
        state.decide->decisions["/a.jpg"] = d;
        // Decided but without reasons, which is answered as an empty list. A null means there is
        // no decision to tell about, be it for another key or an unknown path.
        state.decide->decisions["/empty.jpg"] = decide::Decision{};
    }
    using settingstest::object;
    EXPECT_EQ(text(call("decide_reasons", object({{"key", "A"}, {"path", "/a.jpg"}}))),
              R"([{"k":"reason.blur","p":{"pct":40}},{"k":"reason.keepSolo"}])");
    EXPECT_EQ(text(call("decide_reasons", object({{"key", "A"}, {"path", "/empty.jpg"}}))), "[]");
    EXPECT_EQ(text(call("decide_reasons", object({{"key", "B"}, {"path", "/a.jpg"}}))), "null");
    EXPECT_EQ(text(call("decide_reasons", object({{"key", "A"}, {"path", "/b.jpg"}}))), "null");
    EXPECT_FALSE(call("decide_reasons", object({{"key", "A"}})));
}

}  // namespace
