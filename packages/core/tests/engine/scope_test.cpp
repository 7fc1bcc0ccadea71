#include "engine/scope.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// A path is in scope when a scan of a recorded folder could have listed it: below the
// folder as the file system resolves both, through no hidden or ignored folder.
TEST(Scope, OnlyWhatAScanOfTheRecordedFoldersCouldList) {
    testsupport::TempDir dir;
    engine::Engine engine(engine::Folders{dir / "data", dir / "thumbs", dir / "models", dir / "models"}, "1.0",
                          [](std::string_view, const json::Value&) {});
    const fs::path shoot = dir / "shoot";
    fs::create_directories(shoot / "day 1");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(shoot, dir / "linked shoot");
    fs::create_symlink(dir / "elsewhere", shoot / "out");
    testsupport::write_file(dir / "single.jpg", "x");
    EXPECT_FALSE(engine::in_scanned(engine, (shoot / "a.jpg").string()));

    engine::remember_scanned(engine, {(dir / "linked shoot").string(), (dir / "single.jpg").string(), "relative"});
    for (const fs::path& in : {shoot / "a.jpg", shoot / "day 1" / "b.jpg", dir / "linked shoot" / "c.jpg",
                               shoot / "not yet" / "d.jpg", dir / "single.jpg", shoot / "day 1" / ".." / "e.jpg"}) {
        EXPECT_TRUE(engine::in_scanned(engine, in.string())) << in;
    }
    for (const fs::path& out : {dir / "elsewhere" / "a.jpg", shoot / "out" / "a.jpg", shoot / ".." / "a.jpg",
                                shoot / ".hidden" / "a.jpg", shoot / "@eaDir" / "a.jpg", dir / "single.jpg.xmp",
                                dir / "shoot2" / "a.jpg", fs::path("shoot/a.jpg"), fs::path("relative/a.jpg")}) {
        EXPECT_FALSE(engine::in_scanned(engine, out.string())) << out;
    }
    EXPECT_FALSE(engine::in_scanned(engine, ""));
}

}  // namespace
