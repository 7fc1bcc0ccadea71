// The commands of the cull workspace, one registration function per family: each adds
// its commands to the table by exact name, one line per command.
#pragma once

#include "shell/dispatch.h"

namespace lib {

struct AppState;

void add_scan_commands(Commands& commands);      // scan_project, probe_folder, forget_folders
void add_decide_commands(Commands& commands);    // decide_photos
void add_rotate_commands(Commands& commands);    // set_rotation
void add_label_commands(Commands& commands);     // record_label, learn_from_folder
void add_taste_commands(Commands& commands);     // taste_export, taste_import
void add_search_commands(Commands& commands);    // search_status, search_index, search_photos
void add_scene_commands(Commands& commands);     // scene_text
void add_projects_commands(Commands& commands);  // projects_load, projects_save, projects_quarantine
// hdr_overlay_supported, hdr_overlay_show, hdr_overlay_move, hdr_overlay_hide, hdr_overlay_detail
void add_hdrview_commands(Commands& commands);

// Every family above.
void add_workspace_commands(Commands& commands);

// Relearns now every style whose labels still wait for their debounced retraining, so
// that "styles.json" holds them before the program ends; the quit path calls it.
void flush_pending_labels(AppState& state);

}  // namespace lib
