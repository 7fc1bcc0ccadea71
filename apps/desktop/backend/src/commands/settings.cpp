/*
 * Registers the commands of the settings page by handing one shared table to each family's add
 * function in turn.
 */
#include "commands/settings.h"

namespace lib {

void add_settings_commands(Commands& commands) {
    add_style_commands(commands);
    add_proxy_commands(commands);
    add_page_commands(commands);
    add_maintenance_commands(commands);
    add_nas_commands(commands);
    add_backup_commands(commands);
    add_pack_commands(commands);
    add_update_commands(commands);
}

}  // namespace lib
