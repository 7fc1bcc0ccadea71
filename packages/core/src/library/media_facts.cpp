/*
 * Answers questions about a photo from its folder and from the first bytes of files. The companion
 * search lists the photo's folder and keeps the RAW files whose stem matches. The motion and HDR
 * tests share one read of the file's head and search it as plain text for metadata markers. A
 * video length found there becomes an offset counted back from the file's end, and it counts only
 * once the bytes at that offset have been checked.
 */
#include "library/media_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "base/fsys.h"
#include "base/pathorder.h"
#include "base/text.h"
#include "library/files.h"
#include "library/media.h"

namespace media {

namespace {

// Cuts at the last dot only, so "IMG.1.CR2" gives "img.1". A name whose last dot is its first
// character is kept whole.
std::string lower_stem(std::string_view name) {
    size_t dot = name.rfind('.');
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    return text::to_lower(stem);
}

// Reads exactly `n` bytes at `offset`.
bool read_at(int fd, uint64_t offset, char* out, size_t n) {
    // pread may deliver less than asked or be interrupted by a signal, so the loop goes on from
    // what is done. Reaching the end of the file early is a failure, while n = 0 succeeds without
    // reading, which lets an empty file have a head.
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Tries the single-attribute form first, then the container form, where the length is an attribute
// of the element marked MotionPhoto. The first form may return 0, which motion_in rejects.
std::optional<uint64_t> video_length(std::string_view head) {
    if (auto l = number_after(head, "MicroVideoOffset=\"")) return l;
    const size_t at = head.find("Semantic=\"MotionPhoto\"");
    if (at == std::string_view::npos) return std::nullopt;
    constexpr std::string_view item = "<Container:Item";
    // Length can stand before or after Semantic, so the search covers the whole element, from its
    // opening tag to "/>". If no opening tag is found, it starts 300 bytes before the marker or at
    // the head's start.
    size_t start = at >= 300 ? at - 300 : 0;
    if (at >= item.size()) {
        size_t found = head.rfind(item, at - item.size());
        if (found != std::string_view::npos) start = found;
    }
    size_t end = head.find("/>", at);
    if (end == std::string_view::npos) end = head.size();
    auto l = number_after(head.substr(start, end - start), "Length=\"");
    if (!l || *l == 0) return std::nullopt;
    return l;
}

// The length counts back from the end: a total of 5,000,000 and a length of 2,000,000 give start
// 3,000,000. Refusing a length of total or more keeps the subtraction from wrapping.
std::optional<MotionLocation> motion_in(const std::string& path, const Head& head) {
    auto len = video_length(head.bytes);
    if (!len || *len == 0 || *len >= head.total) return std::nullopt;
    auto fd = fsys::open_regular(path);
    if (!fd) return std::nullopt;
    char box[4];
    const uint64_t start = head.total - *len;
    // A box starts with a 4-byte size followed by its type, hence the offset of 4.
    if (!read_at(fd->get(), start + 4, box, 4) || std::string_view(box, 4) != "ftyp") return std::nullopt;
    return MotionLocation{start, *len};
}

}  // namespace

std::vector<std::string> companions(const std::string& photo_path) {
    std::vector<std::string> out;
    if (files::is_raw_extension(files::extension_lower(photo_path))) return out;
    const std::string_view parent = pathorder::parent(photo_path);
    if (parent.empty()) return out;
    const std::string stem = lower_stem(pathorder::file_name(photo_path));
    const std::string folder(parent);
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = (folder == "/" ? folder : folder + "/") + std::string(name);
        if (pathorder::equal(path, photo_path)) continue;
        if (!files::is_raw_extension(files::extension_lower(name))) continue;
        // stat follows links, so a link to a regular file counts, but a folder with a RAW
        // extension does not.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (lower_stem(name) == stem) out.push_back(std::move(path));
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the answer repeatable.
    std::sort(out.begin(), out.end(), pathorder::Less{});
    return out;
}

std::vector<std::string> with_companions(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    // Two pictures with the same stem share a RAW file; it is listed once, after the first of
    // them.
    auto add = [&](const std::string& p) {
        if (seen.insert(p).second) out.push_back(p);
    };
    for (const std::string& p : paths) {
        add(p);
        for (const std::string& c : companions(p)) add(c);
    }
    return out;
}

void push_companion(std::vector<FileEntry>& entries, const std::string& path) {
    struct stat st;
    // The size is looked up with the original bytes of the path, because the replaced text may no
    // longer name the file.
    uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    entries.push_back(FileEntry{text::lossy_utf8(path), size});
}

std::optional<Head> read_head(const std::string& path) {
    auto fd = fsys::open_regular(path);
    if (!fd) return std::nullopt;
    // The size comes from the open descriptor, so it belongs to the same file as the bytes. If the
    // file shrinks before the read, the result is nothing.
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return std::nullopt;
    Head h;
    h.total = static_cast<uint64_t>(st.st_size);
    h.bytes.resize(static_cast<size_t>(std::min<uint64_t>(h.total, HEAD_BYTES)));
    if (!read_at(fd->get(), 0, h.bytes.data(), h.bytes.size())) return std::nullopt;
    return h;
}

std::optional<uint64_t> number_after(std::string_view bytes, std::string_view key) {
    size_t at = bytes.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    at += key.size();
    if (at >= bytes.size() || bytes[at] < '0' || bytes[at] > '9') return std::nullopt;
    uint64_t v = 0;
    for (; at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(bytes[at] - '0');
        // Tests before multiplying, so v never wraps: after 1844674407370955161 a digit 5 still
        // fits (the 64-bit maximum), a 6 does not.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<MotionLocation> motion_photo(const std::string& path) {
    auto head = read_head(path);
    if (!head) return std::nullopt;
    return motion_in(path, *head);
}

MediaFacts probe_media(const std::string& path) {
    MediaFacts f;
    if (!is_jpeg_name(path)) return f;
    auto head = read_head(path);
    if (!head) return f;
    // Markers beyond the first HEAD_BYTES are not seen.
    f.hdr = head->bytes.find("hdrgm:") != std::string::npos || head->bytes.find("GainMap") != std::string::npos;
    f.motion = motion_in(path, *head).has_value();
    return f;
}

std::optional<std::string> exif_value_text(const exif::Exif& exif, uint16_t tag, exif::In ifd) {
    const exif::Field* f = exif.get(tag, ifd);
    if (!f) return std::nullopt;
    if (f->value.type == exif::Type::ASCII) {
        // An ASCII field can hold several strings. If all are blank the answer is nothing, without
        // falling back to the display text.
        for (const std::string& part : f->value.ascii_strings()) {
            std::string t = text::trim(text::lossy_utf8(part));
            if (!t.empty()) return t;
        }
        return std::nullopt;
    }
    std::string t = text::trim(exif::display(exif, *f));
    if (t.empty()) return std::nullopt;
    return t;
}

std::string format_decimal(double number, unsigned decimals) {
    // The first call only measures; the second writes the digits, with its terminator landing in
    // the string's own terminator slot.
    int n = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(decimals), number);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(s.data(), s.size() + 1, "%.*f", static_cast<int>(decimals), number);
    // Without this test a whole number such as 100 printed with no decimals would lose its zeros
    // and read 1.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

}  // namespace media
