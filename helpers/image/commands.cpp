/*
 * Maps the first argument word to a handler through a constant table and returns that handler's
 * status. Handlers receive the whole argument list, with the command word still at index 0, and
 * usage or lookup failures go through one helper that prints a line and yields 1.
 */
#include "commands.h"

#include <cstdio>
#include <string_view>

#include "serve.h"

namespace image {

namespace {

constexpr const char* kLongUsage =
    "usage: zl-image info <in> | render <in> <out.jpg> <max> [sdr] | crop ... | serve [--par N] | bench-hw <jpeg> "
    "[n]";
constexpr const char* kShortUsage = "usage: zl-image info <in> | render <in> <out.jpg> <max> [sdr]";

int fail_with(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

struct Command {
    std::string_view name;
    int (*run)(const std::vector<std::string>&);
};

constexpr Command kCommands[] = {
    {"serve", serve},
    {"info", command_info},
    {"render", command_render},
    {"crop", command_crop},
    {"bench-hw", command_bench_hw},
};

}  // namespace

int run_command(const std::vector<std::string>& args) {
    if (args.empty()) return fail_with(kLongUsage);
    const std::string& word = args[0];
    // Only "serve" and "bench-hw" may stand alone, so a lone unknown word gets the short usage,
    // not "unknown command".
    if (args.size() == 1 && word != "serve" && word != "bench-hw") return fail_with(kShortUsage);
    for (const auto& c : kCommands)
        if (c.name == word) return c.run(args);
    return fail_with("unknown command " + word);
}

}  // namespace image
