/*
 * Moves files into a trash by renaming them, and tells by a path alone whether a file already lies
 * in one. A path is first turned into a Place, whose folder is held open, and an absolute text;
 * the mount table then says which volume holds it. A file on a network volume goes to a day folder
 * at the volume's root, another one to the home trash when that lies on the same device, else to a
 * trash on its own volume. A taken name leads on to the next numbered one. Nothing is kept between
 * calls: environment, clock and mount table are read afresh.
 */
#include "shell/trash.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/applog.h"
#include "base/fsys.h"
#include "base/text.h"

namespace trash {
namespace {

namespace fs = std::filesystem;
using errors::IoError;

// recycle creates this folder and in_trash_folder compares with it, so both must use this one
// constant. After a change of the name, files recycled under the old one would no longer be
// recognised.
constexpr std::string_view kRecycleBin = ".Zephlin Recycle Bin";

std::string os_text(int code) {
    return IoError::os(code).text();
}

// The slash is added only when missing, so the root mount "/" and ".Trash" give "/.Trash" and not
// "//.Trash".
std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// mountinfo writes blanks, tabs, line feeds and backslashes in paths as \ooo.
std::string unescape_octal(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash counts as an escape only with three octal digits behind it: "\040" gives
        // 0*64 + 4*8 + 0 = 32, a blank. Everything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The match must end at a slash or at the end of the path: "/mnt/a" holds "/mnt/a/x" but not
// "/mnt/ab". The root is handled apart, because there the character after the mount point is not a
// slash.
bool contains(std::string_view mount_point, std::string_view path) {
    if (mount_point == "/") return path.starts_with('/');
    return path == mount_point ||
           (path.starts_with(mount_point) && path.size() > mount_point.size() && path[mount_point.size()] == '/');
}

std::string today_utc() {
    time_t now = std::time(nullptr);
    // The first ten characters of the log's time text are the day. A negative clock value is taken
    // as 0, since the cast to an unsigned number would turn it into a huge time.
    return applog::timestamps(now < 0 ? 0 : static_cast<uint64_t>(now)).text.substr(0, 10);
}

// The local time of the deletion as the .trashinfo record wants it.
std::string deletion_date() {
    time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::array<char, 32> buffer{};
    strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S", &local);
    return buffer.data();
}

// A relative XDG_DATA_HOME is ignored. With HOME unset or empty the answer is "/.local/share".
// to_user_trash and in_trash_folder both ask here, so they agree on the home trash while the
// environment stays the same.
std::string data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return join(home && *home ? home : "/", ".local/share");
}

// A trash folder with its files/ and info/ folders (0700), created when missing.
fsys::IoResult<void> prepare(const std::string& trash_dir) {
    TRY(fsys::make_dirs(join(trash_dir, "files"), 0700));
    return fsys::make_dirs(join(trash_dir, "info"), 0700);
}

// The outcome for one trash folder. cross_device is set only beside a failed result; to_user_trash
// then goes on to the volume's own trash, while another error ends the move.
struct Attempt {
    Result<SystemTrash> result;
    bool cross_device = false;  // the trash folder lies on another mount: try the next one
};

// Reserves a free name by creating its .trashinfo record exclusively, then renames the
// file under that name without replacing anything; a name taken in files/ (a record
// lost earlier) moves on to the next.
Attempt move_into(const fsys::Place& from, const std::string& trash_dir, std::string_view recorded_path) {
    const std::string& name = from.name;
    std::string record =
        "[Trash Info]\nPath=" + text::percent_encode_path(recorded_path) + "\nDeletionDate=" + deletion_date() + "\n";
    for (uint64_t n = 0;; ++n) {
        std::string candidate = n == 0 ? name : numbered_name(name, n);
        std::string info = join(join(trash_dir, "info"), candidate + ".trashinfo");
        // O_EXCL lets just one of two simultaneous moves create the record. The other sees EEXIST
        // and tries the next number.
        auto fd = fsys::open(info, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!fd) {
            if (fd.error().code == EEXIST) continue;
            return {fail(fd.error().text())};
        }
        // The record is complete and closed before the file moves, so a file does not arrive in
        // files/ ahead of its record. The close is checked too, as some file systems report a
        // failed write only then. A half-written record is removed again.
        auto written = fsys::write_all(*fd, record);
        if (written) written = fd->close();
        if (!written) {
            fsys::remove(info);
            return {fail(written.error().text())};
        }
        std::string target = join(join(trash_dir, "files"), candidate);
        auto moved = fsys::rename(from, target, fsys::RenameMode::no_replace);
        if (moved) return {SystemTrash{target}};
        // The record must carry the same name as the file, so it goes before the next number is
        // tried. With a stray "a.jpg" in files/, "a.jpg.trashinfo" is created, the rename answers
        // EEXIST, the record is removed and "a (1).jpg" follows.
        fsys::remove(info);
        if (moved.error().code == EEXIST) continue;
        return {fail(moved.error().text()), moved.error().code == EXDEV};
    }
}

// The volume's own trash folder: <top>/.Trash/<uid> when <top>/.Trash is a real sticky
// folder, else <top>/.Trash-<uid>, which must be a real folder of this user.
std::optional<std::string> volume_trash(const std::string& top) {
    std::string uid = std::to_string(getuid());
    std::string shared = join(top, ".Trash");
    auto st = fsys::stat(shared, fsys::Follow::no);
    // In a folder shared by all users the sticky bit keeps them from renaming or removing each
    // other's entries, so without it the shared folder is passed over. The stat does not follow
    // links, so a link named .Trash is passed over too.
    if (st && S_ISDIR(st->st_mode) && (st->st_mode & S_ISVTX)) {
        std::string mine = join(shared, uid);
        // EEXIST is accepted because the folder may stem from an earlier move. That says nothing
        // about what stands there, hence the check below for a real folder of this user. When it
        // fails, .Trash-<uid> is tried.
        if (::mkdir(mine.c_str(), 0700) == 0 || errno == EEXIST) {
            auto own = fsys::stat(mine, fsys::Follow::no);
            if (own && S_ISDIR(own->st_mode) && own->st_uid == getuid() && prepare(mine)) return mine;
        }
    }
    std::string own_dir = join(top, ".Trash-" + uid);
    if (::mkdir(own_dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    auto own = fsys::stat(own_dir, fsys::Follow::no);
    if (!own || !S_ISDIR(own->st_mode) || own->st_uid != getuid() || !prepare(own_dir)) return std::nullopt;
    return own_dir;
}

}  // namespace

// The views point into the caller's text and live only as long as it does. "/a//b/" gives "a" and
// "b"; "/" gives an empty list, which is not the same as nothing.
std::optional<std::vector<std::string_view>> plain_names(std::string_view path) {
    std::vector<std::string_view> names;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        if (name == "." || name == "..") return std::nullopt;
        if (!name.empty()) names.push_back(name);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return names;
}

// The names are counted from the end, so only a direct child of the trash's folder matches. A file
// deeper inside a trashed folder does not.
bool in_trash_folder(std::string_view path) {
    if (!path.starts_with('/')) return false;
    auto listed = plain_names(path);
    if (!listed) return false;
    const std::vector<std::string_view>& names = *listed;
    const size_t n = names.size();
    if (n >= 3 && names[n - 3] == kRecycleBin) return true;  // <volume>/.Zephlin Recycle Bin/<day>/<name>
    if (n < 3 || names[n - 2] != "files") return false;
    const std::string uid = std::to_string(getuid());
    const std::string_view trash = names[n - 3];
    if (trash == ".Trash-" + uid) return true;
    if (n >= 4 && trash == uid && names[n - 4] == ".Trash") return true;
    if (trash != "Trash") return false;
    // The home trash: <data home>/Trash/files/<name>.
    std::string folder;
    // The last three names (Trash, files and the file) are left out:
    // "/home/u/.local/share/Trash/files/a.jpg" has seven names, and the first four give
    // "/home/u/.local/share".
    for (size_t i = 0; i + 3 < n; ++i) folder += "/" + std::string(names[i]);
    // XDG_DATA_HOME may hold doubled or trailing slashes, while `folder` is built without them.
    // Both sides need the same form before they are compared as text.
    std::string home = fs::path(data_home()).lexically_normal().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (folder.empty() ? "/" : folder) == home;
}

std::vector<Volume> volumes_in(std::string_view mountinfo) {
    std::vector<Volume> out;
    while (!mountinfo.empty()) {
        size_t end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string_view> fields;
        for (size_t at = 0; at <= line.size();) {
            size_t blank = line.find(' ', at);
            if (blank == std::string_view::npos) blank = line.size();
            fields.push_back(line.substr(at, blank - at));
            at = blank + 1;
        }
        if (fields.size() < 7) continue;
        // The number of optional fields varies, so the type is found by the "-" before it. In "36
        // 35 98:0 / /mnt/a rw shared:1 - nfs4 srv:/a rw" the dash is field 7 and the type field 8.
        // A line without a dash or without a field after it is left out.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 1 >= fields.size()) continue;
        out.push_back(Volume{unescape_octal(fields[4]), unescape_octal(fields[dash + 1])});
    }
    return out;
}

std::optional<Volume> volume_among(const std::vector<Volume>& volumes, std::string_view path) {
    const Volume* best = nullptr;
    for (const Volume& v : volumes) {
        // With "/", "/mnt" and "/mnt/a" listed, "/mnt/a/x" belongs to "/mnt/a". The >= lets the
        // later of two equal mount points win, because a later mount covers the earlier one.
        if (contains(v.mount_point, path) && (!best || v.mount_point.size() >= best->mount_point.size())) best = &v;
    }
    return best ? std::optional<Volume>(*best) : std::nullopt;
}

std::optional<Volume> volume_in(std::string_view mountinfo, std::string_view path) {
    return volume_among(volumes_in(mountinfo), path);
}

std::optional<Volume> volume_of(const std::string& path) {
    // The mount table lists paths without links, so the path is resolved before it is compared.
    // realpath needs an existing path, and a missing one gives nothing. The buffer it allocates is
    // freed here.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string resolved(real);
    std::free(real);
    auto mountinfo = fsys::read_file("/proc/self/mountinfo");
    if (!mountinfo) return std::nullopt;
    return volume_in(*mountinfo, resolved);
}

// This decides between recycle and the user's trash. A type that is not listed is treated as
// local.
bool is_network_type(std::string_view type) {
    // Then the Linux names of NFS version 4 and SMB 3 mounts, and of SSH folders mounted with sshfs.
    for (std::string_view network : {"nfs", "cifs", "smbfs", "afpfs", "webdav", "nfs4", "smb3", "fuse.sshfs"}) {
        if (type == network) return true;
    }
    return false;
}

std::string numbered_name(std::string_view name, uint64_t n) {
    size_t dot = name.rfind('.');
    // A dot at position 0 marks a hidden name and starts no extension. ".." needs its own test,
    // because its last dot is at position 1. "IMG_1.JPG" has its dot at 5, so n = 2 gives "IMG_1
    // (2).JPG".
    bool has_extension = dot != std::string_view::npos && dot != 0 && name != "..";
    std::string_view stem = has_extension ? name.substr(0, dot) : name;
    std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

Result<Recycled> recycle(const std::string& path, const std::string& mount_point, std::string_view day) {
    auto from = fsys::place_of(path);
    if (!from) return fail(from.error().text());
    return recycle(*from, mount_point, day);
}

Result<Recycled> recycle(const fsys::Place& from, const std::string& mount_point, std::string_view day) {
    std::string bin = join(mount_point, kRecycleBin);
    std::string day_folder = join(bin, day);
    const std::string& name = from.name;
    if (auto made = fsys::make_dirs(day_folder, 0777); !made) return fail(made.error().text());
    for (uint64_t n = 0;; ++n) {
        std::string candidate = join(day_folder, n == 0 ? name : numbered_name(name, n));
        // This passes over names already in use, dangling links included, but reserves nothing.
        // The rename or the exclusive create below settles who gets the name.
        if (fsys::stat(candidate, fsys::Follow::no)) continue;
        auto moved = fsys::rename(from, candidate, fsys::RenameMode::no_replace);
        if (!moved && (moved.error().code == EINVAL || moved.error().code == ENOSYS)) {
            // Network file systems know no rename flags: the name is first claimed with an
            // exclusive create, so the rename can only ever replace our own empty placeholder.
            auto claimed = fsys::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (!claimed) {
                if (claimed.error().code == EEXIST) continue;
                return fail(claimed.error().text());
            }
            (void)claimed->close();
            moved = fsys::rename(from, candidate, fsys::RenameMode::replace);
            // The claimed placeholder must go when the move fails, or an empty file would stay in
            // the recycle folder.
            if (!moved) (void)fsys::remove(candidate);
        }
        if (moved) return Recycled{bin, candidate};
        if (moved.error().code == EEXIST) continue;  // another move took the name just now
        return fail(moved.error().text());
    }
}

namespace {

// The move of a file already looked up (its name in its folder held open), recorded
// under the absolute path `abs`.
Result<SystemTrash> to_user_trash(const fsys::Place& from, const std::string& abs) {
    auto st = fsys::stat(from);
    if (!st) return fail(st.error().text());
    std::string home_trash = join(data_home(), "Trash");
    if (prepare(home_trash)) {
        auto home_st = fsys::stat(home_trash);
        // A rename works only within one file system, so the device numbers are compared first.
        // Two mounts of the same device have equal numbers and still answer EXDEV; then
        // cross_device leads on to the volume's own trash.
        if (home_st && home_st->st_dev == st->st_dev) {
            Attempt attempt = move_into(from, home_trash, abs);
            if (attempt.result || !attempt.cross_device) return attempt.result;
        }
    }
    // The file lies on another volume (or another mount of it): that volume's own trash.
    auto volume = volume_of(fs::path(abs).parent_path().string());
    if (!volume) return fail(os_text(EXDEV));
    auto trash_dir = volume_trash(volume->mount_point);
    if (!trash_dir) return fail(os_text(EACCES));
    // A volume's trash records paths relative to the volume's top, so they hold when it is mounted
    // elsewhere: "/mnt/usb/a/b.jpg" on "/mnt/usb" is recorded as "a/b.jpg".
    std::string relative = fs::path(abs).lexically_relative(volume->mount_point).string();
    Attempt attempt = move_into(from, *trash_dir, relative);
    return attempt.result;
}

Result<TrashOutcome> move_to_trash(const fsys::Place& from, const std::string& abs) {
    // realpath reads up to the first null byte and would look up a shorter path, so such a text is
    // not used to find a volume.
    if (abs.find('\0') == std::string::npos) {
        auto volume = volume_of(abs);
        if (volume && is_network_type(volume->type)) {
            return TrashOutcome{TRY(recycle(from, volume->mount_point, today_utc()))};
        }
    }
    return TrashOutcome{TRY(to_user_trash(from, abs))};
}

// The absolute path of a file as named (links not resolved), and its place.
Result<std::pair<fsys::Place, std::string>> looked_up(const std::string& path) {
    // Links are not followed, so a link whose target is gone can still be moved to the trash.
    auto st = fsys::stat(path, fsys::Follow::no);
    if (!st) return fail(st.error().text());
    std::error_code ec;
    std::string abs = fs::absolute(path, ec).lexically_normal().string();
    if (ec) return fail(os_text(ec.value()));
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    // Trailing slashes are gone by now, so the last component is a real name: "/a/b/" has become
    // "/a/b" and the name is "b".
    auto place = fsys::place_of(abs);
    if (!place) return fail(place.error().text());
    return std::pair{std::move(*place), std::move(abs)};
}

engine::TrashPlace trash_place(const TrashOutcome& outcome) {
    if (auto* recycled = std::get_if<Recycled>(&outcome)) {
        return engine::TrashPlace{recycled->at, std::nullopt, recycled->bin};
    }
    const auto& trashed = std::get<SystemTrash>(outcome);
    return engine::TrashPlace{trashed.at, trashed.at};
}

}  // namespace

Result<SystemTrash> to_user_trash(const std::string& path) {
    auto [place, abs] = TRY(looked_up(path));
    return to_user_trash(place, abs);
}

Result<TrashOutcome> move_to_trash(const std::string& path) {
    auto [place, abs] = TRY(looked_up(path));
    return move_to_trash(place, abs);
}

Result<std::optional<std::string>> AppTrash::trash(const std::string& path) {
    auto outcome = move_to_trash(path);
    if (!outcome) return fail(outcome.error());
    if (auto* recycled = std::get_if<Recycled>(&*outcome)) return recycled->bin;
    return std::optional<std::string>{};
}

Result<engine::TrashPlace> AppTrash::trash_at(const std::string& path) {
    return trash_place(TRY(move_to_trash(path)));
}

// The file is moved by its name in the folder held open; the text of the path serves to find the
// volume and to fill the record.
Result<engine::TrashPlace> AppTrash::trash_in(const fsys::Place& place) {
    return trash_place(TRY(move_to_trash(place, place.path())));
}

bool register_trash() {
    return engine::TRASH.set(std::make_unique<AppTrash>());
}

}  // namespace trash
