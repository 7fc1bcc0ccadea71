#include "engine/scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/engine.h"
#include "fakes.h"
#include "library/files.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

class ScopeTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    engine::Engine engine{engine::Folders{dir / "data", dir / "thumbs", dir / "models", dir / "models"}, "1.0",
                          [](std::string_view, const json::Value&) {}};
    engine::ScopedRegistration<engine::ImageHelper> helper{engine::IMAGE_HELPER,
                                                           std::make_unique<fakes::ImageHelper>()};
    // A file big enough to be listed as a photo, with its folders.
    void put(const fs::path& file, std::string_view bytes = std::string(9000, 'p')) {
        fs::create_directories(file.parent_path());
        testsupport::write_file(file, bytes);
    }
};

// In scope is exactly what a listing named, by the name it gave, and only once the
// listing has run: not a file beside it that the walk passed over or that came later.
TEST_F(ScopeTest, OnlyTheFilesAListingNamed) {
    const fs::path shoot = dir / "shoot";
    for (const fs::path& f : {shoot / "a.jpg", shoot / "day 1" / "b.jpg", shoot / "day 1" / "b.nef",
                              shoot / ".hidden" / "h.jpg", dir / "elsewhere" / "e.jpg", dir / "single.jpg"}) {
        put(f);
    }
    fs::create_symlink(shoot, dir / "linked shoot");
    fs::create_symlink(dir / "elsewhere", shoot / "out");
    put(shoot / "small.jpg", "too small to be a photo");
    fs::create_symlink(dir / "single.jpg", shoot / "link.jpg");
    fs::create_symlink(dir / "single.jpg", dir / "single link.jpg");
    const fs::path linked = dir / "linked shoot";

    const std::vector<std::string> folders{linked.string(), (dir / "single link.jpg").string()};
    const files::PhotoListing listing = files::list_photos(folders);
    EXPECT_FALSE(engine::in_scanned(engine, (linked / "a.jpg").string())) << "nothing before the listing has run";
    engine::remember_listed(engine, folders, listing);
    put(shoot / "later.jpg");

    const std::vector<std::pair<fs::path, fs::path>> in{
        {linked / "a.jpg", shoot / "a.jpg"},
        {linked / "day 1" / "b.jpg", shoot / "day 1" / "b.jpg"},
        {linked / "day 1" / "b.nef", shoot / "day 1" / "b.nef"},  // a RAW companion
        {dir / "single link.jpg", dir / "single.jpg"},
    };
    for (const auto& [path, where] : in) {
        EXPECT_EQ(engine::scanned_file(engine, path.string()), fs::canonical(where).string()) << path;
    }
    for (const fs::path& out : {shoot / "a.jpg", linked / "small.jpg", linked / ".hidden" / "h.jpg",
                                linked / "out" / "e.jpg", linked / "link.jpg", linked / "later.jpg",
                                linked / "day 1" / ".." / "a.jpg", linked / "day 1" / "b.xmp", dir / "single.jpg",
                                fs::path("linked shoot/a.jpg")}) {
        EXPECT_FALSE(engine::in_scanned(engine, out.string())) << out;
    }
    EXPECT_FALSE(engine::in_scanned(engine, ""));
}

// A listed file is reached where it lay: a folder on the way that became a link since
// leads nowhere, even back into the scanned folders; one that is gone is made again
// only when asked.
TEST_F(ScopeTest, AListedFileIsReachedThroughNoLinkThatCameSince) {
    const fs::path shoot = dir / "shoot";
    put(shoot / "day" / "a.jpg");
    engine::remember_listed(engine, {shoot.string()}, files::list_photos({shoot.string()}));
    const std::string listed = (shoot / "day" / "a.jpg").string();

    auto place = engine::open_scanned(engine, listed);
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(place->name, "a.jpg");
    EXPECT_EQ(place->path(), fs::canonical(listed).string());

    fs::rename(shoot / "day", shoot / "moved");
    fs::create_symlink(shoot / "moved", shoot / "day");
    auto through_link = engine::open_scanned(engine, listed);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), errors::IoError::os(ELOOP).text());
    // A place opened before keeps to the folder it opened, wherever that went.
    EXPECT_TRUE(fsys::stat(*place));
    fs::remove(shoot / "day");

    auto gone = engine::open_scanned(engine, listed);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), errors::IoError::os(ENOENT).text());
    auto made = engine::open_scanned(engine, listed, true);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(shoot / "day"));
    EXPECT_EQ(engine::open_scanned(engine, (shoot / "b.jpg").string()).error(), engine::kNotScanned);
}

// A path no listing named but below a folder one was given, with nothing there a listing
// could have named, is passed over; a photo file the listing did not name, a link, and
// anything outside the folders (or led out of them) are not.
TEST_F(ScopeTest, WhatLiesInAScannedFolderWithNoPhotoThereIsPassedOver) {
    const fs::path shoot = dir / "shoot";
    put(shoot / "a.jpg");
    put(shoot / "notes.txt");
    put(dir / "elsewhere" / "e.jpg");
    put(dir / "elsewhere" / "e.txt");
    fs::create_directories(shoot / "folder.jpg");
    fs::create_symlink(dir / "elsewhere" / "e.txt", shoot / "link.txt");
    fs::create_symlink(dir / "elsewhere", shoot / "out");
    fs::create_symlink(shoot, dir / "linked shoot");
    const fs::path linked = dir / "linked shoot";
    EXPECT_FALSE(engine::passed_over(engine, (linked / "gone.jpg").string())) << "nothing before the listing has run";
    engine::remember_listed(engine, {linked.string() + "/"}, files::list_photos({linked.string()}));
    put(shoot / "later.jpg");
    ::mkfifo((shoot / "pipe.jpg").c_str(), 0600);

    const std::vector<std::pair<fs::path, bool>> cases{
        {linked / "gone.jpg", true},
        {linked / "no folder" / "gone.jpg", true},
        {linked / "a.jpg" / "x.jpg", true},  // a file on the way
        {linked / "folder.jpg", true},
        {linked / "notes.txt", true},
        {linked / "pipe.jpg", true},
        {linked / "a.jpg", false},  // listed: in scope, not passed over
        {linked / "later.jpg", false},
        {linked / "link.txt", false},
        {linked / "out" / "e.txt", false},
        {linked / "out" / "gone.jpg", false},
        {linked / ".." / "elsewhere" / "gone.jpg", false},
        {shoot / "gone.jpg", false},  // the folder by another name than the listing's
        {dir / "elsewhere" / "gone.jpg", false},
        {dir / "elsewhere" / "e.txt", false},
        {fs::path("linked shoot/gone.jpg"), false},
        {linked, false},
    };
    for (const auto& [path, passed] : cases) EXPECT_EQ(engine::passed_over(engine, path.string()), passed) << path;
    EXPECT_FALSE(engine::passed_over(engine, ""));
}

}  // namespace
