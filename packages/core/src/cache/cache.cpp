#include "cache/cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/seams.h"
#include "base/text.h"
#include "cache/files.h"
#include "json/json.h"
#include "json/writer.h"

namespace cache {

namespace {

fs::path sibling(const fs::path& snapshot, const char* extension) {
    fs::path p = snapshot;
    p.replace_extension(extension);
    return p;
}

struct LockOutcome {
    fsys::Fd file;
    bool read_only = false;
};

LockOutcome take_lock(const fs::path& snapshot) {
    LockOutcome out;
    fsys::IoResult<fsys::Fd> file = fsys::open(lock_path(snapshot).string(), O_WRONLY | O_CREAT, 0666);
    if (!file) return out;  // writable without a lock, silently
    int rc;
    do {
        rc = ::flock(file->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        out.file = std::move(*file);
        return out;
    }
    const int error = errno;
    if (error == EWOULDBLOCK) {
        applog::write(
            fill("{}: 另一个泽林进程正在用这份分析缓存，这个进程只读（分析结果不落盘）", {snapshot.string()}));
        out.read_only = true;
    } else {
        applog::write(fill("{}: 文件锁不可用，照旧读写：{}", {snapshot.string(), errors::IoError::os(error).text()}));
    }
    return out;
}

// Cuts an incomplete last line off a journal's bytes (and off the file when writable).
std::string_view complete_lines(const fs::path& file, std::string_view bytes, bool read_only) {
    const size_t nl = bytes.rfind('\n');
    const size_t cut = nl == std::string::npos ? 0 : nl + 1;
    if (cut < bytes.size() && !read_only) {
        if (fsys::IoResult<fsys::Fd> fd = fsys::open(file.string(), O_WRONLY)) {
            if (::ftruncate(fd->get(), static_cast<off_t>(cut)) == 0) (void)fsys::fsync(*fd);
        }
    }
    return bytes.substr(0, cut);
}

struct Replay {
    uint64_t base = 0;
    uint64_t max = 0;
    std::unordered_map<std::string, uint64_t> applied;
    size_t beyond = 0;  // lines of the current file whose seq is above kSeqCeiling
};

void replay_lines(std::string_view lines, Replay& r, LoadedEntries& entries) {
    while (!lines.empty()) {
        const size_t nl = lines.find('\n');
        const std::string_view line = lines.substr(0, nl);
        lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
        if (line.empty()) continue;
        Result<LineIn> parsed = LineIn::deserialize(line);
        if (!parsed) continue;
        LineIn& in = *parsed;
        if (in.seq > kSeqCeiling) {
            ++r.beyond;
            continue;
        }
        r.max = std::max(r.max, in.seq);
        if (in.seq <= r.base) continue;
        auto [it, fresh] = r.applied.try_emplace(in.key, in.seq);
        if (!fresh) {
            if (in.seq <= it->second) continue;
            it->second = in.seq;
        }
        if (!in.e) {
            entries.remove(in.key);
        } else {
            entries.put(std::move(in.key), std::make_shared<const Entry>(std::move(*in.e)));
        }
    }
}

void remove_quietly(const fs::path& file) {
    (void)fsys::remove(file.string());
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads a snapshot of the shape the cache writes, {"entries":{"path":{...},...},"seq":N},
// through a FileStream: every entry is parsed by a JSON reader of its own over the
// window, re-run with more of the file when it stops near the window's end. It answers
// false on anything else (another member, another order, a fault), which the whole-text
// reader then takes up; so this one need not word any error.
class SnapshotStream {
public:
    SnapshotStream(FileStream& in, LoadedEntries& into) : in_(in), into_(into) {}

    std::optional<uint64_t> seq;

    Result<bool> read() {
        if (!TRY(take('{')) || !TRY(take_word("\"entries\"")) || !TRY(take(':')) || !TRY(take('{'))) return false;
        std::optional<char> c = TRY(next());
        if (c == '}') {
            in_.consume(1);
        } else {
            for (;;) {
                if (c != '"') return false;
                std::string key;
                std::shared_ptr<Entry> entry;
                // The member is read as the member of an object inside an array, so that
                // the reader's nesting limit counts as it does over the whole text.
                const bool whole = TRY(piece("[{", [&](json::Reader& r) -> Result<void> {
                    TRY(r.begin_array());
                    TRY(r.begin_object());
                    std::string_view name;
                    if (!TRY(r.next_member(name))) return fail("no member");
                    key.assign(name);
                    entry = std::make_shared<Entry>();
                    return json::read(r, *entry);
                }));
                if (!whole) return false;
                into_.put(std::move(key), std::move(entry));  // a path given twice: the later wins
                c = TRY(next());
                if (c == ',') {
                    in_.consume(1);
                    c = TRY(next());
                    continue;
                }
                if (c != '}') return false;
                in_.consume(1);
                break;
            }
        }
        c = TRY(next());
        if (c == ',') {
            in_.consume(1);
            if (!TRY(take_word("\"seq\"")) || !TRY(take(':'))) return false;
            (void)TRY(next());
            if (!TRY(piece("", [&](json::Reader& r) { return json::read(r, seq); }))) return false;
            if (!TRY(take('}'))) return false;
        } else if (c == '}') {
            in_.consume(1);
        } else {
            return false;
        }
        return !TRY(next()).has_value();
    }

private:
    // The next byte after white space, reading on as needed; nothing at the file's end.
    Result<std::optional<char>> next() {
        for (;;) {
            const std::span<char> w = in_.window();
            size_t i = 0;
            while (i < w.size() && is_space(w[i])) ++i;
            in_.consume(i);
            if (i < w.size()) return w[i];
            if (!TRY(in_.more())) return std::nullopt;
        }
    }

    // Consumes `c` when it comes next (after white space).
    Result<bool> take(char c) {
        if (TRY(next()) != c) return false;
        in_.consume(1);
        return true;
    }

    // Consumes exactly `word` when it comes next (after white space).
    Result<bool> take_word(std::string_view word) {
        (void)TRY(next());
        while (in_.window().size() < word.size())
            if (!TRY(in_.more())) return false;
        if (std::string_view(in_.window().data(), word.size()) != word) return false;
        in_.consume(word.size());
        return true;
    }

    // Runs `parse` on a reader over the window, opened by `prefix` (written into the
    // consumed bytes before it), until it succeeds on bytes the window holds whole: a
    // number that ends the window might go on past it. Consumes what it read; false
    // when it fails away from the window's end or at the file's end.
    template <typename Parse>
    Result<bool> piece(std::string_view prefix, Parse&& parse) {
        for (;;) {
            const std::span<char> w = in_.window();
            std::memcpy(w.data() - prefix.size(), prefix.data(), prefix.size());
            json::Reader r(std::string_view(w.data() - prefix.size(), w.size() + prefix.size()));
            const bool parsed = static_cast<bool>(parse(r));
            const size_t used = std::max(r.offset(), prefix.size()) - prefix.size();
            if (parsed && (used < w.size() || in_.at_end())) {
                in_.consume(used);
                return true;
            }
            constexpr size_t kNearEnd = 16;
            if (in_.at_end() || (!parsed && used + kNearEnd < w.size())) return false;
            (void)TRY(in_.more());
        }
    }

    FileStream& in_;
    LoadedEntries& into_;
};

}  // namespace

fs::path journal_path(const fs::path& snapshot) {
    return sibling(snapshot, ".log");
}
fs::path old_journal_path(const fs::path& snapshot) {
    return sibling(snapshot, ".log.old");
}
fs::path lock_path(const fs::path& snapshot) {
    return sibling(snapshot, ".lock");
}
fs::path temp_path(const fs::path& snapshot) {
    return sibling(snapshot, ".tmp");
}

fs::path set_aside_path(const fs::path& file) {
    const int64_t secs = std::max<int64_t>(0, seams::unix_seconds());
    fs::path out = file;
    out += ".corrupt-" + std::to_string(secs);
    return out;
}

bool set_aside(const fs::path& file, const std::string& error) {
    const fs::path aside = set_aside_path(file);
    auto moved = fsys::rename(file.string(), aside.string());
    const std::string head = text::lossy_utf8(file.string()) + ": " + error;
    if (!moved) {
        applog::write(head + "; not set aside as " + text::lossy_utf8(aside.string()) + ": " + moved.error().text());
        return false;
    }
    applog::write(head + "; set aside as " + text::lossy_utf8(aside.string()));
    return true;
}

Result<BaseIn> read_snapshot_releasing(FileText& text) {
    // The text goes back a few MiB at a time. (An error position past released text
    // counts no line breaks there; snapshots hold none.)
    struct Release {
        FileText& text;
        size_t next = 0;
    } release{text};
    return read_snapshot(text.text(),
                         [](void* context, size_t offset) {
                             auto& r = *static_cast<Release*>(context);
                             if (offset < r.next) return;
                             r.text.release_before(offset);
                             r.next = offset + (8u << 20);
                         },
                         &release);
}

void LoadedEntries::put(std::string key, SharedEntry e) {
    if (has_non_finite_vector(*e)) {
        entries.erase(key);
        dropped.insert_or_assign(std::move(key), std::move(e));
        return;
    }
    if (!dropped.empty()) dropped.erase(key);
    entries.insert_or_assign(std::move(key), std::move(e));
}

void LoadedEntries::remove(const std::string& key) {
    entries.erase(key);
    if (!dropped.empty()) dropped.erase(key);
}

void LoadedEntries::clear() {
    entries = {};
    dropped = {};
}

SnapshotRead read_snapshot_file(const fs::path& snapshot, LoadedEntries& into, size_t window) {
    using State = SnapshotRead::State;
    into.clear();
    {
        Result<std::optional<FileStream>> stream = FileStream::open(snapshot, window);
        if (!stream) return {State::unreadable, stream.error(), {}};
        if (!*stream) return {};
        // An entry with its vectors takes several KiB of text: room for about as many
        // entries as a text of this size holds spares the map most of its rehashing.
        into.entries.reserve((*stream)->size() / 4096);
        SnapshotStream reader(**stream, into);
        Result<bool> streamed = reader.read();
        if (!streamed) {
            into.clear();
            return {State::unreadable, streamed.error(), {}};
        }
        if (*streamed) return {State::read, {}, reader.seq};
        into.clear();
    }
    Result<std::optional<FileText>> bytes = FileText::read(snapshot);
    if (!bytes) return {State::unreadable, bytes.error(), {}, true};
    if (!*bytes) return {};
    Result<BaseIn> base = read_snapshot_releasing(**bytes);
    bytes->reset();
    if (!base) return {State::unparsable, base.error(), {}, true};
    into.entries = std::move(base->entries);
    for (const std::string& key : base->non_finite) {
        // A path given twice is named once for each bad value; its later value decides.
        auto it = into.entries.find(key);
        if (it == into.entries.end() || !has_non_finite_vector(*it->second)) continue;
        into.dropped.insert(*it);
        into.entries.erase(it);
    }
    return {State::read, {}, base->seq, true};
}

AnalysisCache load(const fs::path& snapshot) {
    make_data_folder(snapshot);
    auto journal = std::make_shared<CacheJournal>();
    LockOutcome lock = take_lock(snapshot);
    journal->lock_file = std::move(lock.file);
    bool read_only = lock.read_only;

    AnalysisCache cache;
    cache.path = snapshot;
    std::optional<uint64_t> snapshot_seq;
    bool parsed_snapshot = false;

    LoadedEntries loaded;
    const SnapshotRead read = read_snapshot_file(snapshot, loaded);
    if (read.state == SnapshotRead::State::unreadable) {
        applog::write(fill("{}: 分析缓存读不了，这个进程只读：{}", {snapshot.string(), read.error}));
        read_only = true;
    } else if (read.state != SnapshotRead::State::missing) {
        // A seq no run can reach is damage like a broken text: kept, the counter would
        // number every later line beyond the ceiling, which the next load drops.
        const bool seq_beyond = read.state == SnapshotRead::State::read && read.seq && *read.seq > kSeqCeiling;
        const std::string error =
            seq_beyond ? fill("序号 {} 超出任何一次运行能发出的范围", {std::to_string(*read.seq)}) : read.error;
        if (read.state == SnapshotRead::State::read && !seq_beyond) {
            snapshot_seq = read.seq;
            parsed_snapshot = true;
        } else if (read_only) {
            loaded.clear();
            applog::write(fill("{}: 读不懂（{}），这个进程只读，不动它", {snapshot.string(), error}));
        } else {
            loaded.clear();
            const fs::path aside = set_aside_path(snapshot);
            applog::write(
                fill("{}: 读不懂（{}），改名留档为 {}，重新开始", {snapshot.string(), error, aside.string()}));
            // Never over an earlier set-aside file: that one would be lost.
            fsys::IoResult<void> moved = fsys::rename(snapshot.string(), aside.string(), fsys::RenameMode::no_replace);
            if (!moved) {
                applog::write(fill("{}: 分析缓存读不了，这个进程只读：{}",
                                   {snapshot.string(), fill("留档没成功：{}", {moved.error().text()})}));
                read_only = true;
            } else {
                sync_folder(snapshot.parent_path());
            }
        }
    }
    journal->snapshot_len = size_of_file(snapshot).value_or(0);
    std::error_code ec;
    journal->rewrite_needed = fs::exists(old_journal_path(snapshot), ec);

    // Writes the loaded entries as a snapshot numbered 0; only then do the journals go,
    // so a failure on the way leaves the files as they were. Entries left out for their
    // vectors are written back as they were: the load drops them, not the rewrite.
    auto rewrite_from_zero = [&](const char* journal_gone) -> Result<void> {
        EntryMap with_dropped;
        if (!loaded.dropped.empty()) {
            with_dropped = loaded.entries;
            with_dropped.insert(loaded.dropped.begin(), loaded.dropped.end());
        }
        TRY(write_snapshot(snapshot, loaded.dropped.empty() ? loaded.entries : with_dropped, 0));
        for (const fs::path& old : {journal_path(snapshot), old_journal_path(snapshot)}) {
            if (!fs::exists(old, ec)) continue;
            if (journal_gone) applog::write(fill(journal_gone, {old.string()}));
            remove_quietly(old);
        }
        sync_folder(snapshot.parent_path());
        journal->snapshot_len = size_of_file(snapshot).value_or(0);
        journal->journal_len = 0;
        journal->recorded_len = 0;
        journal->rewrite_needed = false;
        cache.seq = 0;
        return {};
    };

    if (parsed_snapshot && !snapshot_seq && !read_only) {
        // An older version's snapshot: its journals cannot be trusted against it.
        if (Result<void> rewritten = rewrite_from_zero("{}: 底稿是旧版本写的，丢掉之前的日志残迹"); !rewritten) {
            applog::write(fill("{}: 旧底稿没能整理，这个进程只读：{}", {snapshot.string(), rewritten.error()}));
            read_only = true;
        }
        journal->rewrite_needed = false;
        cache.seq = 0;
    } else if (!(parsed_snapshot && !snapshot_seq)) {
        Replay r;
        r.base = r.max = snapshot_seq.value_or(0);
        for (const fs::path& file : {old_journal_path(snapshot), journal_path(snapshot)}) {
            Result<std::optional<FileText>> text = FileText::read(file);
            if (!text || !*text) continue;
            const std::string_view lines = complete_lines(file, (*text)->text(), read_only);
            if (file == journal_path(snapshot)) {
                journal->journal_len = lines.size();
                journal->recorded_len = lines.size();
            }
            r.beyond = 0;
            replay_lines(lines, r, loaded);
            if (r.beyond > 0) {
                applog::write(fill("{}: {} 行的序号超出任何一次运行能发出的范围，丢掉不用",
                                   {file.string(), std::to_string(r.beyond)}));
                // The next save compacts, so the line is gone from the files as well.
                journal->rewrite_needed = true;
            }
        }
        cache.seq = r.max;
        if (cache.seq > kSeqRenumberAbove && !read_only) {
            // Counting on from here, this run's own lines could pass the ceiling and be
            // dropped by the next load: the whole cache is numbered afresh now.
            applog::write(fill("{}: 序号 {} 已近上限，整份重写，从 0 重新编号",
                               {snapshot.string(), std::to_string(cache.seq)}));
            if (Result<void> rewritten = rewrite_from_zero(nullptr); !rewritten) {
                applog::write(fill("{}: 没能重新编号，这个进程只读：{}", {snapshot.string(), rewritten.error()}));
                read_only = true;
            }
        }
    }
    journal->read_only = read_only;

    cache.entries = std::move(loaded.entries);
    if (!loaded.dropped.empty())
        applog::write(fill("{}: {} 条记录的向量不是有限数，丢掉重新分析",
                           {snapshot.string(), std::to_string(loaded.dropped.size())}));
    cache.journal = std::move(journal);
    return cache;
}

AnalysisCache& ensure_loaded(std::shared_ptr<AnalysisCache>& slot, const fs::path& data_folder) {
    if (!slot) slot = std::make_shared<AnalysisCache>(load(data_folder / kSnapshotName));
    return *slot;
}

namespace {

// The snapshot's text, handed to `put` in pieces of about a megabyte; `put` answers false to
// stop.
template <class Put>
void encode_snapshot(const EntryMap& entries, uint64_t seq, Put&& put) {
    constexpr size_t kBuffer = 1 << 20;
    std::string buf;
    buf.reserve(kBuffer + (64 << 10));
    buf += R"({"entries":{)";
    bool first = true;
    for (const auto& [key, entry] : entries) {
        if (!storable(key, *entry)) continue;  // the reader would reject the whole snapshot
        if (!first) buf += ',';
        first = false;
        json::write_string(buf, key);
        buf += ':';
        write_entry(buf, *entry);
        if (buf.size() >= kBuffer) {
            if (!put(buf)) return;
            buf.clear();
        }
    }
    buf += R"(},"seq":)" + std::to_string(seq) + "}";
    put(buf);
}

// A failed step of a snapshot's write: "{step}：{reason}", but a full disk is the coded
// full-disk text naming the cache's folder with the bytes of the whole snapshot, counted
// again only then.
std::string snapshot_failure(const fs::path& snapshot, const EntryMap& entries, uint64_t seq, std::string_view step,
                             const fsys::IoError& error) {
    if (error.code == ENOSPC) {
        uint64_t bytes = 0;
        encode_snapshot(entries, seq, [&](const std::string& piece) {
            bytes += piece.size();
            return true;
        });
        if (auto full = errors::space_in(error, snapshot.parent_path().string(), bytes)) return *full;
    }
    return fill("{}：{}", {std::string(step), error.text()});
}

}  // namespace

Result<void> write_snapshot(const fs::path& snapshot, const EntryMap& entries, uint64_t seq) {
    make_data_folder(snapshot);
    const fs::path tmp = temp_path(snapshot);
    auto failure = [&](std::string_view what, const fsys::IoError& error) {
        return snapshot_failure(snapshot, entries, seq, what, error);
    };
    fsys::IoResult<fsys::Fd> fd = fsys::open(tmp.string(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fail(failure("建临时文件", fd.error()));
    auto give_up = [&](std::string text) -> Result<void> {
        fd->close();
        remove_quietly(tmp);
        return fail(std::move(text));
    };

    fsys::IoResult<void> written;
    encode_snapshot(entries, seq, [&](const std::string& piece) {
        written = fsys::write_all(*fd, piece);
        step("snapshot-flush");
        return written.has_value();
    });
    if (!written) return give_up(failure("写", written.error()));
    if (fsys::IoResult<void> synced = fsys::fsync(*fd); !synced) return give_up(failure("落盘", synced.error()));
    step("snapshot-synced");
    if (fsys::IoResult<void> renamed = fsys::rename(tmp.string(), snapshot.string()); !renamed)
        return give_up(failure("改名", renamed.error()));
    fd->close();
    sync_folder(snapshot.parent_path());
    step("snapshot-renamed");
    return {};
}

Entry& entry_mut(SharedEntry& slot) {
    // Always a private copy: whether anyone else still holds the entry could only be
    // told from the use count, whose reading does not order this thread after the
    // last holder's reads (a save writing the entry on another thread).
    auto copy = std::make_shared<Entry>(*slot);
    Entry& out = *copy;
    slot = std::move(copy);
    return out;
}

void restamp(AnalysisCache& cache, const std::string& path, uint64_t size, int64_t mtime) {
    auto it = cache.entries.find(path);
    if (it == cache.entries.end()) return;
    Entry& e = entry_mut(it->second);
    e.size = size;
    e.mtime = mtime;
    cache.dirty.insert(path);
}

std::optional<std::span<const uint8_t>> color_of(const AnalysisCache& cache, const std::string& path) {
    auto it = cache.entries.find(path);
    if (it == cache.entries.end() || it->second->color.empty()) return std::nullopt;
    return std::span<const uint8_t>(it->second->color);
}

std::optional<std::span<const float>> search_embedding(const AnalysisCache& cache, const std::string& path) {
    auto it = cache.entries.find(path);
    if (it == cache.entries.end()) return std::nullopt;
    const Entry& e = *it->second;
    if (!e.sem.empty()) return std::span<const float>(e.sem);
    if (e.emb.size() == 512) return std::span<const float>(e.emb);
    return std::nullopt;
}

namespace {
// By text: the folder with its trailing "/" removed, then one "/" ("/" holds every absolute path).
bool under(std::string_view key, std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    return key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/';
}
}  // namespace

std::optional<std::string> next_key_under(EntryMap::const_iterator& it, EntryMap::const_iterator end,
                                          const std::vector<std::string>& folders,
                                          const std::vector<std::string>& kept) {
    for (; it != end; ++it) {
        const std::string& key = it->first;
        const bool in_folder = std::any_of(folders.begin(), folders.end(), [&](auto& f) { return under(key, f); });
        if (!in_folder) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](auto& k) { return under(key, k); })) continue;
        std::string out = key;
        ++it;
        return out;
    }
    return std::nullopt;
}

std::optional<Unindexed> next_unindexed(std::vector<std::string>::const_iterator& it,
                                        std::vector<std::string>::const_iterator end, const AnalysisCache& cache) {
    for (; it != end; ++it) {
        auto found = cache.entries.find(*it);
        if (found == cache.entries.end()) continue;
        const Entry& e = *found->second;
        std::error_code ec;
        if (!fs::exists(e.photo.thumb, ec)) continue;
        const bool embedding_missing = e.sem.empty() && e.emb.size() != 512;
        if (!embedding_missing && !e.color.empty()) continue;
        Unindexed out{*it, e.photo.thumb, e.size, e.mtime, embedding_missing};
        ++it;
        return out;
    }
    return std::nullopt;
}

}  // namespace cache
