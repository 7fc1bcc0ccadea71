// Saving the analysis cache in two halves: prepare_save under the cache lock takes
// the changed paths and decides between a journal append and a compaction into a new
// snapshot; run_save carries the job out after the lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cache/cache.h"

namespace cache {

// A journal of this many bytes (and more than half the snapshot) makes the next save compact.
inline constexpr uint64_t kCompactBytes = 8'388'608;

// One change: the entry's new value for key under number seq, or none for a removal.
struct ChangeRecord {
    std::string key;
    uint64_t seq = 0;
    SharedEntry entry;
};

// The work of one save.
struct SaveJob {
    enum class Kind { nothing, append, compact };
    Kind kind = Kind::nothing;
    fs::path snapshot;
    std::shared_ptr<CacheJournal> journal;
    std::vector<ChangeRecord> records;  // append: in sequence order
    EntryMap entries;                   // compact: a copy of the map, entries shared
    uint64_t seq = 0;                   // compact: the cache's seq at preparation
};

// With the cache lock held: the bytes the journal line of one more photo at `path` may take,
// judged by the longest line of a few of the cache's entries (a fixed allowance when it has none).
uint64_t line_room(const AnalysisCache& cache, std::string_view path);

// With the cache lock held: the bytes the next save writes as a new snapshot when it must
// compact (the snapshot and the journal as they are, which the new one folds together); 0
// when the next save appends.
uint64_t compaction_room(const AnalysisCache& cache);

// With the cache lock held: takes the dirty paths and answers the save to run. A
// read-only cache drops them and answers nothing. Never fails.
SaveJob prepare_save(AnalysisCache& cache);

// Without the cache lock: carries the job out. Never fails; problems are logged and
// remembered in rewrite_needed so that the next save writes a full snapshot.
void run_save(SaveJob job);

// run_save on a new detached thread.
void background_save(SaveJob job);

// Takes every dirty path in byte order and numbers them from seq + 1 on.
std::vector<ChangeRecord> drain_dirty(AnalysisCache& cache);

// The journal lines of the records, or "<key>: <reason>" when one cannot be encoded.
Result<std::string> encode_lines(const std::vector<ChangeRecord>& records);

// With the journal lock held: appends the bytes to "analysis-cache.log" and syncs them;
// a failed write or sync cuts the file back, so a failed batch never stays partly in it.
// While the disk has plenty of room the file keeps kJournalReserve bytes taken ahead of its
// end, so that a few lines (a mark's new stamps) still go in once the disk is full.
inline constexpr uint64_t kJournalReserve = 4 << 20;
Result<void> append_journal(const fs::path& snapshot, uint64_t& journal_len, std::string_view bytes);

}  // namespace cache
