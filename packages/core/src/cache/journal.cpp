#include "cache/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "cache/files.h"

namespace cache {

namespace {

bool compaction_due(const CacheJournal& j) {
    if (j.rewrite_needed.load(std::memory_order_relaxed)) return true;
    const uint64_t recorded = j.recorded_len.load(std::memory_order_relaxed);
    return recorded >= kCompactBytes && recorded > j.snapshot_len.load(std::memory_order_relaxed) / 2;
}

// True when an open file's last byte is not "\n": a batch whose failed write could not
// be cut back. A "\n" goes first then, so that the torn line cannot swallow the next one.
bool ends_torn(const fsys::Fd& fd) {
    struct stat st {};
    char last = '\n';
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
    return last != '\n';
}

// Appends `bytes` after a separating "\n" when the file ends torn; answers the bytes added.
fsys::IoResult<size_t> append_after(const fsys::Fd& fd, std::string_view bytes) {
    const bool torn = ends_torn(fd);
    if (torn) TRY(fsys::write_all(fd, "\n"));
    TRY(fsys::write_all(fd, bytes));
    return bytes.size() + (torn ? 1 : 0);
}

// Moves "analysis-cache.log" out of the way of a compaction, with the journal lock held.
void rotate_journal(const fs::path& snapshot, uint64_t& journal_len) {
    const fs::path log = journal_path(snapshot);
    const fs::path old = old_journal_path(snapshot);
    std::error_code ec;
    if (!fs::exists(log, ec)) return;
    if (!fs::exists(old, ec)) {
        if (fsys::rename(log.string(), old.string())) {
            journal_len = 0;
            sync_folder(snapshot.parent_path());
            step("journal-rotated");
        }
        return;
    }
    // An earlier compaction did not finish: its lines stay in the old journal, and this
    // journal's lines join them there before this journal goes.
    Result<std::optional<FileText>> bytes = FileText::read(log);
    if (bytes && *bytes) {
        if (fsys::IoResult<fsys::Fd> fd = fsys::open(old.string(), O_RDWR | O_APPEND)) {
            fsys::IoResult<size_t> added = append_after(*fd, (*bytes)->text());
            const bool synced = added && fsys::fsync(*fd);
            fd->close();
            step("journal-merged");
            if (synced && fsys::remove(log.string())) sync_folder(snapshot.parent_path());
        }
    }
    journal_len = size_of_file(log).value_or(0);
}

// Takes the reserve ahead of the journal's end, which its size does not count, only while the
// disk has far more room than that: on a disk nearly full it would take the last room of others.
// A file system that cannot do it keeps no reserve.
void keep_reserve(const fsys::Fd& fd, const std::string& folder, uint64_t end) {
    constexpr uint64_t kPlenty = 16 * kJournalReserve;
    if (errors::free_space(folder).value_or(0) < kPlenty) return;
    (void)::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(kJournalReserve));
}

}  // namespace

uint64_t line_room(const AnalysisCache& cache, std::string_view path) {
    // A photo analysed with every model is about this long; a cache of other photos says better.
    constexpr uint64_t kAllowance = 16 << 10;
    constexpr size_t kSample = 64;
    uint64_t longest = 0;
    size_t seen = 0;
    std::string line;
    for (const auto& [key, entry] : cache.entries) {
        if (seen++ == kSample) break;
        line.clear();
        write_line(line, cache.seq, key, entry.get());
        longest = std::max<uint64_t>(longest, line.size());
    }
    // The key and the photo's own path are this photo's, and may be longer.
    return (seen == 0 ? kAllowance : longest) + 2 * path.size();
}

uint64_t compaction_room(const AnalysisCache& cache) {
    const CacheJournal& j = *cache.journal;
    if (j.read_only || !compaction_due(j)) return 0;
    return j.snapshot_len.load(std::memory_order_relaxed) + j.recorded_len.load(std::memory_order_relaxed);
}

std::vector<ChangeRecord> drain_dirty(AnalysisCache& cache) {
    std::vector<ChangeRecord> records;
    records.reserve(cache.dirty.size());
    // std::set<std::string> already holds the paths in byte order.
    for (const std::string& path : cache.dirty) {
        ChangeRecord r;
        r.key = path;
        r.seq = ++cache.seq;
        if (auto it = cache.entries.find(path); it != cache.entries.end()) r.entry = it->second;
        records.push_back(std::move(r));
    }
    cache.dirty.clear();
    return records;
}

Result<std::string> encode_lines(const std::vector<ChangeRecord>& records) {
    std::string out;
    out.reserve(records.size() * 8192);
    for (const ChangeRecord& r : records) {
        // A text the reader would reject cannot be stored: an entry holding one is
        // journalled as removed (so an older stored value cannot come back), and a path
        // that is such a text never had a line to begin with.
        if (!text::is_utf8(r.key)) continue;
        const bool keep = r.entry && storable(r.key, *r.entry);
        write_line(out, r.seq, r.key, keep ? r.entry.get() : nullptr);
    }
    return out;
}

Result<void> append_journal(const fs::path& snapshot, uint64_t& journal_len, std::string_view bytes) {
    make_data_folder(snapshot);
    const fs::path log = journal_path(snapshot);
    // A full disk is told as every writer tells it, with the cache's folder and the batch's bytes.
    auto failure = [&](const fsys::IoError& error) {
        return fail(errors::space_in(error, snapshot.parent_path().string(), bytes.size()).value_or(error.text()));
    };
    fsys::IoResult<fsys::Fd> fd = fsys::open(log.string(), O_RDWR | O_APPEND | O_CREAT, 0666);
    if (!fd) return failure(fd.error());
    struct stat st {};
    const uint64_t len = ::fstat(fd->get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : journal_len;
    fsys::IoResult<size_t> added = append_after(*fd, bytes);
    step("journal-written");
    fsys::IoResult<void> synced = added ? fsys::fsync(*fd) : fsys::IoResult<void>(std::unexpected(added.error()));
    if (!synced) {
        if (::ftruncate(fd->get(), static_cast<off_t>(len)) == 0) (void)fsys::fsync(*fd);
        journal_len = len;
        return failure(synced.error());
    }
    // A journal that was just created needs its folder entry on disk as well.
    if (len == 0) sync_folder(snapshot.parent_path());
    journal_len = len + *added;
    keep_reserve(*fd, snapshot.parent_path().string(), journal_len);
    fd->close();
    step("journal-synced");
    return {};
}

SaveJob prepare_save(AnalysisCache& cache) {
    SaveJob job;
    job.snapshot = cache.path;
    job.journal = cache.journal;
    CacheJournal& j = *cache.journal;
    if (j.read_only) {
        cache.dirty.clear();
        return job;
    }
    if (!compaction_due(j) || j.compacting.exchange(true)) {
        if (cache.dirty.empty()) return job;
        job.kind = SaveJob::Kind::append;
        job.records = drain_dirty(cache);
        return job;
    }
    j.rewrite_needed = false;
    std::vector<ChangeRecord> records = drain_dirty(cache);
    {
        std::lock_guard guard(j.lock);
        if (!records.empty()) {
            Result<std::string> lines = encode_lines(records);
            Result<void> appended =
                lines ? append_journal(cache.path, j.journal_len, *lines) : Result<void>(fail(lines.error()));
            if (!appended)
                applog::write(
                    fill("{}: 整理前没能先记进日志：{}", {journal_path(cache.path).string(), appended.error()}));
        }
        rotate_journal(cache.path, j.journal_len);
        j.recorded_len = j.journal_len;
    }
    job.kind = SaveJob::Kind::compact;
    job.entries = cache.entries;
    job.seq = cache.seq;
    return job;
}

void run_save(SaveJob job) {
    CacheJournal& j = *job.journal;
    switch (job.kind) {
        case SaveJob::Kind::nothing:
            return;
        case SaveJob::Kind::append: {
            Result<std::string> lines = encode_lines(job.records);
            Result<void> appended;
            if (lines) {
                std::lock_guard guard(j.lock);
                appended = append_journal(job.snapshot, j.journal_len, *lines);
                j.recorded_len = j.journal_len;
            } else {
                appended = fail(lines.error());
            }
            if (!appended) {
                applog::write(fill("{}: 分析缓存写不进去，下次存时整份重写：{}",
                                   {journal_path(job.snapshot).string(), appended.error()}));
                j.rewrite_needed = true;
            }
            return;
        }
        case SaveJob::Kind::compact: {
            step("compact-begin");
            Result<void> written = write_snapshot(job.snapshot, job.entries, job.seq);
            if (written) {
                std::error_code ec;
                fs::remove(old_journal_path(job.snapshot), ec);
                j.snapshot_len = size_of_file(job.snapshot).value_or(0);
            } else {
                applog::write(fill("{}: 分析缓存整理没写成，下次再试：{}", {job.snapshot.string(), written.error()}));
                j.rewrite_needed = true;
            }
            step("compact-end");
            j.compacting = false;
            return;
        }
    }
}

void background_save(SaveJob job) {
    std::thread([job = std::move(job)]() mutable {
        try {
            run_save(std::move(job));
        } catch (...) {
            applog::write("analysis cache: background save stopped by an unexpected failure");
        }
    }).detach();
}

}  // namespace cache
