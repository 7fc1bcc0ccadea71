// The program's run with its window: one running copy, the compiled-in context built on
// a thread with a large stack, start-up, the window and its loop.
#pragma once

#include "shell/app_config.h"
#include "shell/dispatch.h"

namespace host {

// Runs the program with the window until its loop ends; answers the exit code. `argv`
// may carry GTK's own options.
int run_window(const lib::Commands& commands, lib::TaskPool& pool);

// Builds the compiled-in context on a thread with an 8 MiB stack, as the window's run
// does, and installs its asset scope; ends the program with 101 when it cannot be built.
lib::AppConfig build_context();

}  // namespace host
