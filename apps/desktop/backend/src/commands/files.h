// The commands that touch the user's photo files and show their pictures: marks and
// their undo, export, trash and restore, photo information and the preview files.
// Each family lives in a file of its own; add_file_commands puts them all in the table.
#pragma once

#include "shell/dispatch.h"

namespace lib {

// write_marks, undo_marks.
void add_mark_commands(Commands& commands);
// export_photos, export_cancel.
void add_export_commands(Commands& commands);
// trash_photos, untrash_photos.
void add_trash_commands(Commands& commands);
// photo_info, preview_thumbs, large_preview, photo_detail, motion_clip.
void add_preview_commands(Commands& commands);

inline void add_file_commands(Commands& commands) {
    add_mark_commands(commands);
    add_export_commands(commands);
    add_trash_commands(commands);
    add_preview_commands(commands);
}

}  // namespace lib
