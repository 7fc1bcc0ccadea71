/*
 * Exercises the trash code against real temporary directories, from pure string helpers up to
 * whole moves. Two destinations are covered: a dated recycle folder on the file's own volume,
 * whose root and day the caller passes in, and the user's trash, which is found through
 * XDG_DATA_HOME or at the top of another volume. Moves are judged by reading the file at the path
 * the call returned, so a wrong path and a replaced file both show up. The user-trash tests share
 * a fixture that points XDG_DATA_HOME into a temporary root, and the last one reaches the same
 * code through the engine's registration slot.
 */
#include "shell/trash.h"

#include "base/seams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

// The number goes before the last dot, so "photo.tar.gz" splits into "photo.tar" and ".gz". A dot
// that opens the name starts no extension, hence ".hidden (1)", and ".." is numbered at its end as
// well. A trailing dot counts as an empty extension: "a." becomes "a (1).".
TEST(TrashNames, NumberedNamesKeepTheLastExtension) {
    struct Case {
        std::string_view name;
        uint64_t n;
        std::string_view expected;
    };
    for (const Case& c : std::vector<Case>{{"IMG_0001.JPG", 1, "IMG_0001 (1).JPG"},
                                           {"IMG_0001.JPG", 2, "IMG_0001 (2).JPG"},
                                           {"photo.tar.gz", 1, "photo.tar (1).gz"},
                                           {".hidden", 1, ".hidden (1)"},
                                           {"README", 12, "README (12)"},
                                           {"..", 1, ".. (1)"},
                                           {"a.", 1, "a (1)."}}) {
        EXPECT_EQ(trash::numbered_name(c.name, c.n), c.expected) << c.name;
    }
}

TEST(TrashVolumes, LongestMountPointHoldsThePath) {
    // The table holds the awkward cases: a space written as the octal escape \040, optional fields
    // present or absent before the "-", two mounts on /mnt/a/b, and a line too short to parse,
    // which must be skipped.
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:50 / /mnt/a rw,relatime shared:20 - tmpfs tmpfs rw\n"
        "41 22 0:51 /share /mnt/Photo\\040Share rw,relatime - cifs //nas/share rw,vers=3.0\n"
        "42 40 0:52 / /mnt/a/b rw - nfs4 nas:/x rw\n"
        "43 40 0:53 / /mnt/a/b rw - smbfs //nas/y rw\n"
        "short line\n";
    struct Case {
        std::string_view path;
        std::string_view mount_point;
        std::string_view type;
    };
    // Prefixes count by whole path components: /mnt/ab/x.jpg is not under /mnt/a and falls back to
    // "/". Where two mounts share a mount point, the later line wins, as it covers the earlier
    // one, so /mnt/a/b is smbfs and not nfs4.
    for (const Case& c : std::vector<Case>{{"/home/u/x.jpg", "/", "ext4"},
                                           {"/mnt/ab/x.jpg", "/", "ext4"},
                                           {"/mnt/a/x.jpg", "/mnt/a", "tmpfs"},
                                           {"/mnt/a", "/mnt/a", "tmpfs"},
                                           {"/mnt/Photo Share/2025/x.jpg", "/mnt/Photo Share", "cifs"},
                                           {"/mnt/a/b/c/x.jpg", "/mnt/a/b", "smbfs"}}) {
        auto volume = trash::volume_in(mountinfo, c.path);
        ASSERT_TRUE(volume) << c.path;
        EXPECT_EQ(volume->mount_point, c.mount_point) << c.path;
        EXPECT_EQ(volume->type, c.type) << c.path;
    }
    // A relative path belongs to no volume, even though "/" is in the table.
    EXPECT_FALSE(trash::volume_in(mountinfo, "relative/x.jpg"));

    for (std::string_view type : {"nfs", "cifs", "smbfs", "afpfs", "webdav", "nfs4", "smb3", "fuse.sshfs"}) {
        EXPECT_TRUE(trash::is_network_type(type)) << type;
    }
    // Matching is exact and case-sensitive: neither "SMBFS", nor "fuse" alone, nor a longer name
    // such as "fuse.sshfsx" counts as a network type.
    for (std::string_view type : {"SMBFS", "Cifs", "apfs", "ext4", "tmpfs", "fuse.sshfsx", "fuse", ""}) {
        EXPECT_FALSE(trash::is_network_type(type)) << type;
    }
}

TEST(TrashRecycle, SameNamesOfOneDayGetNumbersAndNothingIsReplaced) {
    TempDir volume;
    std::vector<std::string> bodies = {"first", "second", "third"};
    std::vector<std::string> landed;
    // Each source sits in its own folder, so the names collide only once they reach the shared day
    // folder.
    for (size_t i = 0; i < bodies.size(); ++i) {
        fs::path folder = volume / ("card" + std::to_string(i));
        fs::create_directories(folder);
        write_file(folder / "IMG_0001.JPG", bodies[i]);
        auto recycled = trash::recycle((folder / "IMG_0001.JPG").string(), volume.path().string(), "2025-03-03");
        ASSERT_TRUE(recycled) << recycled.error();
        EXPECT_EQ(recycled->bin, (volume / ".Zephlin Recycle Bin").string());
        EXPECT_FALSE(fs::exists(folder / "IMG_0001.JPG"));
        landed.push_back(recycled->at);
    }
    fs::path day = volume / ".Zephlin Recycle Bin" / "2025-03-03";
    EXPECT_EQ(landed, (std::vector<std::string>{(day / "IMG_0001.JPG").string(), (day / "IMG_0001 (1).JPG").string(),
                                                (day / "IMG_0001 (2).JPG").string()}));
    // The paths alone would not reveal a replaced file; the contents show that each body is still
    // where its own call said it landed.
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(read_file(landed[i]), bodies[i]);
}

TEST(TrashRecycle, WithoutRenameFlagsTheNameIsClaimedFirst) {
    TempDir volume;
    fs::path day = volume / ".Zephlin Recycle Bin" / "2025-03-03";
    fs::create_directories(day);
    // With the plain name taken, the fallback has to move on to "(1)". A bare POSIX rename would
    // silently replace this file.
    write_file(day / "IMG_0002.JPG", "there before");
    write_file(volume / "IMG_0002.JPG", "moved");
    // The file system refuses the no-replace rename, as network mounts do.
    seams::ScopedFault no_flags(seams::FsOp::rename, EINVAL, "IMG_0002", 0, 1);
    auto recycled = trash::recycle((volume / "IMG_0002.JPG").string(), volume.path().string(), "2025-03-03");
    ASSERT_TRUE(recycled) << recycled.error();
    // Proves that the injected failure was really met; otherwise the test could pass without
    // touching the fallback.
    EXPECT_EQ(no_flags.hits(), 1);
    EXPECT_EQ(recycled->at, (day / "IMG_0002 (1).JPG").string());
    EXPECT_EQ(read_file(day / "IMG_0002 (1).JPG"), "moved");
    EXPECT_EQ(read_file(day / "IMG_0002.JPG"), "there before");
    EXPECT_FALSE(fs::exists(volume / "IMG_0002.JPG"));
}

TEST(TrashRecycle, AFolderThatCannotBeMadeLeavesTheFileInPlace) {
    TempDir volume;
    // A regular file at the bin's path makes creating the day folder below it fail with ENOTDIR,
    // which is 20 on Linux, before the photo is touched.
    write_file(volume / ".Zephlin Recycle Bin", "a file where the folder should be");
    write_file(volume / "x.jpg", "photo");
    auto recycled = trash::recycle((volume / "x.jpg").string(), volume.path().string(), "2025-03-03");
    ASSERT_FALSE(recycled);
    EXPECT_EQ(recycled.error(), "Not a directory (os error 20)");
    EXPECT_EQ(read_file(volume / "x.jpg"), "photo");
}

// Redirects the home trash into a temporary root. Members initialise in declaration order, so root
// must stay first: the other two build their paths from it.
class UserTrash : public ::testing::Test {
protected:
    TempDir root;
    ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").string()};
    fs::path trash_dir = root / "data" / "Trash";
};

TEST_F(UserTrash, HomeVolumeFilesGoToTheHomeTrashWithTheirRecords) {
    fs::create_directories(root / "shoot one");
    fs::create_directories(root / "other");
    write_file(root / "shoot one" / "a%b.jpg", "one");
    write_file(root / "other" / "a%b.jpg", "two");

    auto first = trash::to_user_trash((root / "shoot one" / "a%b.jpg").string());
    ASSERT_TRUE(first) << first.error();
    auto second = trash::to_user_trash((root / "other" / "a%b.jpg").string());
    ASSERT_TRUE(second) << second.error();

    EXPECT_EQ(first->at, (trash_dir / "files" / "a%b.jpg").string());
    EXPECT_EQ(second->at, (trash_dir / "files" / "a%b (1).jpg").string());
    EXPECT_EQ(read_file(*first->at), "one");
    EXPECT_EQ(read_file(*second->at), "two");
    EXPECT_FALSE(fs::exists(root / "shoot one" / "a%b.jpg"));

    std::string info = read_file(trash_dir / "info" / "a%b.jpg.trashinfo");
    // The record percent-encodes the path but keeps its slashes: the space becomes %20 and the
    // literal "%" becomes %25. The root itself is added as it is, so it must hold no characters
    // that need encoding.
    std::string encoded_folder = root.path().string() + "/shoot%20one/a%25b.jpg";
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + encoded_folder + "\nDeletionDate=")) << info;
    // The deletion time depends on the clock, so only its width is checked: any date in this form
    // has the sample's 19 characters, and extra text after it would change the size.
    EXPECT_EQ(info.size(),
              std::string("[Trash Info]\nPath=\nDeletionDate=2025-03-03T14:25:01\n").size() + encoded_folder.size());
    // The record takes the numbered name, so it stays paired with the file in "files".
    EXPECT_TRUE(fs::exists(trash_dir / "info" / "a%b (1).jpg.trashinfo"));
    // Only the owner may enter the folder (0700). The mask leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::status(trash_dir / "files").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Moves that run at the same time never choose the same free name, in either place.
TEST_F(UserTrash, ConcurrentMovesOfOneNameKeepEveryFile) {
    constexpr int kFiles = 8;
    for (bool to_recycle : {false, true}) {
        // Sized before the threads start, so each thread writes only its own elements and no lock
        // is needed.
        std::vector<std::string> bodies(kFiles), landed(kFiles), errors(kFiles);
        for (int i = 0; i < kFiles; ++i) {
            fs::path folder = root / ((to_recycle ? "r" : "t") + std::to_string(i));
            fs::create_directories(folder);
            bodies[i] = "body " + std::to_string(i);
            write_file(folder / "same.jpg", bodies[i]);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kFiles; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run. Errors are stored and checked after the join, since a fatal assertion
            // in here would leave only the lambda.
            threads.emplace_back([&, i] {
                std::string path = (root / ((to_recycle ? "r" : "t") + std::to_string(i)) / "same.jpg").string();
                if (to_recycle) {
                    // The volume folder does not exist yet, so the racing calls also have to cope
                    // with creating the same directories at once.
                    auto r = trash::recycle(path, (root / "volume").string(), "2025-03-03");
                    r ? void(landed[i] = r->at) : void(errors[i] = r.error());
                } else {
                    auto r = trash::to_user_trash(path);
                    r ? void(landed[i] = *r->at) : void(errors[i] = r.error());
                }
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_EQ(errors[i], "");
            EXPECT_EQ(read_file(landed[i]), bodies[i]) << landed[i];
        }
        // std::unique finds only neighbouring duplicates, so the paths are sorted first. An
        // unchanged end means that no two moves reported the same path.
        std::sort(landed.begin(), landed.end());
        EXPECT_EQ(std::unique(landed.begin(), landed.end()), landed.end());
    }
    // Only the round through the user's trash writes records, so one per file is expected, not
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(trash_dir / "info"), fs::directory_iterator{}), kFiles);
}

TEST_F(UserTrash, AMissingFileFailsAndLeavesNoRecord) {
    auto trashed = trash::to_user_trash((root / "gone.jpg").string());
    ASSERT_FALSE(trashed);
    EXPECT_EQ(trashed.error(), "No such file or directory (os error 2)");
    // Either outcome is fine: the info folder was not created, or it holds no leftover record.
    EXPECT_TRUE(!fs::exists(trash_dir / "info") || fs::is_empty(trash_dir / "info"));
}

TEST_F(UserTrash, OtherVolumesUseTheirOwnTrashFolder) {
    testsupport::SmallTmpfs volume(4 << 20);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    std::string uid = std::to_string(getuid());
    fs::create_directories(volume.path() / "day");
    write_file(volume.path() / "day" / "x.jpg", "photo");
    auto trashed = trash::to_user_trash((volume.path() / "day" / "x.jpg").string());
    ASSERT_TRUE(trashed) << trashed.error();
    fs::path own = volume.path() / (".Trash-" + uid);
    EXPECT_EQ(trashed->at, (own / "files" / "x.jpg").string());
    EXPECT_EQ(read_file(own / "files" / "x.jpg"), "photo");
    // On another volume the path is recorded relative to that volume's top, "day/x.jpg", where the
    // home trash records an absolute one.
    EXPECT_TRUE(read_file(own / "info" / "x.jpg.trashinfo").starts_with("[Trash Info]\nPath=day/x.jpg\n"));
    EXPECT_FALSE(fs::exists(trash_dir / "files" / "x.jpg"));

    // A shared sticky .Trash at the volume's top is preferred, with a folder per user.
    fs::create_directory(volume.path() / ".Trash");
    // The mode is set by a separate chmod because the umask would trim the permissions given at
    // creation. The leading 1 is the sticky bit.
    ASSERT_EQ(::chmod((volume.path() / ".Trash").c_str(), 01777), 0);
    write_file(volume.path() / "y.jpg", "other");
    auto shared = trash::to_user_trash((volume.path() / "y.jpg").string());
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(shared->at, (volume.path() / ".Trash" / uid / "files" / "y.jpg").string());
}

TEST_F(UserTrash, TheRegisteredImplementationAnswersBothSlots) {
    // Starts with an empty slot, so that the first registration below succeeds and the second is
    // refused because the slot is filled.
    engine::ScopedRegistration<engine::Trash> slot(engine::TRASH, nullptr);
    ASSERT_TRUE(trash::register_trash());
    EXPECT_FALSE(trash::register_trash());
    write_file(root / "a.jpg", "a");
    write_file(root / "b.jpg", "b");

    auto slot0 = engine::TRASH.get()->trash((root / "a.jpg").string());
    ASSERT_TRUE(slot0) << slot0.error();
    EXPECT_EQ(*slot0, std::nullopt);  // the user's trash: no recycle folder to report
    auto slot1 = engine::TRASH.get()->trash_at((root / "b.jpg").string());
    ASSERT_TRUE(slot1) << slot1.error();
    EXPECT_EQ(slot1->moved_to, (trash_dir / "files" / "b.jpg").string());
    EXPECT_EQ(slot1->trash_item, slot1->moved_to);
    EXPECT_FALSE(engine::TRASH.get()->trash_at((root / "gone.jpg").string()));
}

}  // namespace
