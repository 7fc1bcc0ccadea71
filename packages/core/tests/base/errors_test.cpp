/*
 * Checks how I/O failures become texts that start with a class word such as "space" or "denied",
 * and how a context is added without displacing that word. The first two tests are tables that
 * touch no volume. The next three provoke real failures, on a small tmpfs or as the user nobody,
 * and hand the caught error to the text functions; they skip themselves where the volume or root
 * rights are unavailable. The last covers a path with no existing folder to measure.
 */
#include "base/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/fsys.h"
#include "testsupport.h"

namespace {

TEST(ErrorText, WithContextKeepsTheClassFirst) {
    struct Case {
        const char* context;
        const char* error;
        const char* expected;
    };
    // A known class is matched exactly and at the very start: "Space:", " net:" and "unsupported:"
    // count as plain text, so the context goes in front of them. The bare word "cancelled" stays
    // untouched, but a longer text that merely begins with it gets the context.
    const Case cases[] = {
        {"Copy", "cancelled", "cancelled"},
        {"", "cancelled", "cancelled"},
        {"Copy", "cancelled by the user", "Copy: cancelled by the user"},
        {"Copy", "space:100:5", "space:Copy: 100:5"},
        {"Copy", "Space:100:5", "Copy: Space:100:5"},
        {"Copy", "verify:size 3 != 4", "verify:Copy: size 3 != 4"},
        {"Download", "net:timed out", "net:Download: timed out"},
        {"NAS", "auth:wrong password", "auth:NAS: wrong password"},
        {"Move", "denied:/x: Permission denied (os error 13)", "denied:Move: /x: Permission denied (os error 13)"},
        {"Move", "unsupported:socks", "Move: unsupported:socks"},
        {"Move", " net:x", "Move:  net:x"},
        {"Export", "/a.jpg: gone", "Export: /a.jpg: gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(errors::with_context(c.context, c.error), c.expected) << c.error;
}

TEST(ErrorText, IoTextByKindOfError) {
    struct Case {
        errors::IoError error;
        std::string path;
        const char* expected;
    };
    // The needed size of 10 passed below shows up in none of these texts, because it matters only
    // when space runs out. The byte 0xFF is not valid UTF-8 and comes out as U+FFFD (EF BF BD).
    // Its literal is split because the hex escape would otherwise swallow the "a" that follows.
    const Case cases[] = {
        {errors::IoError::os(EACCES), "/Volumes/Card/a.jpg",
         "denied:/Volumes/Card/a.jpg: Permission denied (os error 13)"},
        {errors::IoError::os(EPERM), "/m/a.jpg", "denied:/m/a.jpg: Operation not permitted (os error 1)"},
        {errors::IoError::os(ENOENT), "/m/a.jpg", "/m/a.jpg: No such file or directory (os error 2)"},
        {errors::IoError::other("not a JPEG file"), "/m/a.jpg", "/m/a.jpg: not a JPEG file"},
        {errors::IoError::os(ENOENT),
         "/m/\xff"
         "a.jpg",
         "/m/\xEF\xBF\xBD"
         "a.jpg: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(errors::io_text(c.error, c.path, 10), c.expected) << c.path;
}

TEST(ErrorText, RealFullVolumeGivesSpaceWithFreeBytesOfNearestFolder) {
    testsupport::SmallTmpfs volume(64 * 1024);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    const std::string root = volume.path().string();
    ASSERT_TRUE(fsys::make_dirs(root + "/sub"));

    // A path that does not exist yet reports the free bytes of its existing folder's volume.
    struct statvfs vfs;
    ASSERT_EQ(statvfs(root.c_str(), &vfs), 0);
    // The cast comes before the multiplication so that the product is formed in 64 bits. The
    // figure is taken after the folder is made and before the fill, so the checks below see the
    // same free space.
    const uint64_t free_now = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    EXPECT_EQ(errors::free_space(root + "/sub/not/yet/there.jpg"), free_now);
    EXPECT_EQ(errors::io_text(errors::IoError::os(ENOSPC), root + "/sub/new.jpg", 123),
              "space:123:" + std::to_string(free_now));

    // Fill the volume until the system itself says it is full.
    auto fd = fsys::open(root + "/sub/fill", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd);
    const std::string block(16 * 1024, 'x');
    std::optional<errors::IoError> failure;
    // 64 blocks of 16 KiB make 1 MiB, sixteen times the volume, so a write must fail well before
    // the end. The bound keeps a volume without a working limit from looping forever; the
    // assertion after the loop then reports it.
    for (int i = 0; i < 64 && !failure; ++i) {
        if (auto r = fsys::write_all(*fd, block); !r) failure = r.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, ENOSPC);
    EXPECT_EQ(errors::io_text(*failure, root + "/sub/fill", 5'000'000), "space:5000000:0");
    // io_text yields "space:7:0" here, and with_context puts its word after the class, which stays
    // first for whoever reads it.
    EXPECT_EQ(errors::with_context("Export", errors::io_text(*failure, root + "/sub/fill", 7)), "space:Export: 7:0");
    // A writer that names its folder; any other failure is left to the writer's own words.
    EXPECT_EQ(errors::space_in(*failure, root + "/sub", 7), "space:" + root + "/sub: 7:0");
    EXPECT_EQ(errors::space_in(errors::IoError::os(EIO), root + "/sub", 7), std::nullopt);
}

// A volume out of file entries says so, not that bytes are missing: it has most of them free.
TEST(ErrorText, RealVolumeWithoutInodesSaysSo) {
    testsupport::SmallTmpfs volume(1 << 20, 4);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    const std::string root = volume.path().string();
    std::optional<errors::IoError> failure;
    // The files are left in place, so each success uses up an entry; 16 attempts are more than the
    // 4 entries allowed. O_EXCL makes sure that each open creates a new file.
    for (int i = 0; i < 16 && !failure; ++i) {
        if (auto fd = fsys::open(root + "/f" + std::to_string(i), O_WRONLY | O_CREAT | O_EXCL); !fd) {
            failure = fd.error();
        }
    }
    ASSERT_TRUE(failure.has_value());
    ASSERT_EQ(failure->code, ENOSPC);
    // At least half of the 1 MiB must still be free, which rules out missing bytes as the cause of
    // ENOSPC. An unknown amount counts as 0 and fails here.
    ASSERT_GT(errors::free_space(root).value_or(0), 512u * 1024);
    EXPECT_EQ(errors::io_text(*failure, root + "/new.jpg", 100), root + "/new.jpg: " + std::string(errors::kNoInodesText));
    EXPECT_EQ(errors::space_in(*failure, root, 100), root + ": " + std::string(errors::kNoInodesText));
}

TEST(ErrorText, RealPermissionErrorAsUnprivilegedUser) {
    // Root is needed to switch user, and root itself would pass the mode check that this test
    // wants to fail.
    if (geteuid() != 0) GTEST_SKIP() << "dropping to the user nobody needs root";
    testsupport::TempDir dir;
    // Others may enter the folder, so the refusal comes from the 0600 mode of the file and not
    // from the path to it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    const std::string secret = (dir / "secret.jpg").string();
    testsupport::write_file(secret, "x");
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto r = testsupport::run_as_nobody([&] {
        auto opened = fsys::open(secret, O_RDONLY);
        return opened ? std::string("opened") : errors::io_text(opened.error(), secret);
    });
    ASSERT_EQ(r.status, 0) << "could not drop to the user nobody";
    EXPECT_EQ(r.out, "denied:" + secret + ": Permission denied (os error 13)");
}

TEST(ErrorText, FreeSpaceOfNothingThatExists) {
    EXPECT_FALSE(errors::free_space("no/such/relative/path").has_value());
    // With no free space known, the text gives 0, the same as for a full volume.
    EXPECT_EQ(errors::io_text(errors::IoError::os(ENOSPC), "no/such/relative/path", 9), "space:9:0");
}

}  // namespace
