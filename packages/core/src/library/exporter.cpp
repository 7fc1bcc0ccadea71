/*
 * Copies picked photos into a local folder or, through the NAS client, into a share, and reports
 * what was copied, skipped or failed. The entry point fills in defaults, drops sources that may
 * not be read, and sends the rest down one of the two routes. The local route indexes the
 * destination, plans the copies and checks the free space before it writes; each photo then goes
 * to a hidden temporary file, is checked against its source and gets its final name last. The name
 * helpers at the end must agree with each other: one undoes numbering, another reads back the
 * temporary names.
 */
#include "library/exporter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/pathorder.h"
#include "base/room.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/scope.h"
#include "json/value.h"
#include "library/files.h"
#include "library/media_facts.h"

namespace exporter {

namespace {

// Bytes read from each file per round; same_bytes takes a block filled to less than this as the
// end of the file.
constexpr size_t compare_block = 262144;

std::string join(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

// Empty text, signs and blanks are refused, so "IMG_1 ().jpg" does not pass for a numbered variant
// and temp_owner hands std::stol digits only.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

using Index = std::map<std::string, std::vector<std::string>>;

// Groups entries by the name they stand for: IMG_1.jpg and IMG_1 (2).jpg both land under
// "IMG_1.jpg". Dot names, temporary files among them, stay out. A folder that cannot be opened
// gives an empty index: no photo then counts as present, yet place still refuses to overwrite.
Index destination_index(const std::string& dest) {
    Index index;
    DIR* dir = ::opendir(dest.c_str());
    if (!dir) return index;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        index[name_key(name)].push_back(join(dest, name));
    }
    ::closedir(dir);
    return index;
}

// Tests run from cheap to costly: size, then modification time to the nanosecond, then content.
// Equal size and time are accepted without reading either file; `src` must be the stat record of
// `source`.
bool same_photo(const std::string& source, const struct stat& src, const std::string& entry) {
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != src.st_size) return false;
    if (st.st_mtim.tv_sec == src.st_mtim.tv_sec && st.st_mtim.tv_nsec == src.st_mtim.tv_nsec) return true;
    return same_bytes(source, entry);
}

// Reads until the block is full or the file ends.
bool fill(int fd, std::string& block, size_t& got) {
    got = 0;
    // One read may return less than asked for. Without the loop, two equal files read in different
    // portions would give different counts and same_bytes would call them different.
    while (got < block.size()) {
        ssize_t n = ::read(fd, block.data() + got, block.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

// A unique tag per copy of this process, so that two runs at once never share a temporary file.
std::string next_tag() {
    // The counter tells apart copies within the process, the process id those of other processes.
    // The leading "-" completes the ".zlpart-" mark that temp_owner searches for.
    static std::atomic<uint64_t> counter{0};
    return "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

struct Planned {
    std::string source;
    uint64_t size = 0;
};

// A failed write of the file `name` into `dest`: a full disk names the destination with the
// whole blocks the photo takes there, as every writer tells it; a volume out of file entries,
// and any other failure, names the file.
std::string write_failure(const fsys::IoError& error, const std::string& dest, std::string_view name, uint64_t size) {
    const std::string file = join(dest, name);
    std::string said = errors::io_text(error, file, size);
    // Only a full disk is told in terms of the destination folder; the first text is kept when no
    // such message can be made.
    if (!said.starts_with("space:")) return said;
    return errors::space_in(error, dest, errors::room_for(dest, size)).value_or(said);
}

// Copies the source into a fresh temporary file in dest; its path, or the failure text.
Result<std::string> copy_to_temp(const Planned& item, const std::string& dest) {
    std::string name(pathorder::file_name(item.source));
    struct stat src {};
    // Keeps the source's permission bits without setuid, setgid or sticky; 0666 stands in when the
    // source cannot be looked at.
    mode_t mode = ::stat(item.source.c_str(), &src) == 0 ? src.st_mode & 0777 : 0666;
    for (int attempt = 0;; ++attempt) {
        std::string temp = join(dest, temp_name(name, next_tag()));
        auto copied = fsys::copy_file(item.source, temp, fsys::CopyTarget::create_new, mode);
        if (copied) return temp;
        // Each retry draws a new tag and so a new name; after 100 retries the error is reported.
        if (copied.error().code == EEXIST && attempt < 100) continue;  // a stale file of that name
        bool source_unreadable = ::access(item.source.c_str(), R_OK) != 0;
        // With EEXIST the file at that path is not this copy's own, so it must stay; after any
        // other error a partial copy may be there.
        if (copied.error().code != EEXIST) (void)fsys::remove(temp);
        if (source_unreadable) return fail(errors::io_text(copied.error(), item.source, item.size));
        return fail(write_failure(copied.error(), dest, name, item.size));
    }
}

// Gives the temporary file its final name: the source's own name, else the first
// free numbered variant; never over an existing file.
Result<void> place(const std::string& temp, const Planned& item, const std::string& dest) {
    std::string name(pathorder::file_name(item.source));
    // n = 1 tries the plain name, n = 2 gives IMG_1 (2).jpg, and so on. The rename itself refuses
    // a taken name, so a file that appeared after the index was built is not overwritten either.
    for (uint64_t n = 1;; ++n) {
        std::string final_path = join(dest, n == 1 ? name : numbered_name(name, n));
        auto moved = fsys::rename(temp, final_path, fsys::RenameMode::no_replace);
        if (!moved && (moved.error().code == EINVAL || moved.error().code == ENOSYS)) {
            // A file system without renameat2 flags: link(2) refuses an existing name as well.
            moved = ::link(temp.c_str(), final_path.c_str()) == 0 ? fsys::IoResult<void>{}
                                                                  : std::unexpected(fsys::IoError::os(errno));
            // After link the file has two names; dropping the temporary one completes the move.
            if (moved) ::unlink(temp.c_str());
        }
        if (moved) return {};
        if (moved.error().code == EEXIST && n < 100000) continue;
        return fail(write_failure(moved.error(), dest, pathorder::file_name(final_path), item.size));
    }
}

// `passed` sources were counted as skipped before the run: they are part of its total.
Result<ExportResult> local_export(const ExportContext& ctx, const std::vector<std::string>& sources,
                                  const std::string& dest, uint64_t passed) {
    const uint64_t n = sources.size() + passed;
    auto made = fsys::make_dirs(dest, 0777);
    if (!made) return fail(errors::written_text(made.error(), dest, errors::room_for(dest, 1)));
    // What an export killed part way left behind goes before anything new is written.
    (void)fsys::remove_stale(dest, temp_owner);

    ExportResult result;
    result.dest = dest;
    result.skipped = passed;
    // Taken once, before any copy: two sources of the same name from different folders are not
    // compared with each other, and the second gets a number from place.
    Index index = destination_index(dest);
    std::vector<Planned> plan;
    std::set<std::string> seen;
    uint64_t needed = 0;
    for (const std::string& source : sources) {
        struct stat st {};
        // Missing files, non-photos and repeats all count as skipped, so skipped plus planned
        // equals `n` once the loop ends.
        if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ctx.is_photo(source) ||
            !seen.insert(source).second) {
            ++result.skipped;
            continue;
        }
        // Entries under the source's own name and under the name its own numbered form stands for.
        std::string name(pathorder::file_name(source));
        bool present = false;
        // For a source IMG_1 (2).jpg, the first key finds variants such as IMG_1 (2) (3).jpg; the
        // second, IMG_1.jpg, finds IMG_1 (2).jpg itself, which the index files under that key.
        for (const std::string& key : {name, name_key(name)}) {
            auto it = index.find(key);
            if (it == index.end()) continue;
            for (const std::string& entry : it->second) {
                if (same_photo(source, st, entry)) {
                    present = true;
                    break;
                }
            }
            if (present) break;
        }
        if (present) {
            ++result.skipped;
            continue;
        }
        plan.push_back({source, static_cast<uint64_t>(st.st_size)});
        needed += errors::room_for(dest, static_cast<uint64_t>(st.st_size));
    }

    // When the free space cannot be told, the export goes ahead and a full disk shows up as a
    // failed copy.
    if (auto free = errors::free_space(dest); free && *free < needed) {
        return fail(errors::space_in(errors::IoError::os(ENOSPC), dest, needed).value_or("space:"));
    }
    if (ctx.progress) ctx.progress(result.skipped, n);

    uint64_t unset_times = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        // Looked at between photos only: a copy already under way is finished and counted.
        if (ctx.cancel && ctx.cancel->load(std::memory_order_relaxed)) {
            result.cancelled = true;
            break;
        }
        const Planned& item = plan[i];
        // The lambda gives TRY a scope of its own, so a failed copy ends this photo and not the
        // whole export.
        Result<void> outcome = [&]() -> Result<void> {
            // Recorded before the copy starts, to be compared with the source's state afterwards.
            struct stat seen {};
            const bool have_seen = ::stat(item.source.c_str(), &seen) == 0;
            std::string temp = TRY(copy_to_temp(item, dest));
            struct stat st {};
            // With the source's time on the copy, same_photo can recognise it next time without
            // reading it. A failure here is only counted, since the content comparison still
            // works. The access time is left alone.
            bool timed = ::stat(item.source.c_str(), &st) == 0 &&
                         fsys::set_times(temp, timespec{0, UTIME_OMIT}, st.st_mtim).has_value();
            if (!timed) ++unset_times;
            // A source written to meanwhile was copied in part: that copy is not counted as
            // the photo, and the next export copies the photo as it is then.
            struct stat now {}, made {};
            if (have_seen && ::stat(item.source.c_str(), &now) == 0 && ::stat(temp.c_str(), &made) == 0 &&
                (now.st_size != seen.st_size || made.st_size != now.st_size ||
                 now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec)) {
                (void)fsys::remove(temp);
                // The logged count covers only copies that stay, so a removed one is taken out
                // again.
                if (!timed) --unset_times;
                return fail(text::lossy_utf8(item.source) + ": " + std::string(errors::kChangedWhileCopiedText));
            }
            auto placed = place(temp, item, dest);
            if (!placed) {
                (void)fsys::remove(temp);
                if (!timed) --unset_times;
                return placed;
            }
            return {};
        }();
        if (outcome) {
            ++result.copied;
        } else {
            result.failed.push_back({item.source, outcome.error()});
            // A full disk ends the run: the remaining photos are listed as failed with the same
            // text, without being tried.
            if (outcome.error().starts_with("space:")) {
                for (size_t j = i + 1; j < plan.size(); ++j) result.failed.push_back({plan[j].source, outcome.error()});
                if (ctx.progress) ctx.progress(result.skipped + i + 1, n);
                break;
            }
        }
        // With 3 skipped of 10, the third planned photo (i = 2) reports 6 of 10; the last one
        // reaches `n`.
        if (ctx.progress) ctx.progress(result.skipped + i + 1, n);
    }
    if (unset_times > 0) {
        applog::write("导出到 " + dest + "：" + std::to_string(unset_times) +
                      " 张没能设上原图的修改时间（下次导出时按内容认）");
    }
    return result;
}

// Compares whole components: "/a/../b" matches, "/a/b..c" does not.
bool has_dot_dot(const std::string& path) {
    for (const auto& part : std::filesystem::path(path)) {
        if (part == "..") return true;
    }
    return false;
}

Result<ExportResult> nas_export(const ExportContext& ctx, const std::vector<std::string>& sources,
                                const nas::Share& share, const std::string& remote, uint64_t passed) {
    const uint64_t n = sources.size() + passed;
    if (remote.empty()) return fail("choose a folder inside a share");
    if (!ctx.nas) return fail(errors::with_context(share.name, nas::stopped_text));
    TRY(nas::ensure_connected(*ctx.nas, share));

    std::vector<std::string> items;
    for (const std::string& source : sources) {
        struct stat st {};
        if (::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ctx.is_photo(source)) items.push_back(source);
    }
    // Whatever is not handed to the NAS client counts as skipped. With 10 sources, 2 passed over
    // and 9 items, the offset is 3 of 12, and the client's fourth step is shown as 7.
    const uint64_t offset = n - items.size();
    auto progress = [&ctx, offset, n](uint64_t k) {
        if (ctx.progress) ctx.progress(offset + k, n);
    };
    auto cancel_flag = ctx.cancel;
    // Holds its own reference to the flag; without a flag nothing cancels.
    auto cancel = [cancel_flag] { return cancel_flag && cancel_flag->load(std::memory_order_relaxed); };
    std::vector<nas::WriteOutcome> outcomes = nas::write(*ctx.nas, share.id, remote, items, progress, cancel);

    ExportResult result;
    result.remote = true;
    result.dest = "smb://" + share.host + "/" + remote;
    result.skipped = offset;
    // Outcomes belong to items by position. Fewer outcomes than items means the write stopped
    // early, which is reported below as cancelled.
    size_t handled = std::min(outcomes.size(), items.size());
    for (size_t i = 0; i < handled; ++i) {
        switch (outcomes[i].kind) {
            case nas::WriteKind::written: ++result.copied; break;
            case nas::WriteKind::skipped: ++result.skipped; break;
            case nas::WriteKind::failed: result.failed.push_back({items[i], outcomes[i].text}); break;
        }
    }
    result.cancelled = handled < items.size();
    return result;
}

}  // namespace

json::Value to_json(const ExportResult& r) {
    json::Array failed;
    for (const FailedItem& f : r.failed) {
        json::Object item(json::Order::insertion);
        // JSON carries text, so a path that is not valid UTF-8 comes out altered here.
        item.set("path", text::lossy_utf8(f.path));
        item.set("error", f.error);
        failed.emplace_back(std::move(item));
    }
    json::Object out(json::Order::insertion);
    out.set("copied", r.copied);
    out.set("skipped", r.skipped);
    out.set("dest", r.dest);
    out.set("remote", r.remote);
    out.set("failed", std::move(failed));
    out.set("cancelled", r.cancelled);
    return out;
}

Result<ExportResult> run(const ExportContext& context, const std::vector<std::string>& paths, const std::string& dest,
                         WithRaw with_raw) {
    // A copy, because unset functions are filled in without touching the caller's context.
    ExportContext ctx = context;
    if (!ctx.is_photo) ctx.is_photo = files::is_photo_name;
    if (!ctx.with_companions) ctx.with_companions = media::with_companions;
    // Companions join before the permission filter, so each RAW file has to pass it too.
    std::vector<std::string> sources = with_raw == WithRaw::yes ? ctx.with_companions(paths) : paths;
    // A cancel left from an earlier run would otherwise stop this one before its first photo.
    if (ctx.cancel) ctx.cancel->store(false, std::memory_order_relaxed);
    std::vector<FailedItem> refused;
    uint64_t passed = 0;
    if (ctx.allowed) {
        std::erase_if(sources, [&](const std::string& source) {
            if (ctx.allowed(source)) return false;
            if (ctx.passed_over && ctx.passed_over(source)) {
                ++passed;
            } else {
                refused.push_back({source, std::string(engine::kNotScanned)});
            }
            return true;
        });
    }

    std::vector<nas::Share> shares = nas::load_list(ctx.data_folder);
    // The path is tried as written and, if it holds "..", in normal form too, since the dots can
    // hide a mirror. A ".." in a path that meets no mirror either way is accepted.
    auto located = nas::mirror_locate(ctx.data_folder, shares, dest);
    // A ".." could lead out of the share or into another NAS's mirror: refused for anything that touches a mirror.
    if (has_dot_dot(dest) &&
        (located || nas::mirror_locate(ctx.data_folder, shares, std::filesystem::path(dest).lexically_normal().string()))) {
        return fail("a NAS folder cannot be given with \"..\" in its path");
    }
    auto result = TRY(located ? nas_export(ctx, sources, located->first, located->second, passed)
                              : local_export(ctx, sources, dest, passed));
    // Refused sources come first, ahead of failures met while copying.
    result.failed.insert(result.failed.begin(), refused.begin(), refused.end());
    return result;
}

Result<ExportResult> export_photos(engine::Engine& engine, std::shared_ptr<nas::NasClient> nas_client,
                                   const std::vector<std::string>& paths, const std::string& dest, WithRaw with_raw) {
    ExportContext ctx;
    ctx.data_folder = engine.data_folder.string();
    ctx.cancel = engine.export_cancel;
    // The callbacks hold the engine by reference, so it must outlive the call.
    ctx.progress = [&engine](uint64_t done, uint64_t total) {
        engine::emit_progress(engine, "export-progress", done, total);
    };
    ctx.nas = std::move(nas_client);
    ctx.allowed = [&engine](std::string_view path) { return engine::in_scanned(engine, path); };
    ctx.passed_over = [&engine](std::string_view path) { return engine::passed_over(engine, path); };
    return run(ctx, paths, dest, with_raw);
}

NameParts split_name(std::string_view name) {
    size_t dot = name.rfind('.');
    // ".." needs its own test because its last dot is not at position 0. A name such as "a." gets
    // an empty extension, not none, so that joining the parts restores the dot.
    if (name == ".." || dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// IMG_1.jpg with tag "-4211-0" becomes ".IMG_1.zlpart-4211-0.jpg". A change of this form must be
// made in temp_owner as well, or leftovers are no longer recognised.
std::string temp_name(std::string_view name, std::string_view tag) {
    NameParts parts = split_name(name);
    if (!parts.extension) return "." + std::string(name) + ".zlpart" + std::string(tag);
    return "." + parts.stem + ".zlpart" + std::string(tag) + "." + *parts.extension;
}

std::optional<pid_t> temp_owner(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    constexpr std::string_view mark = ".zlpart-";
    // The last mark counts, as the stem may contain one itself. From ".IMG_1.zlpart-4211-0.jpg"
    // the rest is "4211-0.jpg", giving pid "4211" and counter "0".
    const size_t at = name.rfind(mark);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view rest = name.substr(at + mark.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view pid = rest.substr(0, dash);
    rest.remove_prefix(dash + 1);
    const size_t dot = rest.find('.');
    std::string_view counter = rest.substr(0, dot);
    // Nine digits at most fit a 32-bit pid_t, so the conversion below cannot overflow.
    if (pid.size() > 9 || !all_digits(pid) || !all_digits(counter)) return std::nullopt;
    if (dot != std::string_view::npos && rest.size() == dot + 1) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

std::string numbered_name(std::string_view name, uint64_t n) {
    NameParts parts = split_name(name);
    return parts.stem + " (" + std::to_string(n) + ")" + (parts.extension ? "." + *parts.extension : "");
}

std::string name_key(std::string_view name) {
    NameParts parts = split_name(name);
    const std::string& stem = parts.stem;
    size_t open = stem.rfind(" (");
    if (stem.empty() || stem.back() != ')' || open == std::string::npos) return std::string(name);
    std::string base = stem.substr(0, open);
    // For "IMG_1 (17)" the bracket pair starts at 5 and the length is 10, so 10 - 5 - 3 = 2
    // characters are taken: "17".
    std::string_view digits = std::string_view(stem).substr(open + 2, stem.size() - open - 3);
    // " (2).jpg" has nothing before the number and remains its own key.
    if (base.empty() || !all_digits(digits)) return std::string(name);
    return parts.extension ? base + "." + *parts.extension : base;
}

bool same_bytes(const std::string& a, const std::string& b) {
    auto fa = fsys::open_regular(a);
    auto fb = fsys::open_regular(b);
    // A file that cannot be opened counts as different, so the photo is copied rather than wrongly
    // skipped.
    if (!fa || !fb) return false;
    std::string block_a(compare_block, '\0');
    std::string block_b(compare_block, '\0');
    for (;;) {
        size_t got_a = 0;
        size_t got_b = 0;
        if (!fill(fa->get(), block_a, got_a) || !fill(fb->get(), block_b, got_b)) return false;
        if (got_a != got_b || std::memcmp(block_a.data(), block_b.data(), got_a) != 0) return false;
        // A file of exactly 262144 bytes takes a second round, in which both sides read 0 bytes
        // and the loop ends here.
        if (got_a < compare_block) return true;  // both ended together
    }
}

}  // namespace exporter
