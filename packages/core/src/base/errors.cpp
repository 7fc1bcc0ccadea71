#include "base/errors.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "base/pathorder.h"
#include "base/room.h"
#include "base/text.h"

namespace errors {

std::string IoError::text() const {
    if (code == 0) return message;
    char buf[256];
    const char* desc = strerror_r(code, buf, sizeof buf);
    return std::string(desc) + " (os error " + std::to_string(code) + ")";
}

std::string with_context(std::string_view context, std::string_view error) {
    if (error == "cancelled") return std::string(error);
    for (std::string_view prefix : {"space:", "verify:", "net:", "auth:", "denied:"}) {
        if (error.starts_with(prefix)) {
            std::string out(prefix);
            out += context;
            out += ": ";
            out += error.substr(prefix.size());
            return out;
        }
    }
    std::string out(context);
    out += ": ";
    out += error;
    return out;
}

namespace {

// The figures of the volume holding `path`, or that of its nearest existing ancestor.
std::optional<struct statvfs> volume_of(std::string_view path) {
    std::string p(path);
    struct stat st;
    while (::stat(p.c_str(), &st) != 0) {
        std::string_view up = pathorder::parent(p);
        if (up.empty() || up == p) return std::nullopt;
        p = std::string(up);
    }
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
    return vfs;
}

// A volume that counts its file entries and has none left: a full disk of that kind has
// its bytes free, so the bytes are not what is missing.
bool out_of_inodes(std::string_view path) {
    auto vfs = volume_of(path);
    return vfs && vfs->f_files > 0 && vfs->f_favail == 0;
}

}  // namespace

std::string io_text(const IoError& error, std::string_view path, uint64_t needed) {
    std::string shown = text::lossy_utf8(path);
    if (error.code == ENOSPC) {
        if (out_of_inodes(path)) return shown + ": " + std::string(kNoInodesText);
        return "space:" + std::to_string(needed) + ":" + std::to_string(free_space(path).value_or(0));
    }
    if (error.code == EPERM || error.code == EACCES) return "denied:" + shown + ": " + error.text();
    return shown + ": " + error.text();
}

std::string own_text(const IoError& error, std::string_view path, uint64_t needed) {
    return error.code == ENOSPC ? io_text(error, path, needed) : error.text();
}

std::optional<std::string> space_in(const IoError& error, std::string_view folder, uint64_t needed) {
    if (error.code != ENOSPC) return std::nullopt;
    std::string coded = io_text(error, folder, needed);
    return coded.starts_with("space:") ? with_context(text::lossy_utf8(folder), coded) : coded;
}

std::string written_text(const IoError& error, std::string_view file, uint64_t needed) {
    if (auto full = space_in(error, pathorder::parent(file), needed)) return *full;
    return io_text(error, file, needed);
}

uint64_t room_for(std::string_view folder, uint64_t bytes) {
    auto vfs = volume_of(folder);
    const uint64_t block = !vfs ? 0 : vfs->f_frsize ? vfs->f_frsize : vfs->f_bsize;
    if (block == 0) return bytes;
    return (bytes + block - 1) / block * block;
}

std::optional<uint64_t> free_space(std::string_view path) {
    auto vfs = volume_of(path);
    if (!vfs) return std::nullopt;
    return static_cast<uint64_t>(vfs->f_bavail) * static_cast<uint64_t>(vfs->f_frsize);
}

bool is_cancelled(std::string_view error) {
    return error.ends_with("cancelled");
}

}  // namespace errors
