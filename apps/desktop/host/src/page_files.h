// The page's files, compiled into the program from the web UI's build: each stored
// brotli-compressed under the path the page requests it by.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace page {

struct File {
    std::string_view path;  // "/index.html", "/assets/index-<hash>.js", ...
    std::string_view type;  // the media type by extension
    const unsigned char* packed;
    size_t packed_size;
    size_t size;  // bytes once decompressed
};

// Every compiled-in file (generated).
std::span<const File> files();

struct Served {
    std::string type;
    std::string bytes;
};

// The file at that path, decompressed; "/" is "/index.html". Nothing for a path that is not
// in the table (or a table entry that does not decompress to its recorded size).
std::optional<Served> find(std::string_view path);

}  // namespace page
