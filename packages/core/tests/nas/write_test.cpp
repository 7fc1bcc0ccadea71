#include "nas/write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nas/smb_server.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using nas::WriteKind;
using nas::WriteOutcome;

void put(const fs::path& p, const std::string& bytes, int64_t mtime = 1'650'000'000) {
    testsupport::put_file(p, bytes, mtime, 400'000'000);
}

using testsupport::mtime_of;

struct Writer {
    nas::Session session;
    std::vector<uint64_t> progress;

    nas::SmbResult<std::vector<WriteOutcome>> run(const std::string& dest, const std::vector<fs::path>& files,
                                                  std::function<bool()> cancel = nullptr) {
        progress.clear();
        std::vector<std::string> paths;
        for (const auto& f : files) paths.push_back(f.string());
        return nas::write_files(
            session, dest, paths, [&](uint64_t n) { progress.push_back(n); }, cancel);
    }
};

Writer user_writer(testsupport::SambaServer& server) {
    auto session = nas::open_session(server.server(), server.user, server.password);
    EXPECT_TRUE(session) << session.error();
    return Writer{std::move(*session), {}};
}

// A folder of the "secure" share for one test (made by the Write itself).
struct Dest : testsupport::ShareFolder {
    Dest(const testsupport::SambaServer& server, const std::string& name)
        : testsupport::ShareFolder(server, "secure", name) {
        fs::remove_all(root);
    }
};

TEST(WriteToShare, WritesThroughMissingFoldersKeepingTimesThenSkipsAndNumbers) {
    REQUIRE_SAMBA(server);
    Dest dest(server, "w1");
    fs::create_directories(dest.root / "2024");
    fs::permissions(dest.root, fs::perms(0777));
    fs::permissions(dest.root / "2024", fs::perms(0777));
    testsupport::TempDir local;
    put(local / "a.jpg", std::string(30'000, 'a'));
    put(local / "empty.jpg", "");
    put(local / "archive.tar.gz", "tar", 1'000);

    Writer w = user_writer(server);
    auto first = w.run("/secure/w1/2024/trip/", {local / "a.jpg", local / "empty.jpg", local / "archive.tar.gz"});
    ASSERT_TRUE(first) << first.error().description;
    EXPECT_EQ(*first, (std::vector<WriteOutcome>{{WriteKind::written, "secure/w1/2024/trip/a.jpg"},
                                                 {WriteKind::written, "secure/w1/2024/trip/empty.jpg"},
                                                 {WriteKind::written, "secure/w1/2024/trip/archive.tar.gz"}}));
    EXPECT_EQ(w.progress, (std::vector<uint64_t>{1, 2, 3}));
    const fs::path trip = dest.root / "2024" / "trip";
    EXPECT_EQ(testsupport::read_file(trip / "a.jpg"), std::string(30'000, 'a'));
    EXPECT_EQ(fs::file_size(trip / "empty.jpg"), 0u);
    EXPECT_EQ(mtime_of(trip / "a.jpg"), 1'650'000'000);
    EXPECT_EQ(mtime_of(trip / "archive.tar.gz"), 1'000);
    for (const auto& e : fs::directory_iterator(trip)) EXPECT_FALSE(e.path().filename().string().ends_with(".part"));

    // The same files again: skipped, nothing written, progress still moves.
    auto again = w.run("secure/w1/2024/trip", {local / "a.jpg", local / "empty.jpg"});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (std::vector<WriteOutcome>{{WriteKind::skipped, "secure/w1/2024/trip/a.jpg"},
                                                 {WriteKind::skipped, "secure/w1/2024/trip/empty.jpg"}}));
    EXPECT_EQ(w.progress, (std::vector<uint64_t>{1, 2}));

    // A different file of the same name gets the next free number; a folder takes a name too.
    put(local / "a.jpg", std::string(30'001, 'b'));
    fs::create_directories(trip / "archive.tar (1).gz");
    put(local / "archive.tar.gz", "other", 2'000);
    auto numbered = w.run("secure/w1/2024/trip", {local / "a.jpg", local / "a.jpg", local / "archive.tar.gz"});
    ASSERT_TRUE(numbered);
    EXPECT_EQ(*numbered, (std::vector<WriteOutcome>{{WriteKind::written, "secure/w1/2024/trip/a (1).jpg"},
                                                    {WriteKind::written, "secure/w1/2024/trip/a (2).jpg"},
                                                    {WriteKind::written, "secure/w1/2024/trip/archive.tar (2).gz"}}));
    EXPECT_EQ(testsupport::read_file(trip / "a.jpg"), std::string(30'000, 'a'));
    EXPECT_EQ(testsupport::read_file(trip / "a (1).jpg"), std::string(30'001, 'b'));
}

TEST(WriteToShare, CancelEmptyListsAndFailures) {
    REQUIRE_SAMBA(server);
    Dest dest(server, "w2");
    testsupport::TempDir local;
    std::vector<fs::path> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(local / (std::to_string(i) + ".jpg"));
        put(five.back(), std::string(100 + i, 'x'));
    }
    Writer w = user_writer(server);

    // An empty list still makes the folders.
    auto none = w.run("secure/w2/made", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(fs::is_directory(dest.root / "made"));

    // Cancelled while the third file is written: three outcomes.
    int asked = 0;
    auto cancelled = w.run("secure/w2", five, [&] { return ++asked > 3; });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->size(), 3u);
    EXPECT_FALSE(fs::exists(dest.root / "3.jpg"));

    // A local file that cannot be read ends the whole Write as a lost connection would.
    auto unreadable = w.run("secure/w2", {five[0], local / "missing.jpg"});
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(nas::error_text(unreadable.error()).starts_with("net:the server cannot be reached ("))
        << nas::error_text(unreadable.error());

    // A share this session may read but not write: each file fails on its own.
    auto guest = nas::open_session(server.server(), "", "");
    ASSERT_TRUE(guest) << guest.error();
    Writer g{std::move(*guest), {}};
    auto refused = g.run("Backup", {five[0], five[1]});
    ASSERT_TRUE(refused) << refused.error().description;
    ASSERT_EQ(refused->size(), 2u);
    for (const auto& o : *refused) {
        EXPECT_EQ(o.kind, WriteKind::failed);
        EXPECT_TRUE(o.text.starts_with("denied:")) << o.text;
    }
    // A folder that cannot be made fails the Write as a whole.
    auto no_folder = g.run("Backup/new", {five[0]});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(nas::failure_class(no_folder.error()), nas::FailureClass::denied);
}

}  // namespace
