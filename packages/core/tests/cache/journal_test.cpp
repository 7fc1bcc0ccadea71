/*
 * Saves an analysis cache and checks both the bytes on disk and what a later load makes of them.
 * Tests change entries in memory through the fixtures, which also mark the paths dirty;
 * prepare_save then takes sequence numbers and picks an append, a compaction or nothing, and
 * run_save carries that job out. Lengths and flags in c.journal carry one save's outcome to the
 * next, so tests read them and sometimes set them by hand. A live cache holds its folder's lock,
 * so several tests drop it before loading again. Failures come from injected faults or a full
 * tmpfs, overlap from threads.
 */
#include "cache/journal.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <barrier>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <thread>

#include "base/seams.h"
#include "cache/files.h"
#include "cache/fixtures.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using cachetest::make_entry;
using testsupport::read_file;
using testsupport::write_file;

// Keeps just the text that ends in a newline: "a\nb\nc" gives a and b, and the unfinished c is
// dropped. A count of lines therefore also proves that the last one was closed.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// gtest builds a new fixture for each test, so each starts in an empty folder. The order of the
// members matters, as the paths are derived from dir and then from snap.
class CacheSave : public testing::Test {
protected:
    testsupport::TempDir dir;
    fs::path snap = dir / "analysis-cache.json";
    fs::path log = cache::journal_path(snap);
    fs::path old = cache::old_journal_path(snap);
};

// Starting from 10, the three dirty paths sort by bytes to a, ab, b and take 11, 12 and 13,
// whatever order they were put in. The number belongs to the change, so the removal of ab uses one
// too.
TEST_F(CacheSave, DirtyPathsAreNumberedInByteOrderAndRemovalsWriteNull) {
    cache::AnalysisCache c = cache::load(snap);
    c.seq = 10;
    for (const char* p : {"b", "a", "ab"}) cachetest::put(c, make_entry(p, 1));
    // Erased directly and not through drop, because put has already marked the path dirty. What
    // makes a removal is a dirty path with no entry at the time of prepare_save.
    c.entries.erase("ab");  // dirty without an entry: a removal
    cache::SaveJob job = cache::prepare_save(c);
    ASSERT_EQ(job.kind, cache::SaveJob::Kind::append);
    // The numbers are taken and the dirty set is emptied in prepare_save, before a byte is
    // written; run_save needs nothing more from c.dirty.
    EXPECT_EQ(c.seq, 13u);
    EXPECT_TRUE(c.dirty.empty());
    cache::run_save(std::move(job));
    const std::vector<std::string> lines = split_lines(read_file(log));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with(R"({"seq":11,"key":"a","e":{"tag":"v1",)")) << lines[0];
    EXPECT_EQ(lines[1], R"({"seq":12,"key":"ab","e":null})");
    EXPECT_TRUE(lines[2].starts_with(R"({"seq":13,"key":"b","e":{)")) << lines[2];
    // Both lengths must follow the file after an append: journal_len is compared with the file
    // again after failures, and recorded_len is what the compaction threshold is measured on.
    EXPECT_EQ(c.journal->journal_len, fs::file_size(log));
    EXPECT_EQ(c.journal->recorded_len, fs::file_size(log));

    // Nothing dirty and nothing due: no file work and no number taken.
    job = cache::prepare_save(c);
    EXPECT_EQ(job.kind, cache::SaveJob::Kind::nothing);
    EXPECT_EQ(c.seq, 13u);
}

// A compaction by size needs recorded_len to be at least 8 MiB and also greater than snapshot_len
// / 2 in integers. With a journal of 8388608, a snapshot of 16777217 halves to 8388608 and still
// appends, while 16777215 halves to 8388607 and compacts. The set flag compacts whatever the sizes
// are.
TEST_F(CacheSave, CompactionThresholdsAtTheirExactBytes) {
    struct Case {
        uint64_t journal, snapshot;
        bool rewrite_needed;
        cache::SaveJob::Kind want;
    };
    using K = cache::SaveJob::Kind;
    const std::vector<Case> cases = {
        {8'388'608, 16'777'216, false, K::append},   // not greater than half the snapshot
        {8'388'608, 16'777'217, false, K::append},   // half in integer division is still 8 MiB
        {8'388'608, 16'777'215, false, K::compact},  // half is 8 MiB - 1
        {8'388'608, 16'777'214, false, K::compact},
        {8'388'607, 0, false, K::append},            // below 8 MiB never compacts by size
        {9'437'184, 10'485'760, false, K::compact},  // 9 MiB against 10 MiB
        {0, 0, true, K::compact},                    // after a failure
    };
    // The cases share one folder, so from the second on load finds the files of the case before.
    // That does no harm, since both lengths and the flag are overwritten before the choice is
    // made.
    for (const Case& t : cases) {
        cache::AnalysisCache c = cache::load(snap);
        // prepare_save decides from these fields and not from the file's size, which lets the test
        // reach exact byte limits without writing megabytes.
        c.journal->recorded_len = t.journal;
        c.journal->snapshot_len = t.snapshot;
        c.journal->rewrite_needed = t.rewrite_needed;
        cachetest::put(c, make_entry("/a.jpg", 1));
        cache::SaveJob job = cache::prepare_save(c);
        EXPECT_EQ(job.kind, t.want) << t.journal << " / " << t.snapshot;
        // Running the job is part of the check: a compaction has to clear compacting and
        // rewrite_needed, or later saves would be steered by a state that is over.
        cache::run_save(std::move(job));
        EXPECT_FALSE(c.journal->compacting);
        EXPECT_FALSE(c.journal->rewrite_needed);
    }
}

// The same threshold, this time met with real files: the lengths come from load, and the whole
// path from the set-aside journal to the new snapshot is followed.
TEST_F(CacheSave, LargeJournalIsCompactedIntoTheSnapshot) {
    // A snapshot of about 10 MiB, then a journal of 9 MiB above it.
    uint64_t seq = 0;
    {
        cache::AnalysisCache c = cache::load(snap);
        // Each round adds 40 new keys (0 to 39, then 40 to 79) and forces a compaction, because
        // snapshot_len grows only when a snapshot is written. The loop ends at the first one of
        // 10485760 bytes or more.
        for (int i = 0; c.journal->snapshot_len < 10u << 20; ++i) {
            for (int k = 0; k < 40; ++k) cachetest::put(c, make_entry("/s/" + std::to_string(i * 40 + k), 1, 512, 4));
            c.journal->rewrite_needed = true;
            cachetest::save(c);
        }
        // Kept past the block, since the hand-written journal has to be numbered above the
        // snapshot. Leaving the block also releases the cache before the files are touched from
        // outside.
        seq = c.seq;
    }
    std::string journal;
    // Versions start at 2 so that they differ from the snapshot's 1, and v % 50 returns to the
    // same keys: versions 2, 52 and 102 are all for /s/2. Loading must let the highest number win
    // for each.
    for (uint64_t v = 2; journal.size() < 9u << 20; ++v) {
        const cache::Entry e = make_entry("/s/" + std::to_string(v % 50), v, 512, 4);
        cache::write_line(journal, ++seq, e.photo.path, &e);
    }
    write_file(log, journal);
    cache::AnalysisCache c = cache::load(snap);
    // load measures the journal it finds, so the 9 MiB count towards the threshold although this
    // cache did not write them: 9437184 is more than half of about 10 MiB.
    EXPECT_EQ(c.journal->recorded_len, journal.size());
    EXPECT_EQ(c.seq, seq);
    const uint64_t snapshot_before = fs::file_size(snap);
    cachetest::put(c, make_entry("/last.jpg", 1));
    cache::SaveJob job = cache::prepare_save(c);
    ASSERT_EQ(job.kind, cache::SaveJob::Kind::compact);
    // The journal is moved aside already in prepare_save, so lines appended while the snapshot is
    // being written go to a new file. recorded_len starts again at 0 for the same reason.
    EXPECT_TRUE(fs::exists(old));
    EXPECT_EQ(c.journal->recorded_len, 0u);
    // One dirty path took one number, and the job carries it as the highest change its snapshot
    // covers.
    EXPECT_EQ(job.seq, seq + 1);
    cache::run_save(std::move(job));
    // Once the snapshot is in place it holds what both journals held, so neither may remain.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(c.journal->snapshot_len, fs::file_size(snap));
    EXPECT_NE(fs::file_size(snap), snapshot_before);
    const auto want = cachetest::contents(c);
    // Assigning an empty cache releases the folder before it is loaded again; want was copied by
    // value first, so it outlives the entries.
    c = cache::AnalysisCache{};
    EXPECT_EQ(cachetest::contents(cache::load(snap)), want);
}

// While one compaction is between prepare_save and run_save, a second that falls due must become
// an append. The changes are numbered 1 for /a.jpg, 2 for /b.jpg and 3 for the newer /a.jpg, and
// the jobs are then run in the reverse order.
TEST_F(CacheSave, TwoCompactionsDueAtOnceOnlyOneCompacts) {
    cache::AnalysisCache c = cache::load(snap);
    cachetest::put(c, make_entry("/a.jpg", 1));
    cachetest::save(c);
    c.journal->rewrite_needed = true;
    cachetest::put(c, make_entry("/b.jpg", 2));
    cache::SaveJob first = cache::prepare_save(c);
    ASSERT_EQ(first.kind, cache::SaveJob::Kind::compact);
    c.journal->rewrite_needed = true;  // due again, while the first is still running
    cachetest::put(c, make_entry("/a.jpg", 3));
    cache::SaveJob second = cache::prepare_save(c);
    EXPECT_EQ(second.kind, cache::SaveJob::Kind::append);
    EXPECT_TRUE(c.journal->rewrite_needed);  // an append leaves it for the next save
    // The append lands first, in the new journal, above the snapshot's number.
    cache::run_save(std::move(second));
    cache::run_save(std::move(first));
    EXPECT_FALSE(c.journal->compacting);
    const auto want = cachetest::contents(c);
    {
        cache::AnalysisCache back = cache::load(snap);
        EXPECT_EQ(cachetest::contents(back), want);
        // The loaded number has to match as well, since the next change after a restart must be
        // numbered above everything on disk.
        EXPECT_EQ(back.seq, c.seq);
    }
    // The flag still set makes the next save compact.
    cache::SaveJob third = cache::prepare_save(c);
    // No path is dirty here, so the flag alone is enough to make a save due.
    EXPECT_EQ(third.kind, cache::SaveJob::Kind::compact);
    cache::run_save(std::move(third));
}

TEST_F(CacheSave, InterruptedCompactionIsFinishedByTheNextOne) {
    const cache::Entry a1 = make_entry("/a.jpg", 1), b2 = make_entry("/b.jpg", 2), a3 = make_entry("/a.jpg", 3);
    std::string l1, l2;
    cache::write_line(l1, 1, "/a.jpg", &a1);
    cache::write_line(l1, 2, "/b.jpg", &b2);
    cache::write_line(l2, 3, "/a.jpg", &a3);
    write_file(old, l1);
    write_file(log, l2);
    cache::AnalysisCache c = cache::load(snap);
    ASSERT_TRUE(c.journal->rewrite_needed);
    cachetest::put(c, make_entry("/c.jpg", 4));
    cache::SaveJob job = cache::prepare_save(c);
    ASSERT_EQ(job.kind, cache::SaveJob::Kind::compact);
    // The journal joined the old one, this save's line with it, before the snapshot.
    EXPECT_FALSE(fs::exists(log));
    const std::vector<std::string> merged = split_lines(read_file(old));
    ASSERT_EQ(merged.size(), 4u);
    // split_lines strips the newline that write_line puts at the end, so it is added back for the
    // comparison.
    EXPECT_EQ(merged[2] + "\n", l2);
    EXPECT_TRUE(merged[3].starts_with(R"({"seq":4,"key":"/c.jpg")"));
    cache::run_save(std::move(job));
    EXPECT_FALSE(fs::exists(old));
    cache::AnalysisCache back = cache::load(snap);
    EXPECT_FALSE(back.journal->rewrite_needed);
    EXPECT_EQ(cachetest::contents(back), cachetest::contents(c));
    // /a.jpg is in the merged file twice, as number 1 and number 3; the later line must decide.
    EXPECT_EQ(cachetest::contents(back).at("/a.jpg"), a3);
}

// A text that is not UTF-8 would make its line, or the whole snapshot, unreadable. Such an entry
// is left out on both ways to the disk, the append and the compaction, though it stays in memory.
TEST_F(CacheSave, TextsTheReaderWouldRejectAreNeverWritten) {
    cache::AnalysisCache c = cache::load(snap);
    cache::Entry bad_companion = make_entry("/b.jpg", 1);
    cachetest::put(c, make_entry("/a.jpg", 1));
    cachetest::put(c, bad_companion);
    cachetest::save(c);
    bad_companion.photo.companions = {"/b\xff.CR3"};  // a file name that is not UTF-8
    cachetest::put(c, bad_companion);
    // Here the key itself is the bad text: the byte c3 opens a two-byte sequence and a full stop
    // cannot continue it. No line can name this path, so none is written, not even a removal.
    cachetest::put(c, make_entry("/c\xc3.jpg", 2));
    cachetest::save(c);
    const std::vector<std::string> lines = split_lines(read_file(log));
    // The first save gave two lines and the second just one, for /b.jpg, out of its two dirty
    // paths.
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& l : lines) EXPECT_TRUE(cache::LineIn::deserialize(l)) << l;
    EXPECT_EQ(lines[2], R"({"seq":3,"key":"/b.jpg","e":null})");  // the older value must not come back

    c.journal->rewrite_needed = true;
    cachetest::save(c);
    EXPECT_TRUE(cache::BaseIn::deserialize(read_file(snap)));
    c = cache::AnalysisCache{};
    cache::AnalysisCache back = cache::load(snap);
    EXPECT_EQ(cachetest::count_files(dir.path(), ".corrupt-"), 0);
    // Memory still had three entries; the snapshot took the one whose texts all read back.
    EXPECT_EQ(back.entries.size(), 1u);
    EXPECT_TRUE(back.entries.contains("/a.jpg"));
}

// The file grows behind the cache's back by a line with no newline. The next append has to close
// it first, or its own line would be glued to the torn text and both would be unreadable.
TEST_F(CacheSave, AppendAfterATornLineStartsALineOfItsOwn) {
    cache::AnalysisCache c = cache::load(snap);
    cachetest::put(c, make_entry("/a.jpg", 1));
    cachetest::save(c);
    // A batch whose failed write could not be cut back leaves a torn line behind.
    write_file(log, read_file(log) + R"({"seq":2,"key":"/torn)");
    const cache::Entry b = make_entry("/b.jpg", 3);
    cachetest::put(c, b);
    cachetest::save(c);
    // The length must include the torn bytes and the newline that closes them, not just the lines
    // this cache wrote.
    EXPECT_EQ(c.journal->journal_len, fs::file_size(log));
    const std::vector<std::string> lines = split_lines(read_file(log));
    // The earlier line, the torn one and the new one. split_lines would have given two had the new
    // text been joined to the torn one.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"seq":2,"key":"/torn)");
    c = cache::AnalysisCache{};
    // Loading has to get past the unreadable line in the middle; at() throws if /b.jpg was not
    // reached.
    EXPECT_EQ(cache::load(snap).entries.at("/b.jpg")->tag, b.tag);
}

// Follows one change through a refused append, a refused compaction and a save that works. After
// each refusal the files must still hold the last durable state, and the flag must carry the duty
// to write over to the next save.
TEST_F(CacheSave, RefusedSyncsKeepThePreviousFiles) {
    cache::AnalysisCache c = cache::load(snap);
    cachetest::put(c, make_entry("/a.jpg", 1));
    cachetest::save(c);
    const std::string journal = read_file(log);
    {
        // The disk refuses the append's sync: the journal is cut back to its length.
        seams::ScopedFault refuse(seams::FsOp::fsync, EIO, "analysis-cache.log", 0, 1);
        cachetest::put(c, make_entry("/b.jpg", 2));
        testing::internal::CaptureStderr();
        cachetest::save(c);
        const std::string logged = testing::internal::GetCapturedStderr();
        // The logged text says that the cache could not be written and that the next save rewrites
        // it whole, which is what rewrite_needed checks below.
        EXPECT_NE(logged.find(log.string() + ": 分析缓存写不进去，下次存时整份重写：Input/output error"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(refuse.hits(), 1);
    }
    // Compared byte for byte: a line whose sync failed may not stay, as nothing shows that it
    // reached the disk.
    EXPECT_EQ(read_file(log), journal);
    EXPECT_EQ(c.journal->journal_len, journal.size());
    ASSERT_TRUE(c.journal->rewrite_needed);
    {
        // The snapshot's sync is refused as well: the old files stay and the temporary goes.
        seams::ScopedFault refuse(seams::FsOp::fsync, EIO, "analysis-cache.tmp");
        testing::internal::CaptureStderr();
        // Nothing was put since the last save; it is the flag left by the failed append that
        // starts this compaction.
        cachetest::save(c);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find(snap.string() + ": 分析缓存整理没写成，下次再试：落盘：Input/output error"),
                  std::string::npos)
            << logged;
    }
    // This test has not had a snapshot so far, so a failed one must leave none behind.
    EXPECT_FALSE(fs::exists(snap));
    EXPECT_FALSE(fs::exists(cache::temp_path(snap)));
    // The set-aside journal is now the one file that holds /a.jpg, so it may go only after a
    // snapshot has succeeded.
    EXPECT_TRUE(fs::exists(old));
    EXPECT_TRUE(c.journal->rewrite_needed);
    // Left set, compacting would turn the following saves into appends and the rewrite would not
    // be tried again.
    EXPECT_FALSE(c.journal->compacting);
    cachetest::save(c);
    EXPECT_TRUE(fs::exists(snap));
    EXPECT_FALSE(fs::exists(old));
    const auto want = cachetest::contents(c);
    c = cache::AnalysisCache{};
    EXPECT_EQ(cachetest::contents(cache::load(snap)), want);
}

// The bytes a log line that starts with `head` says were needed ("head" then "needed:free"),
// or 0 when no such line was logged.
uint64_t logged_need(const std::string& logged, const std::string& head) {
    const size_t at = logged.find(head);
    EXPECT_NE(at, std::string::npos) << head << " in " << logged;
    // EXPECT_NE does not leave the function, and a function that returns a value cannot use
    // ASSERT, so the missing line is handled here before at is used as an offset.
    if (at == std::string::npos) return 0;
    uint64_t need = 0, free = 0;
    char colon = 0;
    // Reads the text right after head: "2048:512" gives need 2048, colon ':' and free 512, three
    // items. A message of another shape yields fewer and fails.
    EXPECT_EQ(std::sscanf(logged.c_str() + at + head.size(), "%" SCNu64 "%c%" SCNu64, &need, &colon, &free), 3)
        << logged.substr(at);
    EXPECT_EQ(colon, ':');
    return need;
}

// A full disk met at the journal's opening or sync, or at the snapshot temporary's creation,
// sync or rename, is logged with the coded full-disk text: the cache's folder, the bytes the
// batch or the whole snapshot takes, the free bytes; the files stay as they were.
TEST_F(CacheSave, AFullDiskAtEveryStepIsLoggedWithTheSpaceText) {
    struct Case {
        seams::FsOp op;
        const char* file;
        bool compact;
    };
    const Case cases[] = {{seams::FsOp::open, "analysis-cache.log", false},
                          {seams::FsOp::fsync, "analysis-cache.log", false},
                          {seams::FsOp::open, "analysis-cache.tmp", true},
                          {seams::FsOp::fsync, "analysis-cache.tmp", true},
                          {seams::FsOp::rename, "analysis-cache.tmp", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(static_cast<int>(c.op)));
        // Each case starts from an empty folder, so a snapshot found afterwards could only come
        // from the case itself. The cache of the previous round has gone out of scope by then.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        // The variable shares its name with the namespace. cache::load and cache::temp_path still
        // work, because a name before :: is looked up among namespaces and types, not variables.
        cache::AnalysisCache cache = cache::load(snap);
        for (int i = 0; i < 3; ++i) cachetest::put(cache, make_entry("/p/" + std::to_string(i), 1, 512, 4));
        // Picks the way to the disk: set, the save writes the snapshot's temporary; clear, it
        // appends to the journal.
        cache.journal->rewrite_needed = c.compact;
        uint64_t need = 0;
        {
            seams::ScopedFault full(c.op, ENOSPC, c.file);
            testing::internal::CaptureStderr();
            cachetest::save(cache);
            const std::string logged = testing::internal::GetCapturedStderr();
            EXPECT_GE(full.hits(), 1);
            const std::string said = c.compact ? snap.string() + ": 分析缓存整理没写成，下次再试："
                                               : log.string() + ": 分析缓存写不进去，下次存时整份重写：";
            need = logged_need(logged, said + "space:" + dir.path().string() + ": ");
        }
        EXPECT_FALSE(fs::exists(snap));
        EXPECT_FALSE(fs::exists(cache::temp_path(snap)));
        EXPECT_TRUE(cache.journal->rewrite_needed);
        // The room asked for is what the next save writes: the whole snapshot, or more than the
        // batch's three entries.
        cachetest::save(cache);
        // A compaction that is retried with unchanged entries writes the same bytes, so the sizes
        // must agree exactly. After a failed append the retry is a whole snapshot and not the
        // batch, which leaves a lower bound of 1536 bytes to test.
        if (c.compact) EXPECT_EQ(need, fs::file_size(snap));
        else EXPECT_GT(need, 3u * 512);
    }
}

// Mounts a small tmpfs for the life of the object (root only, as in CI).
class SmallDisk {
public:
    // A failed mount is only recorded, so that the test can skip itself where it has no right to
    // mount.
    explicit SmallDisk(const fs::path& where, size_t bytes) : where_(where) {
        fs::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    // Detaching works even if a file on the disk is still open. The object must be declared after
    // the TempDir that contains it, so that the mount goes before the folder is removed.
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Fills the disk with a file, leaving about `leave` bytes free.
    void fill(size_t leave) {
        const fs::path f = where_ / "filler";
        std::string block(4096, 'x');
        FILE* out = std::fopen(f.c_str(), "wb");
        // Each block is flushed before the free space is read again; left in the stdio buffer it
        // would not count and the loop would overshoot. It also ends on a short write or if the
        // file could not be opened.
        while (out && fs::space(where_).available > leave && std::fwrite(block.data(), 1, block.size(), out) == 4096) {
            std::fflush(out);
        }
        if (out) std::fclose(out);
    }
    void free_space() {
        std::error_code ec;
        fs::remove(where_ / "filler", ec);
    }

private:
    fs::path where_;
    bool mounted_ = false;
};

// The disk really fills up here, so write errors arise where they may and not at a chosen call.
// Versions tell the states apart: 1 is in the snapshot, 2 in the journal for the first five keys,
// and 3 in memory only until there is room.
TEST(CacheDiskFull, FailedAppendAndSnapshotLeaveThePreviousStateLoadable) {
    testsupport::TempDir dir;
    SmallDisk disk(dir / "disk", 4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const fs::path snap = dir / "disk" / "analysis-cache.json";
    cache::AnalysisCache c = cache::load(snap);
    for (int i = 0; i < 20; ++i) cachetest::put(c, make_entry("/p/" + std::to_string(i), 1, 512, 4));
    c.journal->rewrite_needed = true;
    cachetest::save(c);  // a snapshot
    for (int i = 0; i < 5; ++i) cachetest::put(c, make_entry("/p/" + std::to_string(i), 2, 512, 4));
    cachetest::save(c);  // and a journal
    // What a load must give back after both failures: version 2 for /p/0 to /p/4 and version 1 for
    // /p/5 to /p/19.
    const auto durable = cachetest::contents(c);
    const std::string journal = read_file(cache::journal_path(snap));
    const std::string snapshot = read_file(snap);

    disk.fill(16 << 10);
    for (int i = 0; i < 20; ++i) cachetest::put(c, make_entry("/p/" + std::to_string(i), 3, 512, 4));
    testing::internal::CaptureStderr();
    cachetest::save(c);
    std::string logged = testing::internal::GetCapturedStderr();
    // Each is told with the coded full-disk text: the cache's folder, the bytes, the free bytes.
    const std::string space = "space:" + (dir / "disk").string() + ": ";
    const uint64_t batch = logged_need(logged, cache::journal_path(snap).string() + ": 分析缓存写不进去，下次存时整份重写：" + space);
    EXPECT_GT(batch, 20u * 512) << logged;
    // Part of the batch may have fitted into the 16 KiB left, so equal bytes show that the journal
    // was cut back.
    EXPECT_EQ(read_file(cache::journal_path(snap)), journal);
    EXPECT_EQ(c.journal->journal_len, journal.size());
    EXPECT_TRUE(c.journal->rewrite_needed);

    // The next save writes a full snapshot, which does not fit either.
    testing::internal::CaptureStderr();
    cachetest::save(c);
    logged = testing::internal::GetCapturedStderr();
    const uint64_t whole = logged_need(logged, snap.string() + ": 分析缓存整理没写成，下次再试：" + space);
    EXPECT_TRUE(c.journal->rewrite_needed);
    EXPECT_FALSE(fs::exists(cache::temp_path(snap)));
    EXPECT_EQ(read_file(snap), snapshot);
    {
        cache::AnalysisCache back = cache::load(snap);  // read-only: this process holds the lock
        EXPECT_EQ(cachetest::contents(back), durable);
    }

    // With room again, the changes still in memory reach the disk.
    disk.free_space();
    cachetest::save(c);
    EXPECT_FALSE(c.journal->rewrite_needed);
    // The entries have not changed since the failed attempt, so the snapshot must be exactly as
    // long as the space it asked for.
    EXPECT_EQ(fs::file_size(snap), whole);
    const auto want = cachetest::contents(c);
    c = cache::AnalysisCache{};
    EXPECT_EQ(cachetest::contents(cache::load(snap)), want);
}

std::atomic<int> g_in_flight{0}, g_compactions{0}, g_overlaps{0};

// fetch_add returns the value from before: the first compaction to begin sees 0, and one that
// begins before the first has ended sees 1 and counts as an overlap. The counters are atomic
// because run_save calls this from several threads.
void count_compactions(const char* step) {
    const std::string_view s = step;
    if (s == "compact-begin") {
        g_compactions.fetch_add(1);
        if (g_in_flight.fetch_add(1) != 0) g_overlaps.fetch_add(1);
    } else if (s == "compact-end") {
        g_in_flight.fetch_sub(1);
    }
}

// Six threads change one cache under a lock and write their jobs outside it, so appends and
// compactions reach the files in an order nobody fixes. Whatever the order, the loaded entries and
// the last number must equal the ones in memory.
TEST(CacheConcurrency, ThreadsStoringAndSavingKeepEveryChange) {
    testsupport::TempDir dir;
    const fs::path snap = dir / "analysis-cache.json";
    std::mutex slot;  // the Engine's cache lock
    cache::AnalysisCache c = cache::load(snap);
    constexpr int kThreads = 6, kRounds = 40;
    // All threads run the same 40 rounds and meet here in rounds 5, 15, 25 and 35, so none is left
    // waiting. They wait before taking the lock; waiting with it held would keep the others from
    // arriving.
    std::barrier sync(kThreads);
    g_in_flight = 0;
    g_compactions = 0;
    g_overlaps = 0;
    cache::set_step_hook(count_compactions);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's index, which repeats each thread's choices from run to run,
            // though not how the threads interleave.
            std::mt19937 rng(t);
            for (int r = 0; r < kRounds; ++r) {
                // Every few rounds all threads make a compaction due at once.
                if (r % 10 == 5) sync.arrive_and_wait();
                // Declared outside the locked block so that the job outlives the lock and can be
                // run after it is released.
                cache::SaveJob job;
                {
                    std::lock_guard guard(slot);
                    if (r % 10 == 5) c.journal->rewrite_needed = true;
                    for (int k = 0; k < 4; ++k) {
                        const std::string key = "/shared/" + std::to_string(rng() % 12);
                        if (rng() % 5 == 0) {
                            // The key may not be there. drop still marks it dirty, so a removal of
                            // an absent path is saved too.
                            cachetest::drop(c, key);
                        } else {
                            cachetest::put(c, make_entry(key, static_cast<uint64_t>(t * 1000 + r), 64, rng() % 3));
                        }
                    }
                    cachetest::put(c, make_entry("/own/" + std::to_string(t), static_cast<uint64_t>(r)));
                    // The entry may have been dropped a moment ago, so restamp is called only when
                    // it is found under the same lock.
                    if (auto it = c.entries.find("/shared/0"); it != c.entries.end())
                        cache::restamp(c, "/shared/0", static_cast<uint64_t>(r), t);
                    // Must share the lock with the changes above: the job's numbers and the
                    // entries it takes then belong to one moment, and no other thread can take a
                    // number in between.
                    job = cache::prepare_save(c);
                }
                cache::run_save(std::move(job));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(c.journal->compacting);
    // Cleared after all threads have joined, so no save can still be calling the hook.
    cache::set_step_hook(nullptr);
    EXPECT_EQ(g_overlaps.load(), 0) << "two compactions ran at once";
    // The flag is raised 24 times, by 6 threads in 4 rounds. At least 4 compactions must come of
    // it, and fewer than 24, since a request that meets a running compaction ends in an append.
    EXPECT_GE(g_compactions.load(), kRounds / 10);
    EXPECT_LT(g_compactions.load(), kThreads * kRounds / 10);
    const auto want = cachetest::contents(c);
    const uint64_t seq = c.seq;
    c = cache::AnalysisCache{};
    cache::AnalysisCache back = cache::load(snap);
    EXPECT_EQ(cachetest::contents(back), want);
    EXPECT_EQ(back.seq, seq);
}

}  // namespace
