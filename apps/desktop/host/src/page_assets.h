// The page the window shows: the web interface compiled into the program, or the shell's
// own placeholder page when the program was built without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {

struct PageAsset {
    std::string mime;   // "text/html", "text/javascript", …
    std::string bytes;  // the file as served
};

// The file at this path ("/" is "/index.html"); nothing when the page has no such file.
std::optional<PageAsset> page_asset(std::string_view path);

// True when the program carries no web interface and shows the placeholder page.
bool page_is_placeholder();

}  // namespace host
