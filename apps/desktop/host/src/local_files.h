// The protocol for local files ("asset://localhost/<percent-encoded path>" in the window,
// "/asset/<percent-encoded path>" from the loopback host): which file
// a URL names, and which bytes of it a request's Range asks for, so that motion clips
// can be played and sought.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The type the protocol answers for a file, from its extension.
std::string_view local_file_mime(const std::filesystem::path& path);

}  // namespace host
