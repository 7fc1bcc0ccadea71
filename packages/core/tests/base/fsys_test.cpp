/*
 * Runs the file system layer against real temporary folders, small tmpfs volumes, FIFOs and
 * devices. Where a failure is hard to provoke, a ScopedFault makes a chosen operation fail while
 * it is in scope. After a failure the tests look at the error and also at what is left on disk:
 * old content intact, no temporary, no partial copy. Entry counts therefore matter as much as
 * return values, and each test works in a fresh folder or volume.
 */
#include "base/fsys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/seams.h"
#include "fifo.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using seams::FsOp;

// Counts direct children, hidden ones included, so a leftover dot-named temporary changes the
// number. Subfolders count as one and are not entered.
size_t entries(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(Fsys, OpenIsCloseOnExecAndReportsErrno) {
    testsupport::TempDir dir;
    auto fd = fsys::open((dir / "a").string(), O_WRONLY | O_CREAT);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    auto missing = fsys::open((dir / "none").string(), O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    // on_path turns the error code into a text led by the path. The result is moved into it, so
    // the code is checked beforehand.
    auto text = fsys::on_path(std::move(missing), (dir / "none").string());
    EXPECT_EQ(text.error(), (dir / "none").string() + ": No such file or directory (os error 2)");
}

TEST(Fsys, ReplaceFileSwapsContentAtomically) {
    testsupport::TempDir dir;
    const std::string target = (dir / "settings.json").string();
    ASSERT_TRUE(fsys::replace_file(target, "one", 0600));
    ASSERT_TRUE(fsys::replace_file(target, "two"));
    EXPECT_EQ(testsupport::read_file(target), "two");
    EXPECT_EQ(entries(dir.path()), 1u);
    // The mode applies to a new file (the folder's umask aside); the replacement is a new inode.
    auto st = fsys::stat(target);
    ASSERT_TRUE(st);
    // Only the owner bits are compared, since the umask may clear group and other bits: 0644 and
    // 0600 both give 0600 under this mask.
    EXPECT_EQ(st->st_mode & 0700, 0600u);
}

TEST(Fsys, ReplaceFileFailuresLeaveTheOldFileAndNoTemporary) {
    struct Case {
        FsOp op;
        int error;
    };
    // One failure for each stage of a replacement: creating the temporary, filling it, syncing it
    // and moving it into place. EXDEV from the rename must come back as an error too, not lead to
    // some other way of writing the target.
    for (const Case c :
         {Case{FsOp::open, EACCES}, Case{FsOp::write, ENOSPC}, Case{FsOp::fsync, EIO}, Case{FsOp::rename, EXDEV}}) {
        testsupport::TempDir dir;
        const std::string target = (dir / "cache.json").string();
        testsupport::write_file(target, "old");
        // Set up after the old file is written, so the fault falls on replace_file.
        seams::ScopedFault fault(c.op, c.error);
        auto r = fsys::replace_file(target, "new");
        ASSERT_FALSE(r) << static_cast<int>(c.op);
        EXPECT_EQ(r.error().code, c.error);
        // One hit proves that the failing stage was reached and that it was not tried again.
        EXPECT_EQ(fault.hits(), 1);
        EXPECT_EQ(testsupport::read_file(target), "old");
        EXPECT_EQ(entries(dir.path()), 1u) << "temporary file left behind";
    }
}

TEST(Fsys, ReplaceFileOnAFullVolume) {
    testsupport::SmallTmpfs volume(32 * 1024);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    const std::string target = (volume.path() / "big.bin").string();
    testsupport::write_file(target, "small");
    // 256 KiB cannot fit in 32 KiB, so the write fails partway through the temporary. The target
    // keeps its old content because it is not touched before the rename.
    auto r = fsys::replace_file(target, std::string(256 * 1024, 'z'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOSPC);
    EXPECT_EQ(testsupport::read_file(target), "small");
    EXPECT_EQ(entries(volume.path()), 1u);
    // rfind with position 0 is a prefix test. 256 * 1024 is 262144; the free bytes that follow are
    // left open because they depend on the volume.
    EXPECT_EQ(errors::io_text(r.error(), target, 256 * 1024).rfind("space:262144:", 0), 0u);
}

// The temporary sibling has a name no one can guess and lay a file under, of one form
// that tells its writer.
TEST(Fsys, TemporaryNamesAreFreshAndTellTheirWriter) {
    const std::string a = fsys::temp_name("/p/IMG_1.jpg"), b = fsys::temp_name("/p/IMG_1.jpg");
    EXPECT_NE(a, b);
    const std::string prefix = "/p/.IMG_1.jpg.zltmp-" + std::to_string(getpid()) + "-";
    ASSERT_TRUE(a.starts_with(prefix)) << a;
    // After the pid and its dash come 16 characters, the part that makes two names for the same
    // target differ.
    EXPECT_EQ(a.size(), prefix.size() + 16);
    // temp_owner takes a bare file name, so the three characters of "/p/" are cut off first.
    EXPECT_EQ(fsys::temp_owner(a.substr(3)), getpid());
    // Each name breaks the form in one or more places: no marker, no pid and digits after it, a
    // last character that is not hexadecimal, a pid that is not a number, 15 digits instead of 16,
    // nothing before the marker, or no leading dot. A loose match would let the cleanup delete a
    // user's own file.
    for (const char* other : {"IMG_1.jpg", ".IMG_1.jpg.zltmp.jpg", ".a.zltmp-12-0123456789abcdeX", ".a.zltmp-x-0123456789abcdef",
                              ".a.zltmp-12-0123456789abcde", ".zltmp-12-0123456789abcdef", "a.zltmp-12-0123456789abcdef"}) {
        EXPECT_FALSE(fsys::temp_owner(other)) << other;
    }
}

// A replacement that must not follow a link or put a file in place of a non-file
// refuses before it writes anything.
TEST(Fsys, ReplaceARegularFileOnly) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "key", "secret");
    fs::create_symlink(dir / "key", dir / "link");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The link is refused with ELOOP although it leads to a regular file. The FIFO has no fitting
    // errno, so its error is a plain text.
    const std::pair<const char*, std::string> refused[] = {
        {"link", "Too many levels of symbolic links (os error 40)"},
        {"folder", "Is a directory (os error 21)"},
        {"fifo", "not a regular file"},
    };
    for (const auto& [name, text] : refused) {
        auto r = fsys::replace_file((dir / name).string(), "new", 0666, fsys::Target::regular_file);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), text);
    }
    EXPECT_EQ(testsupport::read_file(dir / "key"), "secret");
    // The key, link, folder and FIFO are still the four entries, so no refused call left a
    // temporary.
    EXPECT_EQ(entries(dir.path()), 4u);
    ASSERT_TRUE(fsys::replace_file((dir / "key").string(), "new", 0666, fsys::Target::regular_file));
    // A target that does not exist yet passes the rule and is created.
    ASSERT_TRUE(fsys::replace_file((dir / "fresh").string(), "new", 0666, fsys::Target::regular_file));
    EXPECT_EQ(testsupport::read_file(dir / "key"), "new");
    // Without the rule a link itself is replaced by the new file, never written through.
    ASSERT_TRUE(fsys::replace_file((dir / "link").string(), "mine"));
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(testsupport::read_file(dir / "key"), "new");
}

TEST(Fsys, StaleTemporariesOfProcessesThatAreGoneAreRemoved) {
    testsupport::TempDir dir;
    const pid_t child = fork();
    // _exit ends the child without running the test program's exit handlers a second time.
    if (child == 0) _exit(0);
    // Reaping the child matters: until then it is a zombie that still holds its pid and would look
    // alive.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string gone = ".a.jpg.zltmp-" + std::to_string(child) + "-0123456789abcdef";
    const std::string mine = fsys::temp_name("a.jpg");
    for (const std::string& name : {gone, mine, std::string("a.jpg"), std::string(".a.jpg.zltmp.jpg")})
        testsupport::write_file(dir / name, "x");
    // A folder with a stale name must survive, as the cleanup removes files only.
    fs::create_directories(dir / (".b.zltmp-" + std::to_string(child) + "-0123456789abcdef"));
    EXPECT_EQ(fsys::remove_stale(dir.path().string()), 1u);
    EXPECT_FALSE(fs::exists(dir / gone));
    // Five entries were made and one removed. This process's own temporary, the two names without
    // the full form and the folder remain.
    EXPECT_EQ(entries(dir.path()), 4u);
    EXPECT_FALSE(fsys::owner_gone(getpid(), ::time(nullptr)));
    EXPECT_TRUE(fsys::owner_gone(child, ::time(nullptr)));
    // The pid of a process started after the file last changed is not its writer's.
    EXPECT_TRUE(fsys::owner_gone(getpid(), fsys::run_started() - 10));
    // With pid 0 there is no process to ask, so the file's time decides alone: a change at the
    // start of the run is not stale, one just before it is.
    EXPECT_FALSE(fsys::owner_gone(0, fsys::run_started()));
    EXPECT_TRUE(fsys::owner_gone(0, fsys::run_started() - 1));
}

TEST(Fsys, FsyncRetriesInterruptedCalls) {
    testsupport::TempDir dir;
    auto fd = fsys::open((dir / "f").string(), O_WRONLY | O_CREAT);
    ASSERT_TRUE(fd);
    // The first three calls fail with EINTR and the fourth gets through, so fsync succeeds with
    // exactly three hits. The fault is then used up and does not disturb the folder sync below.
    seams::ScopedFault interrupted(FsOp::fsync, EINTR, "", 0, 3);
    EXPECT_TRUE(fsys::fsync(*fd));
    EXPECT_EQ(interrupted.hits(), 3);
    EXPECT_TRUE(fsys::fsync_dir(dir.path().string()));
}

TEST(Fsys, RenameReplaceOrNot) {
    testsupport::TempDir dir;
    const std::string a = (dir / "a").string(), b = (dir / "b").string();
    testsupport::write_file(a, "A");
    testsupport::write_file(b, "B");
    // no_replace has to refuse with EEXIST and leave both files as they were. The same mode then
    // works towards the free name "c", and the default mode overwrites "b".
    auto refused = fsys::rename(a, b, fsys::RenameMode::no_replace);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_EQ(testsupport::read_file(a), "A");
    EXPECT_EQ(testsupport::read_file(b), "B");
    ASSERT_TRUE(fsys::rename(a, (dir / "c").string(), fsys::RenameMode::no_replace));
    ASSERT_TRUE(fsys::rename((dir / "c").string(), b));
    EXPECT_EQ(testsupport::read_file(b), "A");
    EXPECT_FALSE(fs::exists(a));
}

TEST(Fsys, CopyFallsBackInOrder) {
    testsupport::TempDir dir;
    std::string data;
    // The bytes step by 7 and repeat after 256, so a lost, zeroed or shifted stretch is likely to
    // show, which a single repeated byte would hide.
    for (int i = 0; i < 300'000; ++i) data.push_back(static_cast<char>(i * 7));
    const std::string src = (dir / "src.jpg").string();
    testsupport::write_file(src, data);
    struct Case {
        bool clone_fails;
        bool range_fails;
        // Empty accepts whichever method succeeds; otherwise the faults leave exactly this one to
        // be used.
        std::optional<fsys::CopyMethod> forced;
    };
    const Case cases[] = {
        {false, false, std::nullopt},  // whatever this file system offers
        {true, false, fsys::CopyMethod::copy_range},
        {true, true, fsys::CopyMethod::read_write},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Optionals let each round switch on just the faults it needs, and they end with the
        // round.
        std::optional<seams::ScopedFault> no_clone, no_range;
        if (c.clone_fails) no_clone.emplace(FsOp::clone, EOPNOTSUPP);
        if (c.range_fails) no_range.emplace(FsOp::copy_range, EXDEV);
        // Each round needs a new name, because copy_file refuses an existing destination unless
        // told to replace it.
        const std::string dst = (dir / ("copy" + std::to_string(n++))).string();
        auto method = fsys::copy_file(src, dst);
        ASSERT_TRUE(method) << method.error().text();
        if (c.forced) {
            EXPECT_EQ(*method, *c.forced);
        }
        EXPECT_EQ(testsupport::read_file(dst), data);
    }
    auto exists = fsys::copy_file(src, (dir / "copy0").string());
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().code, EEXIST);
    // 400,000 old bytes against 300,000 new ones: without truncation, 100,000 bytes of "o" would
    // remain at the end.
    testsupport::write_file(dir / "copy0", std::string(400'000, 'o'));  // longer than the source
    EXPECT_TRUE(fsys::copy_file(src, (dir / "copy0").string(), fsys::CopyTarget::replace));
    EXPECT_EQ(testsupport::read_file(dir / "copy0"), data);

    // Copying a file over itself (here through a link) must not empty it.
    fs::create_symlink(src, dir / "alias.jpg");
    // Comparing path texts would miss this, as the two names differ. Truncating the destination
    // would destroy the source before it was read.
    auto same = fsys::copy_file(src, (dir / "alias.jpg").string(), fsys::CopyTarget::replace);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().text(), "the source and the destination are the same file");
    EXPECT_EQ(testsupport::read_file(src), data);
}

TEST(Fsys, CopyOntoAFullVolumeRemovesThePartialCopy) {
    testsupport::SmallTmpfs volume(64 * 1024);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    testsupport::TempDir dir;
    const std::string src = (dir / "big").string();
    testsupport::write_file(src, std::string(512 * 1024, 'q'));
    const std::string dst = (volume.path() / "big").string();
    // The first round uses whatever method the system offers, the second rules out copy_range. The
    // second also relies on the first having removed its partial copy, as it would otherwise fail
    // with EEXIST.
    for (bool plain : {false, true}) {
        std::optional<seams::ScopedFault> no_range;
        if (plain) no_range.emplace(FsOp::copy_range, ENOSYS);
        auto r = fsys::copy_file(src, dst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ENOSPC);
        EXPECT_FALSE(fs::exists(dst));
    }
}

TEST(Fsys, SetTimesOnDescriptorAndPath) {
    testsupport::TempDir dir;
    const std::string p = (dir / "t").string();
    auto fd = fsys::open(p, O_WRONLY | O_CREAT);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(fsys::set_times(*fd, timespec{1000, 0}, timespec{1'600'000'000, 5}));
    auto st = fsys::stat(p);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st->st_mtim.tv_nsec, 5);
    // UTIME_OMIT leaves the access time alone, so it must still be the 1000 set through the
    // descriptor while the modification time becomes 42.
    ASSERT_TRUE(fsys::set_times(p, timespec{0, UTIME_OMIT}, timespec{42, 0}));
    EXPECT_EQ(fsys::stat(p)->st_mtim.tv_sec, 42);
    EXPECT_EQ(fsys::stat(p)->st_atim.tv_sec, 1000);
}

TEST(Fsys, MakeDirsAndRemove) {
    testsupport::TempDir dir;
    const std::string deep = (dir / "a/b/c").string();
    ASSERT_TRUE(fsys::make_dirs(deep, 0700));
    EXPECT_TRUE(fs::is_directory(deep));
    // Folders that already exist count as success, so callers need not check first.
    EXPECT_TRUE(fsys::make_dirs(deep));
    testsupport::write_file(dir / "file", "x");
    // A file in the middle of the path is an error, unlike an existing folder.
    EXPECT_EQ(fsys::make_dirs((dir / "file/sub").string()).error().code, ENOTDIR);
    // This removes the empty folder "c" alone; the same call also deletes files, and it reports
    // ENOENT when nothing is there.
    EXPECT_TRUE(fsys::remove(deep));
    EXPECT_TRUE(fsys::remove((dir / "file").string()));
    EXPECT_EQ(fsys::remove((dir / "file").string()).error().code, ENOENT);
}

// Each kind of file a user could name where a photo or a taste file is expected: only a
// regular file is opened, and nothing waits for a FIFO's writer.
TEST(Fsys, OpenRegularRefusesEverythingElseAtOnce) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "photo.jpg", "bytes");
    fs::create_symlink(dir / "photo.jpg", dir / "link.jpg");
    fs::create_directory(dir / "folder.jpg");
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
    testsupport::Fifo fifo(dir / "pipe.jpg");
    ASSERT_TRUE(fifo.made);
    const std::string not_regular = fsys::not_regular_error().text();
    struct Case {
        std::string path;
        fsys::Follow follow;
        std::string error;  // empty: opened
    };
    // The link appears twice to show that Follow alone decides between opening it and ELOOP. The
    // devices matter because reading /dev/zero would never end.
    const Case cases[] = {
        {(dir / "photo.jpg").string(), fsys::Follow::yes, ""},
        {(dir / "link.jpg").string(), fsys::Follow::yes, ""},
        {(dir / "link.jpg").string(), fsys::Follow::no, fsys::IoError::os(ELOOP).text()},
        {(dir / "folder.jpg").string(), fsys::Follow::yes, fsys::IoError::os(EISDIR).text()},
        {fifo.path().string(), fsys::Follow::yes, not_regular},
        {fifo.path().string(), fsys::Follow::no, not_regular},
        {"/dev/zero", fsys::Follow::yes, not_regular},
        {"/dev/null", fsys::Follow::yes, not_regular},
        {(dir / "none.jpg").string(), fsys::Follow::yes, fsys::IoError::os(ENOENT).text()},
    };
    for (const Case& c : cases) {
        auto fd = fsys::open_regular(c.path, c.follow);
        if (c.error.empty()) {
            ASSERT_TRUE(fd) << c.path << ": " << fd.error().text();
            EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
            // The descriptor handed out must be an ordinary blocking one, whatever the open did to
            // avoid waiting on a FIFO.
            EXPECT_FALSE(fcntl(fd->get(), F_GETFL) & O_NONBLOCK) << c.path;
            EXPECT_EQ(fsys::read_all(*fd).value_or(""), "bytes");
        } else {
            ASSERT_FALSE(fd) << c.path;
            EXPECT_EQ(fd.error().text(), c.error) << c.path;
        }
        // The same for a file about to be written in place; a missing one is fine there.
        auto target = fsys::check_target(c.path, c.follow);
        // ENOENT is the one error that open_regular reports and check_target lets pass, since the
        // coming write would create the file.
        if (c.error.empty() || c.path.ends_with("none.jpg")) {
            EXPECT_TRUE(target) << c.path;
        } else {
            ASSERT_FALSE(target) << c.path;
            EXPECT_EQ(target.error().text(), c.error) << c.path;
        }
    }
    // Whole-file reads and copies take the same road.
    EXPECT_EQ(fsys::read_file(fifo.path().string()).error().text(), not_regular);
    EXPECT_EQ(fsys::read_file("/dev/zero").error().text(), not_regular);
    auto copied = fsys::copy_file(fifo.path().string(), (dir / "copy.jpg").string());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), not_regular);
    // The source is refused before any destination is created.
    EXPECT_FALSE(fs::exists(dir / "copy.jpg"));
    std::FILE* stream = fsys::open_regular_stream((dir / "photo.jpg").string()).value_or(nullptr);
    ASSERT_TRUE(stream);
    char head[5] = {};
    EXPECT_EQ(std::fread(head, 1, sizeof head, stream), 5u);
    // The stream belongs to the caller, who has to close it.
    std::fclose(stream);
    EXPECT_FALSE(fsys::open_regular_stream(fifo.path().string()));
}

// A file above the cap is refused from its size, before a byte is read (a sparse file
// of a terabyte answers at once); one that grows past the cap while read is cut off.
TEST(Fsys, ReadFileHoldsToItsCap) {
    testsupport::TempDir dir;
    const fs::path small = dir / "small.json", huge = dir / "huge.json";
    testsupport::write_file(small, std::string(1000, 's'));
    {
        auto fd = fsys::open(huge.string(), O_WRONLY | O_CREAT);
        ASSERT_TRUE(fd);
        // ftruncate sets the size without writing data, so the file takes almost no disk space.
        // The shift is done in off_t because 1 << 40 does not fit an int.
        ASSERT_EQ(::ftruncate(fd->get(), off_t{1} << 40), 0);
    }
    EXPECT_EQ(fsys::read_file(small.string(), 1000).value_or("").size(), 1000u);
    // The cap is inclusive: 1000 bytes pass with a cap of 1000 and fail with 999.
    EXPECT_EQ(fsys::read_file(small.string(), 999).error().code, EFBIG);
    EXPECT_EQ(fsys::read_file(huge.string(), 1 << 20).error().code, EFBIG);
    auto fd = fsys::open(small.string(), O_RDONLY);
    ASSERT_TRUE(fd);
    // read_all is handed an open descriptor and must keep to the cap by itself, without read_file
    // in front.
    EXPECT_EQ(fsys::read_all(*fd, 999).error().code, EFBIG);
    // Files whose size the system does not know ahead still end at the cap.
    EXPECT_TRUE(fsys::read_file("/proc/self/status", 1 << 20));
    // Files in /proc report a size of 0, so a check of the size alone would let this one through;
    // the cap has to hold during the read.
    EXPECT_EQ(fsys::read_file("/proc/self/status", 8).error().code, EFBIG);
}

}  // namespace
