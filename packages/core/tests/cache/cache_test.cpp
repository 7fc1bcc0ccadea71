/*
 * Checks how the analysis cache is kept on disk and rebuilt: a snapshot of entries, with numbered
 * journal lines replayed on top. Many tests write these files by hand, load them, then compare the
 * entries, the counter, the log text and the files left behind. The process that gets the lock may
 * repair, append and compact; one that cannot works read-only and leaves the files as they are. A
 * writable cache keeps the lock while it lives, so tests end or reset one before they load for
 * writing again. The last groups cover lookups in memory and a real second process.
 */
#include "cache/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/seams.h"
#include "cache/files.h"
#include "cache/fixtures.h"
#include "cache/journal.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using cachetest::make_entry;
using testsupport::read_file;
using testsupport::write_file;

// One journal line with its line end, so results can be joined with +. A null entry makes the line
// a removal of the key.
std::string line(uint64_t seq, const std::string& key, const cache::Entry* e) {
    std::string out;
    cache::write_line(out, seq, key, e);
    return out;
}

// Builds a snapshot by hand, in the order given. Without a seq it has the shape of an older
// version's file. Paths go in unescaped, so they must hold no quotes or backslashes.
std::string snapshot_text(const std::vector<cache::Entry>& entries, std::optional<uint64_t> seq) {
    std::string out = R"({"entries":{)";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        out += '"' + entries[i].photo.path + "\":";
        cache::write_entry(out, entries[i]);
    }
    out += '}';
    if (seq) out += ",\"seq\":" + std::to_string(*seq);
    out += '}';
    return out;
}

// Holds the cache's lock file through an open file of its own, as another process would.
class LockHolder {
public:
    explicit LockHolder(const fs::path& snapshot) {
        // O_CREAT makes the file but not its folder, so the data folder must exist before a
        // LockHolder is built. An flock belongs to the open file and not to the process, which is
        // why this one conflicts with the cache's own lock inside the same process.
        fd_ = ::open(cache::lock_path(snapshot).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        // LOCK_NB fails at once if the lock is taken; a blocking call could hang the test on a
        // cache it still holds itself.
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the one descriptor of this open file also drops the lock.
    ~LockHolder() { ::close(fd_); }

private:
    int fd_ = -1;
};

struct Loaded {
    cache::AnalysisCache cache;
    std::string log;
};

// The capture ends after the load has returned, so log holds what the load wrote to stderr. The
// cache moves into the result, and a writable one goes on holding the lock for as long as the
// Loaded lives.
Loaded load_logged(const fs::path& snapshot) {
    testing::internal::CaptureStderr();
    cache::AnalysisCache c = cache::load(snapshot);
    return {std::move(c), testing::internal::GetCapturedStderr()};
}

class CacheLoad : public testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order of declaration. The data folder itself is not made here, so a test that puts
    // files in it creates it first.
    testsupport::TempDir dir;
    fs::path snap = dir / "data" / "analysis-cache.json";
    fs::path log = cache::journal_path(snap);
    fs::path old = cache::old_journal_path(snap);
};

TEST_F(CacheLoad, NoFilesGivesAnEmptyWritableCacheAndCreatesTheLock) {
    Loaded l = load_logged(snap);
    EXPECT_TRUE(l.cache.entries.empty());
    EXPECT_EQ(l.cache.seq, 0u);
    EXPECT_FALSE(l.cache.read_only());
    EXPECT_TRUE(fs::exists(dir / "data" / "analysis-cache.lock"));
    // The load had to create the folder, and gives access to the owner alone.
    EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms::owner_all);
    EXPECT_EQ(l.log, "");
    EXPECT_EQ(cache::journal_path(snap).filename(), "analysis-cache.log");
    EXPECT_EQ(cache::old_journal_path(snap).filename(), "analysis-cache.log.old");
    EXPECT_EQ(cache::temp_path(snap).filename(), "analysis-cache.tmp");
}

TEST_F(CacheLoad, TheFirstUserOfTheSlotLoadsTheDataFoldersCache) {
    std::shared_ptr<cache::AnalysisCache> slot;
    cache::AnalysisCache& c = cache::ensure_loaded(slot, dir / "data");
    EXPECT_EQ(c.path, snap);
    cachetest::put(c, make_entry("/a.jpg", 1));
    // The same address shows that nothing was loaded a second time; a second load would also have
    // lost the entry put above, which was not saved yet.
    EXPECT_EQ(&cache::ensure_loaded(slot, dir / "data"), &c);  // later users get the same cache
    EXPECT_EQ(slot->entries.size(), 1u);
}

TEST_F(CacheLoad, SavedEntriesComeBackAfterReload) {
    std::map<std::string, cache::Entry> want;
    {
        cache::AnalysisCache c = cache::load(snap);
        for (int i = 0; i < 5; ++i) cachetest::put(c, make_entry("/p/" + std::to_string(i) + ".jpg", i, 512, i % 3));
        cachetest::save(c);
        // Five entries took the numbers 1 to 5. The removal and the replaced entry are two changes
        // more, so the counter ends at 7 although five paths were ever used and four remain.
        cachetest::drop(c, "/p/2.jpg");
        cachetest::put(c, make_entry("/p/1.jpg", 100));
        cachetest::save(c);
        want = cachetest::contents(c);
        EXPECT_EQ(c.seq, 7u);
    }
    // The block above ended the first cache and with it the lock, so this load is a writable one.
    cache::AnalysisCache back = cache::load(snap);
    EXPECT_EQ(cachetest::contents(back), want);
    EXPECT_EQ(back.seq, 7u);
    // Both lengths cover the whole file: there was no partial line to cut, and the next append
    // belongs right behind the last line.
    EXPECT_EQ(back.journal->journal_len, fs::file_size(log));
    EXPECT_EQ(back.journal->recorded_len, fs::file_size(log));
}

TEST_F(CacheLoad, ReplayAppliesTheHighestNumberAboveTheSnapshotWhateverTheLineOrder) {
    const cache::Entry a5 = make_entry("/a.jpg", 5), a7 = make_entry("/a.jpg", 7), b3 = make_entry("/b.jpg", 3),
                       c4 = make_entry("/c.jpg", 4), d9 = make_entry("/d.jpg", 9);
    fs::create_directories(snap.parent_path());
    // The snapshot already covers numbers up to 4, so only lines from 5 up may change it.
    write_file(snap, snapshot_text({b3, c4}, 4));
    write_file(old, line(6, "/d.jpg", &d9) + line(7, "/a.jpg", &a7));
    // Number 5 for /a.jpg comes later in the files than 7 but loses to it. Number 4 would remove
    // /b.jpg, yet is not above the snapshot's 4 and is ignored. Number 8 removes /c.jpg. The empty
    // line and the broken one are passed over without ending the replay.
    write_file(
        log, line(5, "/a.jpg", &a5) + "\n" + "{not json}\n" + line(4, "/b.jpg", nullptr) + line(8, "/c.jpg", nullptr));
    Loaded l = load_logged(snap);
    EXPECT_EQ(cachetest::contents(l.cache),
              (std::map<std::string, cache::Entry>{{"/a.jpg", a7}, {"/b.jpg", b3}, {"/d.jpg", d9}}));
    // The highest number replayed, here that of a removal, becomes the counter, so that the next
    // change gets a higher one.
    EXPECT_EQ(l.cache.seq, 8u);
    // A leftover previous journal means an interrupted compaction: the next save compacts.
    EXPECT_TRUE(l.cache.journal->rewrite_needed);
    cachetest::save(l.cache);
    EXPECT_FALSE(fs::exists(old));
    // l.cache still holds the lock, so this second load is a read-only one; that is enough to
    // compare what the files say.
    EXPECT_EQ(cachetest::contents(cache::load(snap)), cachetest::contents(l.cache));
}

TEST_F(CacheLoad, ALineNumberedBeyondAnyRunIsDroppedAndLaterResultsSurviveRestarts) {
    std::map<std::string, cache::Entry> want;
    {
        cache::AnalysisCache c = cache::load(snap);
        for (int i = 0; i < 3; ++i) cachetest::put(c, make_entry("/p/" + std::to_string(i) + ".jpg", 1));
        cachetest::save(c);
        want = cachetest::contents(c);
    }
    const cache::Entry stray = make_entry("/stray.jpg", 1);
    // The first number past the ceiling and the largest that fits: adding one to the latter would
    // wrap to 0, and new lines would then rank below the old ones.
    for (uint64_t seq : {cache::kSeqCeiling + 1, std::numeric_limits<uint64_t>::max()}) {
        const std::string text = fs::exists(log) ? read_file(log) : "";
        // One removal and one entry, which makes the two dropped lines the log message counts. If
        // either were taken, the counter would jump past the ceiling and /stray.jpg could turn up
        // in the result.
        write_file(log, text + line(seq, "/nope.jpg", nullptr) + line(seq, "/stray.jpg", &stray));
        // Two restarts, each storing new results after the damaged line.
        for (int round = 0; round < 2; ++round) {
            Loaded l = load_logged(snap);
            // want has grown by the entries of the earlier rounds, so this also proves that
            // results saved after the damaged lines came back.
            EXPECT_EQ(cachetest::contents(l.cache), want) << seq << " round " << round;
            EXPECT_LE(l.cache.seq, cache::kSeqCeiling);
            if (round == 0)
                EXPECT_NE(l.log.find(log.string() + ": 2 行的序号超出任何一次运行能发出的范围，丢掉不用"),
                          std::string::npos)
                    << l.log;
            else
                EXPECT_EQ(l.log, "");  // the save after the first restart compacted it away
            for (int i = 0; i < 5; ++i) {
                const cache::Entry e = make_entry("/new/" + std::to_string(round) + "-" + std::to_string(i) + ".jpg",
                                                  seq % 1000 + static_cast<uint64_t>(round));
                cachetest::put(l.cache, e);
                // Both outer passes use the same paths, so a later value has to replace the
                // earlier one; emplace would keep the old.
                want.insert_or_assign(e.photo.path, e);
            }
            cachetest::save(l.cache);
        }
    }
    EXPECT_EQ(cachetest::contents(cache::load(snap)), want);
}

// Numbers up to the ceiling are valid, so unlike those beyond it their entries must be kept. What
// has to change is the counter, since it has no room left for further results.
TEST_F(CacheLoad, ACounterAtOrNearTheCeilingIsRenumberedAndLaterResultsSurviveRestarts) {
    const cache::Entry top = make_entry("/top.jpg", 3), kept = make_entry("/kept.jpg", 4);
    struct Case {
        const char* name;
        std::optional<uint64_t> snapshot_seq;  // none: no snapshot
        std::optional<uint64_t> line_seq;      // none: no journal line
    };
    const Case cases[] = {
        {"a line at the ceiling", std::nullopt, cache::kSeqCeiling},
        {"a line just under it", std::nullopt, cache::kSeqCeiling - 2},
        {"a snapshot at the ceiling", cache::kSeqCeiling, std::nullopt},
        {"a snapshot just under it", cache::kSeqCeiling - 2, cache::kSeqCeiling - 1},
    };
    for (const Case& c : cases) {
        // A folder for each case, so that no case loads the files or meets the lock of another.
        const fs::path folder = dir / c.name;
        const fs::path s = folder / "analysis-cache.json";
        fs::create_directories(folder);
        std::map<std::string, cache::Entry> want;
        if (c.snapshot_seq) {
            write_file(s, snapshot_text({kept}, c.snapshot_seq));
            want.emplace("/kept.jpg", kept);
        }
        if (c.line_seq) {
            write_file(cache::journal_path(s), line(*c.line_seq, "/top.jpg", &top));
            want.emplace("/top.jpg", top);
        }
        // The number the message should name is the highest one found. In the last case both files
        // exist and the line, one above the snapshot, decides.
        const uint64_t found = c.line_seq.value_or(c.snapshot_seq.value_or(0));
        for (int start = 0; start < 5; ++start) {
            Loaded l = load_logged(s);
            EXPECT_EQ(cachetest::contents(l.cache), want) << c.name << ", start " << start;
            // Renumbering starts from 0 and each start stores six changes, so five starts use
            // about 30 numbers. A counter that had kept its old height would be far above 100.
            EXPECT_LT(l.cache.seq, 100u) << c.name << ", start " << start;
            EXPECT_FALSE(l.cache.read_only());
            // The rewrite happens once. From the second start on the numbers are low, and a silent
            // log shows that the files were left in order.
            if (start == 0)
                EXPECT_NE(l.log.find(s.string() + ": 序号 " + std::to_string(found) +
                                     " 已近上限，整份重写，从 0 重新编号"),
                          std::string::npos)
                    << c.name << ": " << l.log;
            else
                EXPECT_EQ(l.log, "") << c.name << ", start " << start;
            for (int i = 0; i < 5; ++i) {
                const cache::Entry e = make_entry("/new/" + std::to_string(start) + "-" + std::to_string(i) + ".jpg",
                                                  static_cast<uint64_t>(start));
                cachetest::put(l.cache, e);
                want.insert_or_assign(e.photo.path, e);
            }
            // /top.jpg gets a new value at each start. If its old line with the high number were
            // still on disk, that line would outrank the new low one and bring the old value back.
            cachetest::put(l.cache, make_entry("/top.jpg", 10 + static_cast<uint64_t>(start)));
            want.insert_or_assign("/top.jpg", make_entry("/top.jpg", 10 + static_cast<uint64_t>(start)));
            cachetest::save(l.cache);
        }
        EXPECT_EQ(cachetest::contents(cache::load(s)), want) << c.name;
    }
}

TEST_F(CacheLoad, ASnapshotNumberedBeyondAnyRunIsSetAside) {
    const cache::Entry a = make_entry("/a.jpg", 1), b = make_entry("/b.jpg", 2);
    fs::create_directories(snap.parent_path());
    const std::string damaged = snapshot_text({a}, cache::kSeqCeiling + 10);
    write_file(snap, damaged);
    // The first line is out of range as well and is dropped, so /a.jpg is not removed by it. The
    // second has an ordinary number and must be replayed even though the snapshot is lost.
    write_file(log, line(cache::kSeqCeiling + 11, "/a.jpg", nullptr) + line(3, "/b.jpg", &b));
    // Fixes the time, and so the number at the end of the set-aside file's name.
    seams::ScopedClock clock(1'765'000'000);
    Loaded l = load_logged(snap);
    const fs::path aside = snap.parent_path() / "analysis-cache.json.corrupt-1765000000";
    EXPECT_EQ(read_file(aside), damaged);
    EXPECT_NE(l.log.find(snap.string() + ": 读不懂（序号 " + std::to_string(cache::kSeqCeiling + 10) +
                         " 超出任何一次运行能发出的范围），改名留档为 " + aside.string() + "，重新开始"),
              std::string::npos)
        << l.log;
    EXPECT_EQ(cachetest::contents(l.cache), (std::map<std::string, cache::Entry>{{"/b.jpg", b}}));
    EXPECT_EQ(l.cache.seq, 3u);
    EXPECT_FALSE(l.cache.read_only());
    cachetest::put(l.cache, a);
    cachetest::save(l.cache);
    // Both entries come back: the journal line that was replayed and the one saved after the
    // snapshot had been set aside.
    EXPECT_EQ(cachetest::contents(cache::load(snap)), (std::map<std::string, cache::Entry>{{"/a.jpg", a}, {"/b.jpg", b}}));
}

TEST_F(CacheLoad, GarbageSnapshotIsSetAsideAndTheJournalStillReplays) {
    const cache::Entry a = make_entry("/a.jpg", 1);
    fs::create_directories(snap.parent_path());
    // The text parses as far as the value of /x.jpg: that key ends at column 20, the colon is
    // column 21 and the g is column 22, the place the message names.
    write_file(snap, "{\"entries\":{\"/x.jpg\":garbage");
    write_file(log, line(1, "/a.jpg", &a));
    seams::ScopedClock clock(1'765'000'000);
    Loaded l = load_logged(snap);
    const fs::path aside = snap.parent_path() / "analysis-cache.json.corrupt-1765000000";
    // The damaged file is moved and not copied, so the place is free for a new snapshot while its
    // bytes stay available under the other name.
    EXPECT_FALSE(fs::exists(snap));
    EXPECT_EQ(read_file(aside), "{\"entries\":{\"/x.jpg\":garbage");
    EXPECT_NE(l.log.find(snap.string() + ": 读不懂（expected value at line 1 column 22），改名留档为 " +
                         aside.string() + "，重新开始"),
              std::string::npos)
        << l.log;
    EXPECT_EQ(cachetest::contents(l.cache), (std::map<std::string, cache::Entry>{{"/a.jpg", a}}));
    EXPECT_FALSE(l.cache.read_only());
}

TEST_F(CacheLoad, AnEarlierSetAsideFileIsNeverReplaced) {
    fs::create_directories(snap.parent_path());
    seams::ScopedClock clock(1'765'000'000);
    // With the clock fixed, the name the load will want is known beforehand and can be occupied.
    const fs::path aside = snap.parent_path() / "analysis-cache.json.corrupt-1765000000";
    write_file(aside, "the first damaged snapshot");
    write_file(snap, "the second");
    Loaded l = load_logged(snap);
    // The damaged snapshot could not be moved out of the way, so the process must not write: a
    // later save could replace the file that has no copy elsewhere.
    EXPECT_TRUE(l.cache.read_only());
    EXPECT_NE(l.log.find("留档没成功："), std::string::npos) << l.log;
    EXPECT_EQ(read_file(aside), "the first damaged snapshot");
    EXPECT_EQ(read_file(snap), "the second");
}

TEST_F(CacheLoad, FailedSetAsideMakesTheProcessReadOnly) {
    const cache::Entry a = make_entry("/a.jpg", 1);
    fs::create_directories(snap.parent_path());
    write_file(snap, "garbage");
    // The second piece has no line end, like an append that was cut off. It shows whether the load
    // still repairs the journal after the failed rename.
    write_file(log, line(1, "/a.jpg", &a) + "{\"seq\":2");
    // The fault is given to renames whose path contains this text, which includes moving the
    // snapshot aside. Reads and writes still work, so the journal can be replayed.
    seams::ScopedFault refuse(seams::FsOp::rename, EACCES, "analysis-cache.json");
    Loaded l = load_logged(snap);
    EXPECT_TRUE(l.cache.read_only());
    EXPECT_NE(l.log.find(snap.string() + ": 分析缓存读不了，这个进程只读：留档没成功：Permission denied"),
              std::string::npos)
        << l.log;
    EXPECT_EQ(read_file(snap), "garbage");
    EXPECT_EQ(read_file(log), line(1, "/a.jpg", &a) + "{\"seq\":2");  // read-only: not cut
    // Read-only concerns the files alone: the complete line is still replayed and its entry can be
    // used in memory.
    EXPECT_EQ(cachetest::contents(l.cache), (std::map<std::string, cache::Entry>{{"/a.jpg", a}}));
}

TEST_F(CacheLoad, ReadOnlyProcessLeavesGarbageAndPartialLinesAlone) {
    const cache::Entry a = make_entry("/a.jpg", 1), b = make_entry("/b.jpg", 2);
    fs::create_directories(snap.parent_path());
    write_file(snap, "not a snapshot");
    // Half a line is what a reader may see while the lock's owner is still appending. Cutting it
    // here would damage a line that the owner is about to complete.
    const std::string partial = line(2, "/b.jpg", &b);
    const std::string journal = line(1, "/a.jpg", &a) + partial.substr(0, partial.size() / 2);
    write_file(log, journal);
    // Taken before the load, which then finds the lock held and has to go read-only.
    LockHolder other(snap);
    Loaded l = load_logged(snap);
    EXPECT_TRUE(l.cache.read_only());
    EXPECT_NE(l.log.find(snap.string() + ": 另一个泽林进程正在用这份分析缓存，这个进程只读（分析结果不落盘）"),
              std::string::npos)
        << l.log;
    EXPECT_NE(l.log.find("这个进程只读，不动它"), std::string::npos) << l.log;
    EXPECT_EQ(read_file(snap), "not a snapshot");
    EXPECT_EQ(read_file(log), journal);
    EXPECT_EQ(cachetest::contents(l.cache), (std::map<std::string, cache::Entry>{{"/a.jpg", a}}));
    // Its saves drop the changes and write nothing.
    cachetest::put(l.cache, b);
    cachetest::save(l.cache);
    EXPECT_TRUE(l.cache.dirty.empty());
    EXPECT_EQ(read_file(log), journal);
    // No number was given out for the change that was not written; the counter still matches the
    // one complete line in the journal.
    EXPECT_EQ(l.cache.seq, 1u);
}

TEST_F(CacheLoad, WritableProcessCutsAPartialLastLine) {
    const cache::Entry a = make_entry("/a.jpg", 1), b = make_entry("/b.jpg", 2);
    fs::create_directories(snap.parent_path());
    const std::string first = line(1, "/a.jpg", &a);
    // 40 characters leave the second line without its end, while the first stays whole.
    write_file(log, first + line(2, "/b.jpg", &b).substr(0, 40));
    cache::AnalysisCache c = cache::load(snap);
    EXPECT_EQ(read_file(log), first);
    // The recorded length must follow the cut; with the old length the next append would be placed
    // by a size the file no longer has.
    EXPECT_EQ(c.journal->journal_len, first.size());
    EXPECT_EQ(cachetest::contents(c), (std::map<std::string, cache::Entry>{{"/a.jpg", a}}));
    // The next append starts on a line of its own.
    cachetest::put(c, b);
    cachetest::save(c);
    // Lets go of the lock and the in-memory entries, so the load below works from the files alone.
    c = cache::AnalysisCache{};
    EXPECT_EQ(cachetest::contents(cache::load(snap)),
              (std::map<std::string, cache::Entry>{{"/a.jpg", a}, {"/b.jpg", b}}));
}

TEST_F(CacheLoad, SnapshotOfAnOlderVersionIsRewrittenAndItsJournalsDropped) {
    const cache::Entry a = make_entry("/a.jpg", 1), b = make_entry("/b.jpg", 2);
    fs::create_directories(snap.parent_path());
    write_file(snap, snapshot_text({a}, std::nullopt));
    // Neither journal may take effect: a snapshot without a number gives no way to tell which
    // lines it already contains. If they were replayed, /b.jpg would appear and /a.jpg would go.
    write_file(log, line(3, "/b.jpg", &b));
    write_file(old, line(2, "/a.jpg", nullptr));
    {
        // A read-only process replays nothing and deletes nothing.
        LockHolder other(snap);
        cache::AnalysisCache ro = cache::load(snap);
        EXPECT_EQ(cachetest::contents(ro), (std::map<std::string, cache::Entry>{{"/a.jpg", a}}));
        EXPECT_TRUE(fs::exists(log));
        EXPECT_TRUE(fs::exists(old));
    }
    Loaded l = load_logged(snap);
    EXPECT_EQ(cachetest::contents(l.cache), (std::map<std::string, cache::Entry>{{"/a.jpg", a}}));
    // The rewritten snapshot carries number 0, so journal lines from 1 on count again. This is why
    // the old journals have to be gone: their 2 and 3 would be replayed at the next start.
    EXPECT_EQ(l.cache.seq, 0u);
    EXPECT_FALSE(l.cache.journal->rewrite_needed);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(read_file(snap), snapshot_text({a}, 0));
    // The length has to be that of the rewritten file, which is longer than the one first read
    // because the seq was added.
    EXPECT_EQ(l.cache.journal->snapshot_len, fs::file_size(snap));
    EXPECT_NE(l.log.find(log.string() + ": 底稿是旧版本写的，丢掉之前的日志残迹"), std::string::npos) << l.log;
    EXPECT_NE(l.log.find(old.string() + ": 底稿是旧版本写的，丢掉之前的日志残迹"), std::string::npos) << l.log;
}

TEST_F(CacheLoad, FailedRewriteOfAnOlderSnapshotKeepsItsJournals) {
    // The temporary snapshot cannot be created (a folder stands in its place): the old
    // journals must survive the failed rewrite, and the process goes read-only.
    const cache::Entry a = make_entry("/a.jpg", 1), b = make_entry("/b.jpg", 2);
    // Creates the data folder along the way, so the files below can be written without a step of
    // their own.
    fs::create_directories(cache::temp_path(snap));
    write_file(snap, snapshot_text({a}, std::nullopt));
    write_file(log, line(3, "/b.jpg", &b));
    Loaded l = load_logged(snap);
    EXPECT_TRUE(l.cache.read_only());
    EXPECT_NE(l.log.find(snap.string() + ": 旧底稿没能整理，这个进程只读：建临时文件："), std::string::npos) << l.log;
    EXPECT_TRUE(fs::exists(log));
    EXPECT_EQ(read_file(snap), snapshot_text({a}, std::nullopt));
}

TEST_F(CacheLoad, UnreadableSnapshotMakesTheProcessReadOnly) {
    // The parent folder is made by the same call, which the journal below needs. Unlike a damaged
    // snapshot this one fails at reading, before there is any text to judge.
    fs::create_directories(snap);  // a folder where the snapshot should be cannot be read
    const cache::Entry a = make_entry("/a.jpg", 1);
    write_file(log, line(1, "/a.jpg", &a));
    Loaded l = load_logged(snap);
    EXPECT_TRUE(l.cache.read_only());
    EXPECT_NE(l.log.find(snap.string() + ": 分析缓存读不了，这个进程只读："), std::string::npos) << l.log;
    EXPECT_EQ(cachetest::contents(l.cache), (std::map<std::string, cache::Entry>{{"/a.jpg", a}}));
}

TEST_F(CacheLoad, EntriesWithNonFiniteVectorsAreDropped) {
    // One vector of each kind gets one bad value: a NaN in emb, a negative infinity in fe, a
    // positive one in sem. Each of them alone is enough to drop its entry.
    cache::Entry nan_emb = make_entry("/n.jpg", 1), inf_fe = make_entry("/f.jpg", 2), inf_sem = make_entry("/s.jpg", 3),
                 fine = make_entry("/ok.jpg", 4);
    nan_emb.emb[3] = std::numeric_limits<float>::quiet_NaN();
    inf_fe.fe = {{1.0f, -std::numeric_limits<float>::infinity()}};
    inf_sem.sem = {std::numeric_limits<float>::infinity()};
    // A damaged snapshot entry that a journal line replaced is kept, and not counted.
    cache::Entry broken = make_entry("/r.jpg", 5), repaired = make_entry("/r.jpg", 6);
    broken.emb[0] = std::numeric_limits<float>::infinity();
    fs::create_directories(snap.parent_path());
    // Damaged entries come from both files, so the check has to look at the result of the replay
    // and not at the snapshot alone. The three counted are /n.jpg, /f.jpg and /s.jpg.
    write_file(snap, snapshot_text({nan_emb, fine, broken}, 0));
    write_file(log, line(1, "/f.jpg", &inf_fe) + line(2, "/s.jpg", &inf_sem) + line(3, "/r.jpg", &repaired));
    Loaded l = load_logged(snap);
    EXPECT_EQ(cachetest::contents(l.cache),
              (std::map<std::string, cache::Entry>{{"/ok.jpg", fine}, {"/r.jpg", repaired}}));
    EXPECT_NE(l.log.find(snap.string() + ": 3 条记录的向量不是有限数，丢掉重新分析"), std::string::npos) << l.log;
    // A drop is not queued as a change, so the next save writes no removals for these paths.
    EXPECT_TRUE(l.cache.dirty.empty());
}

// The snapshot read through a small window must come to what the whole-text reader
// makes of the same text: the same entries, seq and error texts, whatever the shape.
TEST_F(CacheLoad, SnapshotReadThroughAWindowMatchesTheWholeTextReader) {
    cache::Entry a = make_entry("/a.jpg", 1), bad = make_entry("/bad.jpg", 2), c = make_entry("/c.jpg", 3);
    bad.emb[1] = std::numeric_limits<float>::quiet_NaN();
    cache::EntryMap written;
    for (const cache::Entry& e : {a, bad, c}) written.emplace(e.photo.path, std::make_shared<const cache::Entry>(e));
    ASSERT_TRUE(cache::write_snapshot(snap, written, 123456789012));
    const std::string as_written = read_file(snap);
    std::string entry_a, entry_bad;
    cache::write_entry(entry_a, a);
    cache::write_entry(entry_bad, bad);
    // White space stands between all the tokens, also before the first brace and after the last,
    // while the entries themselves keep the form the cache writes.
    const std::string spaced = " \n{ \"entries\" :\t{ \"/a.jpg\" : " + entry_a + " ,\r\n \"/bad.jpg\":" + entry_bad +
                               " } , \"seq\" : 9 }\n ";
    struct Case {
        const char* what;
        std::string text;
        bool reread = true;  // a shape the window's reader leaves to the whole-text reader
    };
    // Cases without a third value expect the fallback to the whole-text reader: other member
    // orders and every kind of damage. The first case must stay first, since the sweep of window
    // sizes below is tied to it.
    const std::vector<Case> cases = {
        {"as the cache writes it", as_written, false},
        {"white space everywhere", spaced, false},
        {"older version: no seq", snapshot_text({a, c}, std::nullopt), false},
        {"seq null", R"({"entries":{"/a.jpg":)" + entry_a + R"(},"seq":null})", false},
        {"no entries", R"({"entries":{},"seq":3})", false},
        {"a path twice, the later fine", R"({"entries":{"/a.jpg":)" + entry_bad + R"(,"/a.jpg":)" + entry_a + "}}", false},
        {"a path twice, the later bad", R"({"entries":{"/a.jpg":)" + entry_a + R"(,"/a.jpg":)" + entry_bad + "}}", false},
        {"escaped path", R"({"entries":{"/caf\u00e9\n.jpg":)" + entry_a + "}}", false},
        {"another member first", R"({"v":[1,{"x":null}],"entries":{"/a.jpg":)" + entry_a + R"(},"seq":2})"},
        {"seq first", R"({"seq":4,"entries":{"/a.jpg":)" + entry_a + "}}"},
        {"cut inside an entry", as_written.substr(0, as_written.size() / 2)},
        {"cut inside the seq", as_written.substr(0, as_written.size() - 3)},
        {"cut before the last brace", as_written.substr(0, as_written.size() - 1)},
        {"trailing characters", as_written + "x"},
        {"trailing comma", R"({"entries":{"/a.jpg":)" + entry_a + R"(,},"seq":1})"},
        {"an entry missing a field", R"({"entries":{"/a.jpg":{"tag":"t"}},"seq":1})"},
        {"a bad byte between entries", R"({"entries":{"/a.jpg":)" + entry_a + R"( ; "/c.jpg":)" + entry_a + "}}"},
        {"empty file", ""},
    };
    for (const Case& k : cases) {
        write_file(snap, k.text);
        // This result is the yardstick: the case table holds no expected entries or error texts of
        // its own, so a new shape needs just its text and whether it is reread.
        const Result<cache::BaseIn> whole = cache::BaseIn::deserialize(k.text);
        // Dropped entries by their text: a NaN equals nothing, itself included.
        auto text_of = [](const cache::Entry& e) {
            std::string out;
            cache::write_entry(out, e);
            return out;
        };
        std::map<std::string, cache::Entry> kept;
        std::map<std::string, std::string> dropped;
        if (whole)
            for (const auto& [key, e] : whole->entries) {
                // The windowed reader sorts the entries into two groups as it goes, so the
                // yardstick is split the same way. For a path that occurs twice the later value
                // alone decides the group.
                if (cache::has_non_finite_vector(*e))
                    dropped.emplace(key, text_of(*e));
                else
                    kept.emplace(key, *e);
            }
        // Every window from the smallest on past an entry's size puts its edge at every
        // byte of the first entries; the default one holds the whole file.
        std::vector<size_t> windows = {4u << 20, 64, 101, 997};
        // For the first case alone, sizes 65, 66 and so on up to 199 past the length of entry_a
        // are added; the other cases run with the four sizes above.
        if (&k == &cases[0])
            for (size_t w = 65; w < entry_a.size() + 200; ++w) windows.push_back(w);
        for (size_t window : windows) {
            SCOPED_TRACE(std::string(k.what) + ", window " + std::to_string(window));
            cache::LoadedEntries into;
            const cache::SnapshotRead got = cache::read_snapshot_file(snap, into, window);
            if (!whole) {
                EXPECT_EQ(got.state, cache::SnapshotRead::State::unparsable);
                EXPECT_EQ(got.error, whole.error());
                // Entries read before the damage was met must not stay behind. In the case cut
                // halfway an entry may be complete by then, and the caller would take it for part
                // of a good snapshot.
                EXPECT_TRUE(into.entries.empty() && into.dropped.empty());
                continue;
            }
            // Stops here on another state, because the comparisons below would say nothing about a
            // snapshot that was not read.
            ASSERT_EQ(got.state, cache::SnapshotRead::State::read) << got.error;
            EXPECT_EQ(got.reread, k.reread);
            // Both sides may lack a number, as with the older version and the null seq; that is
            // not the same as 0.
            EXPECT_EQ(got.seq, whole->seq);
            std::map<std::string, cache::Entry> got_kept;
            std::map<std::string, std::string> got_dropped;
            for (const auto& [key, e] : into.entries) got_kept.emplace(key, *e);
            for (const auto& [key, e] : into.dropped) got_dropped.emplace(key, text_of(*e));
            EXPECT_EQ(got_kept, kept);
            EXPECT_EQ(got_dropped, dropped);
        }
    }
}

// The hook is a plain function with no captures, so the path reaches it through this global. An
// empty path means that there is nothing to cut.
std::string g_truncate_path;
// Cuts the file to 100 bytes at the first read step and then clears the path, so later reads find
// the hook switched off. A test has to set the path again for each further cut.
void truncate_on_first_read(const char* step) {
    if (std::string_view(step) != "stream-read" || g_truncate_path.empty()) return;
    EXPECT_EQ(::truncate(g_truncate_path.c_str(), 100), 0);
    g_truncate_path.clear();
}

TEST_F(CacheLoad, SnapshotCutShortByAnotherProgramWhileItIsReadIsSetAside) {
    // A read file, not a mapped one: a file cut while it is read ends early and reads as
    // damaged, where a mapping would fault on the pages that are gone.
    // Larger than the load's window, so that the load reads it in more than one go.
    cache::EntryMap written;
    for (int i = 0; i < 450; ++i) {
        const cache::Entry e = make_entry("/p" + std::to_string(i) + ".jpg", i, 512, 3);
        written.emplace(e.photo.path, std::make_shared<const cache::Entry>(e));
    }
    ASSERT_TRUE(cache::write_snapshot(snap, written, 450));
    const std::string text = read_file(snap);
    // Guards the premise: should entries ever be written shorter, the file might fit in one window
    // of 4 MiB and the cut would no longer come between two reads.
    ASSERT_GT(text.size(), 4u << 20);
    {
        g_truncate_path = snap.string();
        cache::set_step_hook(truncate_on_first_read);
        cache::LoadedEntries into;
        // A window of 4096 bytes is far smaller than the file, so further reads are due after the
        // cut.
        const cache::SnapshotRead got = cache::read_snapshot_file(snap, into, 4096);
        // The hook outlives this test unless it is taken out, and would be called by later loads
        // too.
        cache::set_step_hook(nullptr);
        EXPECT_EQ(got.state, cache::SnapshotRead::State::unparsable);
        // The error must be the one for the 100 bytes left, so the verdict is about what the file
        // holds now and not about parts read before.
        EXPECT_EQ(got.error, cache::BaseIn::deserialize(text.substr(0, 100)).error());
        EXPECT_TRUE(into.entries.empty());
    }
    // A whole load of it keeps going as with any damaged snapshot.
    write_file(snap, text);
    // The first run used the path up, so it is set once more for the load.
    g_truncate_path = snap.string();
    cache::set_step_hook(truncate_on_first_read);
    seams::ScopedClock clock(1'765'000'000);
    Loaded l = load_logged(snap);
    cache::set_step_hook(nullptr);
    EXPECT_TRUE(l.cache.entries.empty());
    EXPECT_FALSE(l.cache.read_only());
    // What is set aside is the file as it stands after the cut, not the text the load had begun to
    // read.
    EXPECT_EQ(read_file(snap.parent_path() / "analysis-cache.json.corrupt-1765000000"), text.substr(0, 100));
}

TEST_F(CacheLoad, TheLatestValueOfAPathDecidesWhetherItIsDropped) {
    cache::Entry bad_then_fine = make_entry("/bf.jpg", 1), fine_then_bad = make_entry("/fb.jpg", 2),
                 bad_then_gone = make_entry("/bg.jpg", 3);
    bad_then_fine.emb[0] = std::numeric_limits<float>::infinity();
    bad_then_gone.emb[0] = std::numeric_limits<float>::infinity();
    cache::Entry fine = make_entry("/bf.jpg", 4), bad = make_entry("/fb.jpg", 5);
    bad.emb[0] = std::numeric_limits<float>::quiet_NaN();
    fs::create_directories(snap.parent_path());
    write_file(snap, snapshot_text({bad_then_fine, fine_then_bad, bad_then_gone}, 0));
    // /bf.jpg goes from bad to fine and stays. /fb.jpg goes from fine to bad and is the one
    // counted. /bg.jpg was bad but is removed by its line, so there is nothing left to drop or
    // count.
    write_file(log, line(1, "/bf.jpg", &fine) + line(2, "/fb.jpg", &bad) + line(3, "/bg.jpg", nullptr));
    Loaded l = load_logged(snap);
    EXPECT_EQ(cachetest::contents(l.cache), (std::map<std::string, cache::Entry>{{"/bf.jpg", fine}}));
    EXPECT_NE(l.log.find(snap.string() + ": 1 条记录的向量不是有限数，丢掉重新分析"), std::string::npos) << l.log;
}

TEST_F(CacheLoad, RewritingAnOlderSnapshotKeepsTheEntriesTheLoadDrops) {
    cache::Entry bad = make_entry("/bad.jpg", 1), fine = make_entry("/ok.jpg", 2);
    bad.fe = {{std::numeric_limits<float>::quiet_NaN()}};
    fs::create_directories(snap.parent_path());
    write_file(snap, snapshot_text({bad, fine}, std::nullopt));
    cache::AnalysisCache c = cache::load(snap);
    EXPECT_EQ(cachetest::contents(c), (std::map<std::string, cache::Entry>{{"/ok.jpg", fine}}));
    const Result<cache::BaseIn> rewritten = cache::BaseIn::deserialize(read_file(snap));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->seq, 0u);
    // The load leaves out /bad.jpg in memory, but the rewrite works from all that was read. The
    // file keeps both entries and changes in its number alone.
    EXPECT_EQ(rewritten->entries.size(), 2u);
}

TEST(CacheAccessors, SearchEmbeddingAndColour) {
    cache::AnalysisCache c;
    // The lengths decide: an emb of 512 can be searched as it is, one of 768 cannot. /sem.jpg has
    // the long emb too and becomes searchable through the 512 values put in its sem.
    cache::Entry b32 = make_entry("/b32.jpg", 1, 512), l14 = make_entry("/l14.jpg", 2, 768),
                 sem = make_entry("/sem.jpg", 3, 768);
    sem.sem.assign(512, 0.25f);
    sem.color = {0, 255, 7};
    for (const auto& e : {b32, l14, sem}) cachetest::put(c, e);
    ASSERT_TRUE(cache::search_embedding(c, "/b32.jpg"));
    // The same address shows that the result points into the entry and is no copy, so it must not
    // be used after the entry is gone.
    EXPECT_EQ(cache::search_embedding(c, "/b32.jpg")->data(), c.entries["/b32.jpg"]->emb.data());
    EXPECT_FALSE(cache::search_embedding(c, "/l14.jpg"));
    EXPECT_EQ(cache::search_embedding(c, "/sem.jpg")->size(), 512u);
    EXPECT_EQ((*cache::search_embedding(c, "/sem.jpg"))[0], 0.25f);
    EXPECT_FALSE(cache::search_embedding(c, "/none.jpg"));
    EXPECT_FALSE(cache::color_of(c, "/b32.jpg"));
    EXPECT_FALSE(cache::color_of(c, "/none.jpg"));
    ASSERT_TRUE(cache::color_of(c, "/sem.jpg"));
    EXPECT_EQ(std::vector<uint8_t>(cache::color_of(c, "/sem.jpg")->begin(), cache::color_of(c, "/sem.jpg")->end()),
              (std::vector<uint8_t>{0, 255, 7}));
}

TEST(CacheAccessors, NextKeyUnderSkipsKeptFoldersAndLookalikePrefixes) {
    cache::AnalysisCache c;
    // Each path tries one rule for the folders /a and /q without /a/b: /a/b/d.jpg lies in the kept
    // folder, /ab/e.jpg merely begins with the same letters, /a is the folder's own name, and
    // /z/a/f.jpg has the a further down.
    for (const char* p : {"/a/c.jpg", "/a/b/d.jpg", "/ab/e.jpg", "/a", "/z/a/f.jpg", "/q/x/g.jpg"})
        cachetest::put(c, make_entry(p, 1));
    std::set<std::string> got;
    // The iterator is shared by the calls of the loop: each call goes on behind the key it last
    // returned, until an empty result ends the walk.
    auto it = c.entries.cbegin();
    while (auto key = cache::next_key_under(it, c.entries.cend(), {"/a", "/q"}, {"/a/b"})) got.insert(*key);
    EXPECT_EQ(got, (std::set<std::string>{"/a/c.jpg", "/q/x/g.jpg"}));
    // Trailing separators do not matter, and "/" holds every absolute path.
    got.clear();
    // Back to the start, since the first walk has used the iterator up. This time /a is found
    // through "/", while /a/b/d.jpg and /z/a/f.jpg fall under the folders to skip.
    it = c.entries.cbegin();
    while (auto key = cache::next_key_under(it, c.entries.cend(), {"/a/", "/"}, {"/a/b//", "/z/"})) got.insert(*key);
    EXPECT_EQ(got, (std::set<std::string>{"/a", "/a/c.jpg", "/ab/e.jpg", "/q/x/g.jpg"}));
}

TEST(CacheAccessors, NextUnindexedFindsMissingEmbeddingsAndColours) {
    testsupport::TempDir dir;
    cache::AnalysisCache c;
    // The thumb path is set in any case and the file written on request, so an entry can name a
    // thumbnail that is not on disk.
    auto with_thumb = [&](const std::string& path, size_t emb, bool sem, bool color, bool thumb) {
        cache::Entry e = make_entry(path, 1, emb);
        e.photo.thumb = (dir / (path.substr(1) + ".thumb.jpg")).string();
        if (thumb) write_file(e.photo.thumb, "jpeg");
        if (sem) e.sem.assign(512, 0.1f);
        if (color) e.color = {1, 2, 3};
        cachetest::put(c, e);
    };
    with_thumb("/done", 512, false, true, true);
    with_thumb("/no-thumb", 768, false, false, false);
    with_thumb("/l14", 768, false, true, true);          // embedding missing
    with_thumb("/colourless", 512, false, false, true);  // only the colour is missing
    with_thumb("/sem-colourless", 768, true, false, true);
    // /missing has no entry and /no-thumb no thumbnail file; both must be passed over, although
    // /no-thumb lacks embedding and colour alike. /done has both and needs nothing.
    const std::vector<std::string> paths = {"/done", "/missing", "/no-thumb", "/l14", "/colourless", "/sem-colourless"};
    std::vector<std::pair<std::string, bool>> got;
    auto it = paths.cbegin();
    while (auto u = cache::next_unindexed(it, paths.cend(), c)) {
        // The flag separates the two kinds of work: true for /l14, whose 768 values do not count
        // as a search embedding, false where the colour alone is missing.
        got.emplace_back(u->path, u->embedding_missing);
        EXPECT_EQ(u->thumb, c.entries[u->path]->photo.thumb);
        EXPECT_EQ(u->size, c.entries[u->path]->size);
        EXPECT_EQ(u->mtime, c.entries[u->path]->mtime);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                       {"/l14", true}, {"/colourless", false}, {"/sem-colourless", false}}));
}

TEST(CacheAccessors, EntryMutLeavesHoldersTheirValueAndRestampMarksDirty) {
    cache::AnalysisCache c;
    cachetest::put(c, make_entry("/a.jpg", 1));
    // put has marked the path as changed; without this the check of dirty below would pass
    // whatever restamp does.
    c.dirty.clear();
    const cache::Entry* before = c.entries["/a.jpg"].get();
    // This second reference also keeps the old entry alive, so its address cannot be reused and
    // the comparison with before stays meaningful.
    cache::SharedEntry reader = c.entries["/a.jpg"];  // a reader keeps the old value
    // The entry has another holder, so the change goes into a new entry that takes its place in
    // the map. The reader keeps size 1001, and the vectors come along unchanged.
    cache::restamp(c, "/a.jpg", 42, -7);
    EXPECT_NE(c.entries["/a.jpg"].get(), before);
    EXPECT_EQ(reader->size, 1001u);
    EXPECT_EQ(c.entries["/a.jpg"]->size, 42u);
    EXPECT_EQ(c.entries["/a.jpg"]->mtime, -7);
    EXPECT_EQ(c.entries["/a.jpg"]->emb, reader->emb);
    EXPECT_EQ(c.dirty, (std::set<std::string>{"/a.jpg"}));

    // An unknown path is ignored: no entry is made for it and nothing is queued for saving.
    cache::restamp(c, "/none.jpg", 1, 1);
    EXPECT_EQ(c.dirty.size(), 1u);
    EXPECT_FALSE(c.entries.contains("/none.jpg"));
}

TEST(CacheAccessors, SetAsidePathKeepsTheFolderAndCountsUnixSeconds) {
    {
        seams::ScopedClock clock(42);
        EXPECT_EQ(cache::set_aside_path("/data/projects.json"), "/data/projects.json.corrupt-42");
    }
    // A time before 1970 counts as 0, which keeps a second minus sign out of the file name.
    seams::ScopedClock before_1970(-5);
    EXPECT_EQ(cache::set_aside_path("/data/analysis-cache.json"), "/data/analysis-cache.json.corrupt-0");
}

// The child side of the two-process test: loads the cache given in the environment
// and reports what it found.
TEST(CacheTwoProcesses, Child) {
    // In an ordinary run of all tests the variable is not set and the test skips itself.
    const char* snap = std::getenv("ZL_CACHE_CHILD_SNAPSHOT");
    if (!snap) GTEST_SKIP() << "runs only as the child of SecondProcessWorksReadOnly";
    cache::AnalysisCache c = cache::load(snap);
    // The parent searches the output for this text, so its wording must change on both sides
    // together. It is printed before the put below, hence three entries in both runs.
    std::printf("child: read_only=%d entries=%zu seq=%llu\n", c.read_only() ? 1 : 0, c.entries.size(),
                static_cast<unsigned long long>(c.seq));
    // Tries to write in either role: read-only, the journal must stay as it was; writable, the
    // entry must reach the disk.
    cachetest::put(c, make_entry("/child.jpg", 9));
    cachetest::save(c);
    std::fflush(stdout);
}

TEST(CacheTwoProcesses, SecondProcessWorksReadOnly) {
    testsupport::TempDir dir;
    const fs::path snap = dir / "analysis-cache.json";
    cache::AnalysisCache first = cache::load(snap);
    for (int i = 0; i < 3; ++i) cachetest::put(first, make_entry("/p" + std::to_string(i), i));
    cachetest::save(first);
    // Taken before the child runs, to show afterwards that it did not touch a byte.
    const std::string journal = read_file(cache::journal_path(snap));

    ::setenv("ZL_CACHE_CHILD_SNAPSHOT", snap.c_str(), 1);
    // Runs this same test program again with a filter for the one test. The child inherits the
    // environment, so the variable has to be set before the call.
    testsupport::RunResult r = testsupport::run({"/proc/self/exe", "--gtest_filter=CacheTwoProcesses.Child"});
    ::unsetenv("ZL_CACHE_CHILD_SNAPSHOT");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("child: read_only=1 entries=3 seq=3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(snap.string() + ": 另一个泽林进程正在用这份分析缓存，这个进程只读（分析结果不落盘）"),
              std::string::npos)
        << r.out;
    // The child has tried to save /child.jpg by now; equal text proves that its save wrote
    // nothing.
    EXPECT_EQ(read_file(cache::journal_path(snap)), journal);

    // Once the first process lets go, a new process writes again.
    first = cache::AnalysisCache{};
    ::setenv("ZL_CACHE_CHILD_SNAPSHOT", snap.c_str(), 1);
    r = testsupport::run({"/proc/self/exe", "--gtest_filter=CacheTwoProcesses.Child"});
    ::unsetenv("ZL_CACHE_CHILD_SNAPSHOT");
    EXPECT_NE(r.out.find("child: read_only=0 entries=3 seq=3"), std::string::npos) << r.out;
    // Three entries of the first process and /child.jpg, which the second child could save because
    // the lock was free.
    EXPECT_EQ(cache::load(snap).entries.size(), 4u);
}

}  // namespace
