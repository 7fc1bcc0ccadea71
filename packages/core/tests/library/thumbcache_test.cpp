/*
 * Fills temporary folders with sparse files of chosen sizes and times, trims them and compares the
 * names that are left. The listing is sorted, so the order in which the folder is read does not
 * matter. The cases cover budgets at their edges, which names count in which folder, files that
 * cannot be deleted, and equal times.
 */
#include "library/thumbcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/seams.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using thumbcache::MIB;

// A sparse file of `size` bytes whose modification time is `mtime` seconds.
void sparse(const fs::path& p, uint64_t size, int64_t mtime, long nsec = 0) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // The times are set last, because ftruncate would move the modification time to now.
    timespec t[2] = {{mtime, nsec}, {mtime, nsec}};
    ASSERT_EQ(::futimens(fd, t), 0);
    ::close(fd);
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ThumbCache, BudgetsDeleteOldestFirst) {
    struct File {
        std::string name;
        uint64_t size;
        int64_t mtime;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::vector<std::string> left;
    };
    std::vector<File> mib401;
    std::vector<std::string> all401;
    for (int i = 0; i < 401; ++i) {
        std::string n = "f" + std::to_string(1000 + i) + ".l.jpg";
        // File 7 is dated 1699999995, five seconds before file 0, so the oldest file is not the
        // first by name.
        mib401.push_back({n, MIB, 1'700'000'000 + (i == 7 ? -5 : i)});
        if (i != 7) all401.push_back(n);
    }
    std::vector<File> mib400(mib401.begin(), mib401.end() - 1);
    std::vector<std::string> all400;
    for (auto& f : mib400) all400.push_back(f.name);
    std::sort(all400.begin(), all400.end());
    // The third case holds 501 MiB: without old.jpg 401 remain, still too much, and without
    // mid.jpg 301, so new.jpg stays although it is the largest.
    Case cases[] = {
        {"401 MiB loses exactly its oldest file", mib401, all401},
        {"exactly 400 MiB loses nothing", mib400, all400},
        {"oldest first even when a newer file is larger, stopping at the budget",
         {{"old.jpg", 100 * MIB, 100},
          {"mid.jpg", 100 * MIB, 200},
          {"new.jpg", 300 * MIB, 300},
          {"newer.jpg", MIB, 400}},
         {"new.jpg", "newer.jpg"}},
        {"nanoseconds break ties of seconds", {{"a.jpg", 300 * MIB, 100}, {"b.jpg", 200 * MIB, 100}}, {"a.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // a.jpg gets 5 ns and the others 1 ns, so in the tie case b.jpg is the older one, and its
        // removal brings 500 MiB down to 300.
        for (const File& f : c.files) sparse(dir / "large" / f.name, f.size, f.mtime, f.name == "a.jpg" ? 5 : 1);
        thumbcache::trim(dir.path());
        EXPECT_EQ(names(dir / "large"), c.left);
    }
}

TEST(ThumbCache, WhatCountsInEachFolder) {
    testsupport::TempDir dir;
    const fs::path p = dir.path();
    // Small as they are, abc.h.jpg and .h.jpg both go, so this ending is no matter of budget.
    // abc.H.JPG stays: case counts.
    sparse(p / "abc.h.jpg", 10, 1);
    sparse(p / "abc.H.JPG", 10, 1);
    sparse(p / ".h.jpg", 10, 1);
    sparse(p / "abc.jpg", 500 * MIB, 1);
    sparse(p / "abc.r90.jpg", 500 * MIB, 1);
    sparse(p / "abc.a.jpg", 500 * MIB, 1);
    sparse(p / "old.m.mp4", 200 * MIB, 10);
    sparse(p / "new.m.mp4", 200 * MIB, 20);
    sparse(p / ".m.mp4", 1, 30);
    sparse(dir / "video.mp4", 400 * MIB, 5);
    // Judged by its target, the link would be older than both clips and go first, but it stays.
    fs::create_symlink(dir / "video.mp4", p / "y.m.mp4");
    sparse(p / "detail" / "d1", 100 * MIB, 1);
    sparse(p / "detail" / "d2", 100 * MIB, 2);
    thumbcache::trim(p);
    EXPECT_EQ(names(p), (std::vector<std::string>{".m.mp4", "abc.H.JPG", "abc.a.jpg", "abc.jpg", "abc.r90.jpg",
                                                  "detail", "new.m.mp4", "video.mp4", "y.m.mp4"}));
    EXPECT_EQ(names(p / "detail"), std::vector<std::string>{"d2"});
    // A missing previews folder is nothing to trim.
    thumbcache::trim(p / "missing");
}

TEST(ThumbCache, UndeletableFilesKeepCounting) {
    testsupport::TempDir dir;
    sparse(dir / "detail" / "stuck", 100 * MIB, 1);
    sparse(dir / "detail" / "a", 40 * MIB, 2);
    sparse(dir / "detail" / "b", 40 * MIB, 3);
    sparse(dir / "detail" / "c", 40 * MIB, 4);
    seams::ScopedFault deny(seams::FsOp::remove, EACCES, "stuck");
    thumbcache::trim_detail(dir.path());
    // With stuck still counted, 220 MiB falls to 180 without a and to 140 without b, where
    // trimming stops.
    EXPECT_EQ(names(dir / "detail"), (std::vector<std::string>{"c", "stuck"}));
    EXPECT_GE(deny.hits(), 1);
}

TEST(ThumbCache, SortIsStable) {
    // w and y share second 4 and are split by their nanoseconds; x and z tie completely and have
    // to keep their order.
    std::vector<thumbcache::ListedFile> f = {{"x", 1, 5, 0}, {"y", 1, 4, 9}, {"z", 1, 5, 0}, {"w", 1, 4, 1}};
    thumbcache::sort_oldest_first(f);
    std::string order;
    for (auto& e : f) order += e.path;
    EXPECT_EQ(order, "wyxz");
}

}  // namespace
