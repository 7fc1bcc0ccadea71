// The analysis cache: every analysed photo's Entry, kept across runs as a snapshot
// ("analysis-cache.json") plus an append-only journal ("analysis-cache.log"), guarded
// by a lock file so that one process writes them while others read them read-only.
// Saving (journal appends and compaction) is in cache/journal.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/fsys.h"
#include "base/result.h"
#include "cache/entry.h"

namespace cache {

namespace fs = std::filesystem;

// The file name of the snapshot in the data folder.
inline constexpr const char* kSnapshotName = "analysis-cache.json";

// The files beside a snapshot, named by replacing its extension.
fs::path journal_path(const fs::path& snapshot);      // "analysis-cache.log"
fs::path old_journal_path(const fs::path& snapshot);  // "analysis-cache.log.old"
fs::path lock_path(const fs::path& snapshot);         // "analysis-cache.lock"
fs::path temp_path(const fs::path& snapshot);         // "analysis-cache.tmp"

// The file state shared by the cache and every save still running; freed with its
// last holder, which closes the lock file and so releases the lock.
struct CacheJournal {
    std::mutex lock;                          // the journal lock: serialises every write to the journal files
    uint64_t journal_len = 0;                 // under `lock`: length of "analysis-cache.log" as last known
    std::atomic<uint64_t> recorded_len{0};    // journal length recorded at the last save
    std::atomic<uint64_t> snapshot_len{0};    // snapshot size after the load or the last snapshot write
    fsys::Fd lock_file;                       // the lock file while this process holds its lock
    std::atomic<bool> compacting{false};      // a compaction is under way
    std::atomic<bool> rewrite_needed{false};  // the next save must compact
    bool read_only = false;                   // fixed at load: never write the cache files

    CacheJournal() = default;
    CacheJournal(const CacheJournal&) = delete;
    CacheJournal& operator=(const CacheJournal&) = delete;
};

// The in-memory cache. The owner's lock (the Engine's cache slot) guards all of it;
// saves share only `journal`. Not copyable: two copies would hand out the same
// sequence numbers.
struct AnalysisCache {
    fs::path path;                          // the snapshot file
    EntryMap entries;                       // current entries, shared read-only
    std::set<std::string> dirty;            // paths changed since the last save
    std::shared_ptr<CacheJournal> journal;  // file state shared with running saves
    uint64_t seq = 0;                       // last sequence number handed out or found on disk

    AnalysisCache() = default;
    AnalysisCache(AnalysisCache&&) = default;
    AnalysisCache& operator=(AnalysisCache&&) = default;
    AnalysisCache(const AnalysisCache&) = delete;
    AnalysisCache& operator=(const AnalysisCache&) = delete;

    bool read_only() const { return journal && journal->read_only; }
};

// No run hands out a sequence number near this (a million saved changes a second would
// take 285 years to reach it), so a journal line beyond it is damage or a hand edit, and
// counting on from it would wrap the counter below every later line.
inline constexpr uint64_t kSeqCeiling = uint64_t{1} << 53;

// A counter found above this at load (only a damaged or hand-edited file holds one) is
// numbered afresh from 0 then, so that no run counting on from it can pass the ceiling.
inline constexpr uint64_t kSeqRenumberAbove = kSeqCeiling / 2;

// Loads the cache of a snapshot path (the data folder's "analysis-cache.json"): takes
// the lock or goes read-only, reads the snapshot (setting an unparsable one aside),
// replays the journals by sequence number and drops entries with non-finite vectors.
// Never fails: every problem is logged and ends in an empty start, read-only mode, or both.
AnalysisCache load(const fs::path& snapshot);

// Entries as a load places them: a value holding a NaN or an infinity is left out
// (its photo is analysed again) and kept aside under its path until a later value
// of the path replaces it.
struct LoadedEntries {
    EntryMap entries;
    EntryMap dropped;

    void put(std::string key, SharedEntry e);
    void remove(const std::string& key);
    void clear();
};

// What reading the snapshot file came to.
struct SnapshotRead {
    enum class State { missing, unreadable, unparsable, read };
    State state = State::missing;
    std::string error;            // unreadable, unparsable: why
    std::optional<uint64_t> seq;  // read: absent in a snapshot of an older version
    bool reread = false;          // the text went to the whole-text reader
};

// Reads the snapshot file into `into` (empty on anything but `read`). The file passes
// through a small window, each entry decoded and its vectors checked as it goes by,
// so the text is never whole in memory; a text of any other shape than the one the
// cache writes, a damaged one included, is read again whole by the full reader, so
// that every outcome and error text is that of BaseIn::deserialize.
SnapshotRead read_snapshot_file(const fs::path& snapshot, LoadedEntries& into, size_t window = 4u << 20);

class FileText;
// The snapshot's text parsed, its pages handed back to the system as the parse passes
// them, so that the text and the entries made from it are never both whole in memory.
Result<BaseIn> read_snapshot_releasing(FileText& text);

// The cache of a slot, loaded from the data folder's "analysis-cache.json" by the
// first user; call with the slot's lock held.
AnalysisCache& ensure_loaded(std::shared_ptr<AnalysisCache>& slot, const fs::path& data_folder);

// Writes a complete snapshot of `entries` with `seq` through "analysis-cache.tmp"
// (synced, renamed over the snapshot); on failure the old snapshot stays untouched.
Result<void> write_snapshot(const fs::path& snapshot, const EntryMap& entries, uint64_t seq);

// The name an unreadable file is set aside under: "<name>.corrupt-<unix seconds>"
// in the same folder (0 seconds when the clock is before 1970).
fs::path set_aside_path(const fs::path& file);

// Moves an unparsable file out of the way (to set_aside_path) so that nothing overwrites
// it, with one log line naming the file and `error`; false when it is still in place.
bool set_aside(const fs::path& file, const std::string& error);

// The changeable Entry of a slot: a deep copy that replaces the shared one in the
// slot; other holders keep the old value.
Entry& entry_mut(SharedEntry& slot);

// Gives the entry of `path` a new size and modification time and marks it dirty;
// nothing when the path has no entry.
void restamp(AnalysisCache& cache, const std::string& path, uint64_t size, int64_t mtime);

// The entry's colour signature, or nothing when there is no entry or it is empty.
// A view into the stored entry: use it while holding the cache lock.
std::optional<std::span<const uint8_t>> color_of(const AnalysisCache& cache, const std::string& path);

// The entry's text-search embedding: sem when not empty, else emb when it has 512
// values, else nothing. A view, like color_of.
std::optional<std::span<const float>> search_embedding(const AnalysisCache& cache, const std::string& path);

// Advances `it` to the next key under one of `folders` ("<folder>/" prefix) and under
// none of `kept`, and answers a copy of it; nothing at the end.
std::optional<std::string> next_key_under(EntryMap::const_iterator& it, EntryMap::const_iterator end,
                                          const std::vector<std::string>& folders,
                                          const std::vector<std::string>& kept);

// A photo that still needs search indexing.
struct Unindexed {
    std::string path;
    std::string thumb;
    uint64_t size = 0;
    int64_t mtime = 0;
    bool embedding_missing = false;  // false: only the colour signature is missing
};

// Advances `it` to the next path with an entry, an existing thumbnail file, and a
// missing search embedding or colour signature; nothing at the end.
std::optional<Unindexed> next_unindexed(std::vector<std::string>::const_iterator& it,
                                        std::vector<std::string>::const_iterator end, const AnalysisCache& cache);

}  // namespace cache
