#include "cache_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "applog.h"
#include "cache_files.h"
#include "text.h"

namespace cache {

namespace {

bool compaction_due(const CacheJournal& j) {
    if (j.rewrite_needed.load(std::memory_order_relaxed)) return true;
    const uint64_t recorded = j.recorded_len.load(std::memory_order_relaxed);
    return recorded >= kCompactBytes && recorded > j.snapshot_len.load(std::memory_order_relaxed) / 2;
}

// Writes all of `bytes` at the end of an open file; 0 or an errno.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// True when a file's last byte is not "\n": a batch whose failed write could not be cut
// back. A "\n" goes first then, so that the torn line cannot swallow the next good one.
bool ends_torn(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    ::close(fd);
    return last != '\n';
}

// Moves "analysis-cache.log" out of the way of a compaction, with the journal lock held.
void rotate_journal(const fs::path& snapshot, uint64_t& journal_len) {
    const fs::path log = journal_path(snapshot);
    const fs::path old = old_journal_path(snapshot);
    std::error_code ec;
    if (!fs::exists(log, ec)) return;
    if (!fs::exists(old, ec)) {
        if (::rename(log.c_str(), old.c_str()) == 0) {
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
        const int fd = ::open(old.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            const std::string_view data = (*bytes)->text();
            int error = ends_torn(old) ? write_all(fd, "\n") : 0;
            if (error == 0) error = write_all(fd, data);
            if (error == 0) error = sync_fd(fd);
            ::close(fd);
            step("journal-merged");
            if (error == 0 && ::unlink(log.c_str()) == 0) sync_folder(snapshot.parent_path());
        }
    }
    journal_len = size_of_file(log).value_or(0);
}

}  // namespace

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
    std::error_code ec;
    if (snapshot.has_parent_path()) fs::create_directories(snapshot.parent_path(), ec);
    const fs::path log = journal_path(snapshot);
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error(errno));
    struct stat st {};
    const uint64_t len = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : journal_len;
    const bool torn = len > 0 && ends_torn(log);
    int error = torn ? write_all(fd, "\n") : 0;
    if (error == 0) error = write_all(fd, bytes);
    step("journal-written");
    if (error == 0) error = sync_fd(fd);
    if (error != 0) {
        if (::ftruncate(fd, static_cast<off_t>(len)) == 0) sync_fd(fd);
        journal_len = len;
        ::close(fd);
        return fail(os_error(error));
    }
    // A journal that was just created needs its folder entry on disk as well.
    if (len == 0) sync_folder(snapshot.parent_path());
    journal_len = len + bytes.size() + (torn ? 1 : 0);
    ::close(fd);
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
            Result<void> appended = lines ? append_journal(cache.path, j.journal_len, *lines)
                                          : Result<void>(fail(lines.error()));
            if (!appended)
                applog::write(fill("{}: 整理前没能先记进日志：{}", {journal_path(cache.path).string(),
                                          appended.error()}));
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
                applog::write(fill("{}: 分析缓存写不进去，下次存时整份重写：{}", {journal_path(job.snapshot).string(), appended.error()}));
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
