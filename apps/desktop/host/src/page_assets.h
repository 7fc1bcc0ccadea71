// The page compiled into the program: its files by the path the page requests them
// with ("/index.html", "/assets/…"), each with its type. The bytes are static data.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace host {

struct PageAsset {
    std::string_view mime;   // "text/html", "text/javascript", …
    std::string_view bytes;  // the file as served
};

// The file at this path ("/" is "/index.html"); nothing when the page has no such file.
std::optional<PageAsset> page_asset(std::string_view path);

// Every path the page has, in byte order.
std::vector<std::string_view> page_asset_paths();

// True when the compiled-in page is the shell's own placeholder, not the interface.
bool page_is_placeholder();

}  // namespace host
