// The move to the trash behind the core's TRASH point. A file on a local volume goes
// to the user's trash (the freedesktop.org layout: files/ and info/*.trashinfo, in
// $XDG_DATA_HOME/Trash for the home volume, else in the volume's own .Trash/<uid> or
// .Trash-<uid>). A file on a network volume goes into ".Zephlin Recycle Bin/<UTC day>"
// at the volume's root instead, so that it stays on the share. Moves are renames: a
// file is never copied, and a name another move took at the same moment is never replaced.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "engine/engine.h"

namespace trash {

// The file went to the user's trash; `at` is where it now is.
struct SystemTrash {
    std::optional<std::string> at;
    bool operator==(const SystemTrash&) const = default;
};

// The file went into a network volume's recycle folder `bin`; `at` is where it now is.
struct Recycled {
    std::string bin;
    std::string at;
    bool operator==(const Recycled&) const = default;
};

using TrashOutcome = std::variant<SystemTrash, Recycled>;

// The volume that holds a path: its mount point and file-system type.
struct Volume {
    std::string mount_point;
    std::string type;
};

// The volume of an absolute, link-free path among the lines of a mountinfo text
// (the longest mount point that contains it; the later line when two are equal).
std::optional<Volume> volume_in(std::string_view mountinfo, std::string_view path);

// Every line of a mountinfo text as a volume, in the text's order.
std::vector<Volume> volumes_in(std::string_view mountinfo);

// volume_in among volumes already read.
std::optional<Volume> volume_among(const std::vector<Volume>& volumes, std::string_view path);

// The volume of a path (links followed) from /proc/self/mountinfo, when it can be told.
std::optional<Volume> volume_of(const std::string& path);

// True for the file-system types of network volumes (exact, case-sensitive names).
bool is_network_type(std::string_view type);

// The n-th alternative of a file name: "IMG_1.JPG" -> "IMG_1 (n).JPG", "README" ->
// "README (n)", ".hidden" -> ".hidden (n)", "photo.tar.gz" -> "photo.tar (n).gz".
std::string numbered_name(std::string_view name, uint64_t n);

// Moves the file into <mount_point>/.Zephlin Recycle Bin/<day>/ under its own name,
// or the first free numbered name. Errors read "<description> (os error N)".
Result<Recycled> recycle(const std::string& path, const std::string& mount_point, std::string_view day);
// The same for the name of a place, moved out of the folder held open.
Result<Recycled> recycle(const fsys::Place& from, const std::string& mount_point, std::string_view day);

// Moves the file (or folder) into the user's trash with its .trashinfo record.
Result<SystemTrash> to_user_trash(const std::string& path);

// The names of a path's components, empty ones left out; nothing when one is "." or "..".
std::optional<std::vector<std::string_view>> plain_names(std::string_view path);

// True when the path names a file inside a folder that moves to the trash put files
// into: the user's trash (<data home>/Trash/files), a volume's trash
// (.Trash/<uid>/files, .Trash-<uid>/files) or a day folder of a ".Zephlin Recycle Bin".
// Told by the path alone; ".", ".." and relative paths never are.
bool in_trash_folder(std::string_view path);

// Moves the file to its volume's recycle folder (network volumes) or the user's trash.
Result<TrashOutcome> move_to_trash(const std::string& path);

// The Trash implementation of this application: stateless.
class AppTrash : public engine::Trash {
public:
    // Nothing for the user's trash, the recycle folder for a network volume.
    Result<std::optional<std::string>> trash(const std::string& path) override;
    // moved_to: where the file now is; trash_item: the same place when it is in the user's trash.
    Result<engine::TrashPlace> trash_at(const std::string& path) override;
    Result<engine::TrashPlace> trash_in(const fsys::Place& place) override;
};

// Places AppTrash into engine::TRASH (false when something was registered before).
bool register_trash();

}  // namespace trash
