/*
 * Joins the workspace's command families: a single call passes the caller's table to each family's
 * registration function in turn.
 */
#include "commands/workspace.h"

namespace lib {

void add_workspace_commands(Commands& commands) {
    add_scan_commands(commands);
    add_decide_commands(commands);
    add_rotate_commands(commands);
    add_label_commands(commands);
    add_taste_commands(commands);
    add_search_commands(commands);
    add_scene_commands(commands);
    add_projects_commands(commands);
    add_hdrview_commands(commands);
}

}  // namespace lib
