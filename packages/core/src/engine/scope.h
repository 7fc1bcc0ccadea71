// The scope of the commands that change or read the user's photo files: the very files
// this run's scans and probes listed. A path the page names is acted on only when a
// listing named it, so a caller cannot aim those commands at any other file of the
// user's; and it is acted on where it lay when it was listed, reached through no link
// that has appeared since, so a folder swapped for a link cannot lead the act elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fsys.h"
#include "base/result.h"

namespace files {
struct PhotoListing;
}

namespace engine {

class Engine;

// The failure text of a path that no listing of this run named.
inline constexpr std::string_view kNotScanned = "not in a scanned folder";

// Records every file of a listing of `folders` (pictures and their RAW companions) once
// the listing has run, each with its path as the listing named it and where it lay: its
// folder with links resolved now (and the file's own link, for a file given as a folder);
// and each of `folders` that is a folder, as given and with links resolved.
void remember_listed(Engine& engine, const std::vector<std::string>& folders, const files::PhotoListing& listing);

// True when no listing of this run named `path`, but it lies below a folder a listing
// was given, reached from where that folder lay through no link, and holds nothing a
// listing could have named: nothing by that name (or a folder on the way missing or
// unreadable), a folder, a file other than a regular one, or a regular file whose name
// is not a photo's. A command passes such a path over instead of refusing it as one
// outside the scanned folders; nothing of it is read.
bool passed_over(const Engine& engine, std::string_view path);

// Where a listed file lay when it was listed (an absolute path through no link); nothing
// when no listing of this run named `path` exactly.
std::optional<std::string> scanned_file(const Engine& engine, std::string_view path);

// True when a listing of this run named `path`.
bool in_scanned(const Engine& engine, std::string_view path);

// The place of a listed file: its folder as it lay when listed, opened from the root
// without following a link (fsys::open_place), and its name. kNotScanned for a path no
// listing named; the system's text when a folder on the way is now a link or gone.
// With `make`, folders that are gone are made again.
Result<fsys::Place> open_scanned(const Engine& engine, std::string_view path, bool make = false);

}  // namespace engine
