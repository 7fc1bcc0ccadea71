// JPEG header segments, the safe rewrite of a JPEG's XMP segment, sidecars, and the
// per-file write and undo flow of the marks.
#include "library/xmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/errors.h"
#include "base/fsys.h"
#include "base/pathorder.h"
#include "base/text.h"
#include "library/files.h"

namespace xmp {

namespace {

// The largest packet one APP1 segment can hold (16-bit length minus its own two
// bytes and the signature); only undo puts back packets above max_jpeg_packet.
constexpr size_t max_segment_packet = 65535 - 2 - segment_signature.size();

// Marks are written into JPEGs and sidecars that are read whole first; nothing larger is.
constexpr uint64_t max_jpeg_bytes = uint64_t{1} << 30;
constexpr uint64_t max_sidecar_bytes = uint64_t{64} << 20;

uint8_t byte_at(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

std::string_view file_name(std::string_view path) { return pathorder::file_name(path); }

// The part of the name after its last "."; empty for no ".", a leading-only "." or "..".
std::string_view extension_of(std::string_view name) {
    if (name == "..") return {};
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string app1_segment(std::string_view packet) {
    size_t length = 2 + segment_signature.size() + packet.size();
    std::string seg;
    seg.reserve(length + 2);
    seg += '\xFF';
    seg += '\xE1';
    seg += static_cast<char>((length >> 8) & 0xFF);
    seg += static_cast<char>(length & 0xFF);
    seg += segment_signature;
    seg += packet;
    return seg;
}

// A symbolic link is followed, so the photo it names is rewritten rather than the
// link replaced by a copy.
std::string resolved(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    auto target = std::filesystem::canonical(path, ec);
    return ec ? path : target.string();
}

// Gives the new file the owner and mode of the one it replaces (`like`, when there is one).
fsys::IoResult<void> take_owner_and_mode(const fsys::Fd& fd, const struct stat* like) {
    if (!like) return {};
    // Owner first: a change of owner clears set-id bits that the mode then restores.
    if (::fchown(fd.get(), like->st_uid, like->st_gid) != 0) (void)::fchown(fd.get(), -1, like->st_gid);
    if (::fchmod(fd.get(), like->st_mode & 07777) != 0) return std::unexpected(fsys::IoError::os(errno));
    return {};
}

// The temporaries a marks write killed part way may have left in a photo folder: of
// the current form, or ".<name>.zltmp.jpg" as JPEG rewrites once named theirs.
std::optional<pid_t> marks_temp_owner(std::string_view name) {
    if (auto pid = fsys::temp_owner(name)) return pid;
    constexpr std::string_view legacy = ".zltmp.jpg";
    if (name.size() > legacy.size() + 1 && name.starts_with('.') && name.ends_with(legacy)) return pid_t{0};
    return std::nullopt;
}

// Clears the stale temporaries of a folder at this run's first marks write into it.
void tidy_folder(const std::string& path) {
    static std::mutex lock;
    static std::set<std::string> tidied;
    std::string folder(pathorder::parent(path));
    {
        std::lock_guard hold(lock);
        if (!tidied.insert(folder).second) return;
    }
    (void)fsys::remove_stale(folder, marks_temp_owner);
}

// Sets the file's modification time to exactly `seconds` when it is 1 or more; never fails.
void set_mtime_at(const fsys::Place& place, int64_t seconds) {
    if (seconds < 1) return;
    timespec atime{0, UTIME_OMIT};
    timespec mtime{static_cast<time_t>(seconds), 0};
    (void)fsys::set_times(place, atime, mtime);
}

// A failed replacement of the file at `place` by `bytes` bytes: the system's reason, but a full
// disk is the coded full-disk text naming the photo's folder, as every writer tells it.
std::string replace_failure(const fsys::IoError& error, const fsys::Place& place, size_t bytes) {
    return errors::space_in(error, pathorder::parent(place.path()), bytes).value_or(error.text());
}

// Writes `data` through a new temporary sibling (fsys::replace_file_with), gives it the
// mode and owner of `like` (when given) and the modification time `mtime` (when 1 or
// more), and renames it over the place's name. On failure the temporary file is gone
// and the file is untouched.
Result<void> write_through(const fsys::Place& place, std::string_view data, const struct stat* like, int64_t mtime) {
    tidy_folder(place.path());
    auto written = fsys::replace_file_with(place, [&](const fsys::Fd& fd) -> fsys::IoResult<void> {
        TRY(take_owner_and_mode(fd, like));
        TRY(fsys::write_all(fd, data));
        if (mtime >= 1) {
            timespec atime{0, UTIME_OMIT};
            timespec mt{static_cast<time_t>(mtime), 0};
            (void)fsys::set_times(fd, atime, mt);
        }
        return {};
    });
    if (!written) return fail(replace_failure(written.error(), place, data.size()));
    return {};
}

// The JPEG with `replacement` spliced in for bytes [from, to).
Result<void> rewrite_jpeg(const fsys::Place& place, const std::string& bytes, size_t from, size_t to,
                          std::string_view replacement, int64_t mtime) {
    std::string out;
    out.reserve(bytes.size() - (to - from) + replacement.size());
    out.append(bytes, 0, from);
    out.append(replacement);
    out.append(bytes, to, std::string::npos);
    auto st = fsys::stat(place);
    TRY(write_through(place, out, st ? &*st : nullptr, mtime));
    set_mtime_at(place, mtime);
    return {};
}

struct JpegFile {
    std::string bytes;
    std::vector<Segment> segments;
};

Result<JpegFile> read_jpeg(const fsys::Place& place) {
    auto bytes = fsys::read_file(place, max_jpeg_bytes);
    if (!bytes) return fail(bytes.error().text());
    JpegFile file{std::move(*bytes), {}};
    file.segments = TRY(jpeg_segments(file.bytes));
    return file;
}

// Puts the packet into the already read JPEG at `place` and writes it back.
Result<void> embed_into(const fsys::Place& place, const JpegFile& file, std::string_view packet, int64_t mtime) {
    std::string seg = app1_segment(packet);
    if (auto index = xmp_segment(file.bytes, file.segments)) {
        const Segment& old = file.segments[*index];
        return rewrite_jpeg(place, file.bytes, old.offset, old.offset + old.length, seg, mtime);
    }
    size_t at = 2;
    for (const Segment& s : file.segments) {
        if (s.marker == 0xE0 || s.marker == 0xE1) at = s.offset + s.length;
    }
    return rewrite_jpeg(place, file.bytes, at, at, seg, mtime);
}

Result<void> embed_packet(const fsys::Place& place, std::string_view packet, int64_t mtime) {
    JpegFile file = TRY(read_jpeg(place));
    return embed_into(place, file, packet, mtime);
}

Result<void> write_sidecar(const fsys::Place& place, std::string_view data) {
    tidy_folder(place.path());
    auto st = fsys::stat(place);
    // The temporary sibling gets a new name, created exclusively: a file, link or FIFO
    // someone left under a fixed name is never written through.
    auto written = fsys::replace_file_with(place, [&](const fsys::Fd& fd) -> fsys::IoResult<void> {
        TRY(take_owner_and_mode(fd, st ? &*st : nullptr));
        return fsys::write_all(fd, data);
    });
    if (!written) return fail(replace_failure(written.error(), place, data.size()));
    return {};
}

// The name of a photo's sidecar in its folder: the photo's name with the last extension
// replaced by "xmp", or a name that differs from that only in ASCII case when only such
// a file is there.
std::string sidecar_name(int folder, std::string_view photo_name) {
    std::string_view ext = extension_of(photo_name);
    std::string exact = ext.empty() ? std::string(photo_name) + ".xmp"
                                    : std::string(photo_name.substr(0, photo_name.size() - ext.size())) + "xmp";
    struct stat st {};
    if (::fstatat(folder, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return exact;
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
        if (listing >= 0) ::close(listing);
        return exact;
    }
    std::string found;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view n = entry->d_name;
        if (text::ascii_iequal(n, exact) && (found.empty() || n < found)) found = n;
    }
    ::closedir(dir);
    return found.empty() ? exact : found;
}

// The place of a path named to the path forms of these calls (links in its folders followed).
Result<fsys::Place> opened(const std::string& path) {
    auto place = fsys::place_of(path);
    if (!place) return fail(place.error().text());
    return std::move(*place);
}

}  // namespace

Result<std::vector<Segment>> jpeg_segments(std::string_view bytes) {
    if (bytes.size() < 4 || byte_at(bytes, 0) != 0xFF || byte_at(bytes, 1) != 0xD8) return fail("not a JPEG");
    std::vector<Segment> segments;
    size_t pos = 2;
    while (bytes.size() - pos >= 4) {
        if (byte_at(bytes, pos) != 0xFF) return fail("damaged JPEG header");
        size_t marker_at = pos;
        uint8_t marker = byte_at(bytes, pos + 1);
        if (marker == 0xFF) {
            pos += 1;  // fill byte
            continue;
        }
        uint64_t length = 2;
        if (!(marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)) {
            uint64_t field = (uint64_t{byte_at(bytes, pos + 2)} << 8) | byte_at(bytes, pos + 3);
            if (field < 2 || pos + 2 + field > bytes.size()) return fail("damaged JPEG header");
            length = field + 2;
        }
        segments.push_back(Segment{marker_at, length, marker});
        pos += length;
        if (marker == 0xDA) break;
    }
    return segments;
}

std::optional<size_t> xmp_segment(std::string_view bytes, const std::vector<Segment>& segments) {
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if (s.marker != 0xE1 || s.length < 4 + segment_signature.size()) continue;
        if (bytes.substr(s.offset + 4, segment_signature.size()) == segment_signature) return i;
    }
    return std::nullopt;
}

std::optional<std::string> jpeg_packet(std::string_view bytes, const std::vector<Segment>& segments) {
    auto index = xmp_segment(bytes, segments);
    if (!index) return std::nullopt;
    const Segment& s = segments[*index];
    size_t start = s.offset + 4 + segment_signature.size();
    return std::string(bytes.substr(start, s.offset + s.length - start));
}

void set_mtime(const std::string& path, int64_t seconds) {
    if (seconds < 1) return;
    auto fd = fsys::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return;
    timespec atime{0, UTIME_OMIT};
    timespec mtime{static_cast<time_t>(seconds), 0};
    (void)fsys::set_times(*fd, atime, mtime);
}

Result<void> embed_in_jpeg(const fsys::Place& place, std::string_view packet, int64_t mtime) {
    if (packet.size() > max_jpeg_packet) return fail("the XMP packet is too large for a JPEG segment");
    return embed_packet(place, packet, mtime);
}

Result<void> embed_in_jpeg(const std::string& path, std::string_view packet, int64_t mtime) {
    return embed_in_jpeg(TRY(opened(resolved(path))), packet, mtime);
}

Result<void> remove_from_jpeg(const std::string& photo, int64_t mtime) {
    return remove_from_jpeg(TRY(opened(resolved(photo))), mtime);
}

Result<void> remove_from_jpeg(const fsys::Place& place, int64_t mtime) {
    JpegFile file = TRY(read_jpeg(place));
    if (!xmp_segment(file.bytes, file.segments)) return {};
    // Every XMP segment goes: a second one left behind would become the packet readers see.
    std::string out(file.bytes, 0, 2);
    size_t end = 2;
    for (const Segment& s : file.segments) {
        bool is_xmp = s.marker == 0xE1 && s.length >= 4 + segment_signature.size() &&
                      std::string_view(file.bytes).substr(s.offset + 4, segment_signature.size()) == segment_signature;
        if (!is_xmp) out.append(file.bytes, s.offset, s.length);
        end = s.offset + s.length;
    }
    out.append(file.bytes, end, std::string::npos);
    return rewrite_jpeg(place, out, out.size(), out.size(), {}, mtime);
}

Carrier carrier_of(std::string_view photo) {
    std::string ext = files::extension_lower(photo);
    if (ext == "jpg" || ext == "jpe" || ext == "jpeg") return Carrier::jpeg;
    if (ext == "tif" || ext == "tiff" || files::is_raw_extension(ext)) return Carrier::sidecar;
    return Carrier::none;
}

std::string sidecar_path(std::string_view photo) {
    std::string folder(pathorder::parent(photo));
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string_view name = file_name(photo);
    std::string side_name = sidecar_name(fd < 0 ? AT_FDCWD : fd, name);
    if (fd >= 0) ::close(fd);
    if (folder.empty()) return side_name;
    return folder + (folder == "/" ? "" : "/") + side_name;
}

Result<std::optional<MarkUndo>> write_marks(const fsys::Place& photo, const XmpMarks& marks) {
    Carrier carrier = carrier_of(photo.name);
    if (carrier == Carrier::none) return std::nullopt;
    if (carrier == Carrier::jpeg) {
        auto st = fsys::stat(photo);
        if (!st) return fail(st.error().text());
        JpegFile file = TRY(read_jpeg(photo));
        std::optional<std::string> previous = jpeg_packet(file.bytes, file.segments);
        std::string packet = previous ? update_packet(text::lossy_utf8(*previous), marks) : new_packet(marks);
        if (packet.size() > max_jpeg_packet) return fail("the XMP packet is too large for a JPEG segment");
        TRY(embed_into(photo, file, packet, st->st_mtim.tv_sec));
        return MarkUndo{carrier, photo.path(), std::move(previous), st->st_mtim.tv_sec};
    }
    // The sidecar lies in the photo's own folder; a link under its name is not followed
    // out of it.
    auto side = fsys::sibling(photo, sidecar_name(photo.folder.get(), photo.name));
    if (!side) return fail(side.error().text());
    std::optional<std::string> previous;
    auto read = fsys::read_file(*side, max_sidecar_bytes);
    if (read) {
        previous = std::move(*read);
    } else if (read.error().code != ENOENT) {
        return fail(read.error().text());
    }
    std::string packet = previous ? update_packet(*previous, marks) : new_packet(marks);
    TRY(write_sidecar(*side, packet));
    return MarkUndo{carrier, side->path(), std::move(previous), 0};
}

Result<std::optional<MarkUndo>> write_marks(const std::string& photo, const XmpMarks& marks) {
    Carrier carrier = carrier_of(photo);
    if (carrier == Carrier::none) return std::nullopt;
    // A JPEG named by a link is rewritten where the link leads, so the link stays one.
    return write_marks(TRY(opened(carrier == Carrier::jpeg ? resolved(photo) : photo)), marks);
}

Result<void> undo_marks(const MarkUndo& undo, const fsys::Place& file) {
    switch (undo.carrier) {
        case Carrier::none: return {};
        case Carrier::jpeg:
            if (!undo.previous) return remove_from_jpeg(file, undo.mtime);
            if (undo.previous->size() > max_segment_packet) return fail("the XMP packet is too large for a JPEG segment");
            return embed_packet(file, *undo.previous, undo.mtime);
        case Carrier::sidecar:
            if (undo.previous) return write_sidecar(file, *undo.previous);
            if (auto removed = fsys::remove(file); !removed && removed.error().code != ENOENT)
                return fail(removed.error().text());
            return {};
    }
    return {};
}

Result<void> undo_marks(const MarkUndo& undo) {
    if (undo.carrier == Carrier::none) return {};
    return undo_marks(undo, TRY(opened(undo.carrier == Carrier::jpeg ? resolved(undo.path) : undo.path)));
}

}  // namespace xmp
