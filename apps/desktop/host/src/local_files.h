// The protocol for local files ("asset://localhost/<percent-encoded path>" in the window,
// "/asset/<percent-encoded path>" from the loopback host): which file
// a URL names, and which bytes of it a request's Range asks for, so that motion clips
// can be played and sought.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fsys.h"
#include "base/result.h"

namespace host {

// The absolute path that an asset URL names; nothing for another host, a relative or
// empty path, or a path holding NUL.
std::optional<std::filesystem::path> asset_url_path(std::string_view url);

// The absolute path that the loopback host's route "/asset/<path>" names, the path as the
// server hands it (already decoded), under the same rules; a "." or ".." component names
// nothing on either road.
std::optional<std::filesystem::path> asset_route_path(std::string_view path);

// The URL under which the page loads a local file.
std::string asset_url(const std::filesystem::path& path);

// What a request's Range header asks of a file of `size` bytes.
struct ByteRange {
    enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
    uint64_t first = 0;  // part: first and last byte, inclusive
    uint64_t last = 0;
};

// No header or one this protocol does not read (another unit, several ranges): the
// whole file. "bytes=a-b", "bytes=a-" and "bytes=-n" give the part, clipped to the file.
ByteRange byte_range(std::optional<std::string_view> header, uint64_t size);

// A local file opened to be served: never waiting on it (a FIFO or a device would hold the
// thread until a writer came) and only a regular file, with its size then.
struct ServedFile {
    fsys::Fd fd;
    uint64_t size = 0;
};
Result<ServedFile> open_served_file(const std::filesystem::path& path);

// The bytes of a file that a request asks for, read (not mapped: a file cut short while
// it is read must not end the program).
struct FilePart {
    enum class Kind { whole, part, unsatisfiable, unreadable, too_large } kind = Kind::unreadable;
    uint64_t size = 0;   // the file's
    uint64_t first = 0;  // part: first and last byte, inclusive
    uint64_t last = 0;
    std::string bytes;
};
// A part is at most `max_part` bytes from its first (a browser asks again for the rest);
// a file asked for whole may be at most `max_whole`. A file cut short while it is read is
// unreadable.
FilePart read_file_part(const std::filesystem::path& path, std::optional<std::string_view> range, uint64_t max_part,
                        uint64_t max_whole);

// The type the protocol answers for a file, from its extension.
std::string_view local_file_mime(const std::filesystem::path& path);

// Runs `job` on one of the workers that look at the page's local files, by the volume the
// path may wait on (lib::path_volume, as for the page's calls): resolving a path, as well as
// reading a file, may wait on a share that has stopped answering, which then holds only a
// few workers while the files of every other volume go on being served; those of this
// machine's disks are never held to that share. The reason when the job was refused (too
// many of that volume's are waiting).
[[nodiscard]] std::optional<std::string> on_file_worker(const std::filesystem::path& path, std::function<void()> job);

}  // namespace host
