// The command families behind the settings page and the page's small helpers, one
// file each; every family adds its commands to the dispatcher's table.
#pragma once

#include "shell/dispatch.h"

namespace lib {

// prefs_info, prefs_reset, styles_list, style_create, style_rename, style_delete.
void add_style_commands(Commands& commands);
// proxy_info, proxy_set.
void add_proxy_commands(Commands& commands);
// machine_info, samples_folder, dropped_folders, unlisted_folders, decide_reasons.
void add_page_commands(Commands& commands);
// cache_size, clear_cache, diagnostics_export.
void add_maintenance_commands(Commands& commands);
// nas_list, nas_add, nas_update, nas_remove, nas_set_enabled, nas_probe, nas_connect,
// nas_disconnect, nas_browse, nas_ensure, nas_mirror_usage, nas_mirror_clear.
void add_nas_commands(Commands& commands);
// backup_status, backup_save_target, backup_remove_target, backup_set_options,
// backup_now, backup_peek, backup_restore.
void add_backup_commands(Commands& commands);
// packs_status, pack_size, pack_download, pack_remove, pack_cancel.
void add_pack_commands(Commands& commands);
// update_check, update_install, update_restart.
void add_update_commands(Commands& commands);

// Every family above.
void add_settings_commands(Commands& commands);

}  // namespace lib
