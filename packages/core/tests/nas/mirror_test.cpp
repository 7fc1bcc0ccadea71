/*
 * Runs nas::sync_share against a real Samba server: photos are written straight into the folder
 * the share serves, a guest session syncs them, and the mirror folder and recorded progress events
 * are compared with what was put there. Two further tests need no server and check which remote
 * names are refused and how a local file is matched with a remote entry. In the Samba tests
 * REQUIRE_SAMBA comes first because it can skip, and what a sync copies depends on the size and
 * time that put gives each file.
 */
#include "nas/mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "nas/smb_server.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using nas::NasProgress;

// A file of `size` bytes whose content depends on `seed`, with the given modification time.
void put(const fs::path& p, size_t size, char seed, int64_t mtime = 1'700'000'000) {
    std::string bytes(size, '\0');
    // Contents of the same size but with different seeds differ in every byte, so reading a file
    // back shows which version it is.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
    // The quarter second gives every photo a fractional time, which a comparison in whole seconds
    // has to ignore.
    testsupport::put_file(p, bytes, mtime, 250'000'000);
}

using testsupport::mtime_of;

ino_t inode_of(const fs::path& p) {
    // Zeroed first, so a path that cannot be read gives inode 0 instead of an undefined value.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// A folder of the "photos" share for one test.
struct ShareFolder : testsupport::ShareFolder {
    ShareFolder(const testsupport::SambaServer& server, const std::string& name)
        : testsupport::ShareFolder(server, "photos", name) {}
};

struct Sync {
    testsupport::SambaServer& server;
    nas::Session session;
    std::vector<NasProgress> events;

    // Clears the events first, so that afterwards they describe this run alone. The sync adds the
    // share name and folder path below mirror_root itself, so callers pass the NAS's mirror folder
    // and not the share's.
    nas::SmbResult<void> run(const std::string& nas_path, const fs::path& mirror_root,
                             nas::CancelCheck cancel = nullptr) {
        events.clear();
        return nas::sync_share(
            session, nas_path, mirror_root.string(), [&](const NasProgress& p) { events.push_back(p); }, cancel);
    }
};

// Empty user and password ask for a guest session. The session moves into the returned Sync and
// lives as long as it does.
Sync guest_sync(testsupport::SambaServer& server) {
    auto session = nas::open_session(server.server(), "", "");
    EXPECT_TRUE(session) << session.error();
    return Sync{server, std::move(*session), {}};
}

TEST(MirrorSync, CopiesChangedPhotosKeepsTimesAndPrunesWhatLeft) {
    REQUIRE_SAMBA(server);
    ShareFolder share(server, "full");
    put(share.root / "2024/trip/a.jpg", 20'000, 'a', 1'600'000'000);
    put(share.root / "2024/b.JPG", 9'000, 'b');
    put(share.root / "2024/small.jpg", 8'191, 's');  // one byte short of a photo
    put(share.root / "2024/notes.txt", 9'000, 'n');
    put(share.root / "2024/.hidden.jpg", 9'000, 'h');
    put(share.root / "outside.png", 9'000, 'o');
    testsupport::TempDir data;
    const fs::path root = nas::mirror_folder(data.path().string(), "n1");
    const fs::path local = root / "photos" / "full";
    put(local / "2024/small.jpg", 9'000, 'x');  // a photo at the place of the too-small file

    Sync sync = guest_sync(server);
    // Slashes around the path are accepted here; the later runs pass the same folder without them
    // and must reach the same mirror folder.
    ASSERT_TRUE(sync.run("/" + share.nas_path + "/2024/", root)) << "first sync";
    EXPECT_EQ(testsupport::read_file(local / "2024/trip/a.jpg"),
              testsupport::read_file(share.root / "2024/trip/a.jpg"));
    EXPECT_EQ(mtime_of(local / "2024/trip/a.jpg"), 1'600'000'000);
    EXPECT_EQ(testsupport::read_file(local / "2024/b.JPG"), testsupport::read_file(share.root / "2024/b.JPG"));
    // small.jpg was in the mirror beforehand, so its absence shows pruning and not just a skipped
    // copy. outside.png is a photo on the share, but lies above the synced folder 2024.
    for (const char* absent : {"2024/small.jpg", "2024/notes.txt", "2024/.hidden.jpg", "outside.png"})
        EXPECT_FALSE(fs::exists(local / absent)) << absent;
    ASSERT_GE(sync.events.size(), 2u);
    // The first event gives the totals before a byte is counted: a.jpg and b.JPG, 20,000 + 9,000 =
    // 29,000 bytes.
    EXPECT_EQ(sync.events.front(), (NasProgress{"photos", 0, 2, 0, 29'000}));
    EXPECT_EQ(sync.events.back(), (NasProgress{"photos", 2, 2, 29'000, 29'000}));
    EXPECT_TRUE(fs::is_empty(local / "2024/trip") || !fs::exists(local / "2024/trip/.a.jpg.part"));

    // Nothing changed: one event and no copy. A change within the same second with the
    // same size is not seen either.
    ino_t before = inode_of(local / "2024/b.JPG");
    put(share.root / "2024/b.JPG", 9'000, 'c');
    ASSERT_TRUE(sync.run(share.nas_path + "/2024", root));
    EXPECT_EQ(sync.events, (std::vector<NasProgress>{{"photos", 0, 0, 0, 0}}));
    // A new copy put in the old one's place would have another inode.
    EXPECT_EQ(inode_of(local / "2024/b.JPG"), before);

    // A photo deleted on the share leaves the mirror; its sidecar and other files stay,
    // stale partial files go.
    fs::remove(share.root / "2024/b.JPG");
    testsupport::write_file(local / "2024/b.xmp", "<x/>");
    testsupport::write_file(local / "2024/trip/.a.jpg.part", "left over");
    ASSERT_TRUE(sync.run(share.nas_path + "/2024", root));
    EXPECT_FALSE(fs::exists(local / "2024/b.JPG"));
    EXPECT_TRUE(fs::exists(local / "2024/b.xmp"));
    EXPECT_FALSE(fs::exists(local / "2024/trip/.a.jpg.part"));
    EXPECT_TRUE(fs::exists(local / "2024/trip/a.jpg"));
    // Sidecars count too: "<x/>" is the 4 bytes added to the photo's 20,000.
    EXPECT_EQ(nas::mirror_size(data.path().string(), "n1"), 20'000u + 4u);  // a.jpg and b.xmp
}

TEST(MirrorSync, RefusedFoldersAreSkippedOrFailTheSync) {
    REQUIRE_SAMBA(server);
    ShareFolder share(server, "refused");
    put(share.root / "open/a.jpg", 9'000, 'a');
    put(share.root / "locked/l.jpg", 9'000, 'l');
    testsupport::TempDir mirror;
    const fs::path local = mirror.path() / "photos" / "refused";
    put(local / "locked/kept.jpg", 9'000, 'k');  // mirrored when the folder was still open

    fs::permissions(share.root / "locked", fs::perms(0700));  // root only; the guest is nobody
    Sync sync = guest_sync(server);
    // A refused subfolder does not fail a sync of its parent. Its mirrored photos must survive as
    // well: a folder that could not be listed is not an empty one, and pruning it would delete
    // good copies.
    ASSERT_TRUE(sync.run(share.nas_path, mirror.path()));
    EXPECT_TRUE(fs::exists(local / "open/a.jpg"));
    EXPECT_TRUE(fs::exists(local / "locked/kept.jpg"));

    // Naming the refused folder itself leaves nothing to sync, so here the refusal becomes the
    // result.
    auto refused = sync.run(share.nas_path + "/locked", mirror.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(nas::failure_class(refused.error()), nas::FailureClass::denied);
    EXPECT_TRUE(fs::exists(local / "locked/kept.jpg"));
    fs::permissions(share.root / "locked", fs::perms(0777));

    auto missing = sync.run("nosuchshare/x", mirror.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(nas::error_text(missing.error()), "no such share or folder on that server");
}

TEST(MirrorSync, CancelDuringALargeFileRemovesItsPartialFile) {
    REQUIRE_SAMBA(server);
    ShareFolder share(server, "cancel");
    put(share.root / "1.jpg", 9'000, '1');
    put(share.root / "2.jpg", 9'000, '2');
    // Three MiB and 5 bytes, 3,145,733 in all, so that cancel is asked while the partial file
    // exists.
    put(share.root / "3.jpg", 3 * 1'048'576 + 5, '3');
    testsupport::TempDir mirror;
    const fs::path local = mirror.path() / "photos" / "cancel";
    bool saw_partial = false;
    Sync sync = guest_sync(server);
    // Once the partial file has been seen the answer stays true, even after the sync has removed
    // that file.
    auto r = sync.run(share.nas_path, mirror.path(), [&] {
        saw_partial = saw_partial || fs::exists(local / ".3.jpg.part");
        return saw_partial;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(nas::error_text(r.error()), "cancelled");
    EXPECT_TRUE(saw_partial);
    EXPECT_FALSE(fs::exists(local / ".3.jpg.part"));
    EXPECT_FALSE(fs::exists(local / "3.jpg"));
    // Photos finished before the cancel stay in the mirror; only the unfinished one is dropped.
    EXPECT_EQ(testsupport::read_file(local / "1.jpg"), testsupport::read_file(share.root / "1.jpg"));
    EXPECT_EQ(testsupport::read_file(local / "2.jpg"), testsupport::read_file(share.root / "2.jpg"));
}

TEST(MirrorSync, NamesThatWouldLeaveTheMirrorAreRefused) {
    // The explicit length 7 keeps the zero byte inside the last name; without it the view would
    // end there and hold just "a".
    const std::vector<std::string_view> bad_names = {
        "", ".", "..", "../x.jpg", "a/../../x.jpg", "a\\x.jpg", std::string_view("a\0b.jpg", 7)};
    for (std::string_view bad : bad_names) EXPECT_FALSE(nas::safe_remote_name(bad)) << bad;
    for (std::string_view good : {"a.jpg", "..a.jpg", "IMG 1 (2).JPG", "照片.jpg"})
        EXPECT_TRUE(nas::safe_remote_name(good));
}

TEST(MirrorSync, SameMtimeComparesSizeAndWholeSeconds) {
    testsupport::TempDir dir;
    put(dir / "a.jpg", 9'000, 'a', 1'700'000'000);
    struct Case {
        uint64_t size;
        timespec mtime;
        bool same;
    };
    // The file's time ends in .25 s. The first case is 0.749 s away within the same second and
    // matches; the second is 0.75 s away in the next second and does not.
    std::vector<Case> cases = {
        {9'000, {1'700'000'000, 999'000'000}, true},
        {9'000, {1'700'000'001, 0}, false},
        {9'001, {1'700'000'000, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nas::same_mtime((dir / "a.jpg").string(), {"a.jpg", c.mtime, c.size}), c.same) << c.size;
    // A missing file matches nothing, not even an entry with size 0 and time 0.
    EXPECT_FALSE(nas::same_mtime((dir / "missing.jpg").string(), {"missing.jpg", {0, 0}, 0}));
    EXPECT_EQ(nas::mirror_size(dir.path().string(), "none"), 0u);
}

}  // namespace
