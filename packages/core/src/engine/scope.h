// The scope of the commands that change or read the user's photo files: the folders
// this run's scans and probes listed. A path the page names is acted on only when a
// scan of one of them could have listed it, so a caller cannot aim those commands at
// any other file of the user's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine {

class Engine;

// The failure text of a path outside every scanned folder.
inline constexpr std::string_view kNotScanned = "not in a scanned folder";

// Records the folders (or single files) a scan or probe lists, in their resolved form
// (links followed as far as the path exists); relative paths are left out.
void remember_scanned(Engine& engine, const std::vector<std::string>& folders);

// True when `path`, resolved as far as it exists, is one of the recorded entries or lies
// below one of them with no hidden or ignored name on the way (names a scan passes
// over), as a photo the scan listed does. A relative path never is.
bool in_scanned(const Engine& engine, std::string_view path);

}  // namespace engine
