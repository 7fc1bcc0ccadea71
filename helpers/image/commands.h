// The zl-image command line: "serve" and the one-shot commands "info", "render", "crop", "bench-hw".
#pragma once

#include <string>
#include <vector>

namespace image {

// Runs the command named by args[0] (the arguments after the program name); returns the exit status.
// One-shot commands print only their answer on success; a failure is one line on standard error and status 1.
int run_command(const std::vector<std::string>& args);

int command_info(const std::vector<std::string>& args);
int command_render(const std::vector<std::string>& args);
int command_crop(const std::vector<std::string>& args);
int command_bench_hw(const std::vector<std::string>& args);

}  // namespace image
