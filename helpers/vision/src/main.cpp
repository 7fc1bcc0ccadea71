// zl-vision: faces, eye openness and face marks of images sent as JSON request lines on standard input.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/args.h"
#include "serve.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    vision::ServeOptions options;
    options.par = std::max<std::int64_t>(common::par_option(args, 1), 1);
    for (const auto& a : args)
        if (a == "--cpu") options.cpu_only = true;
    const char* trace = std::getenv("ZL_VISION_TRACE");
    options.trace = trace && std::string(trace) == "1";
    const char* stages = std::getenv("ZL_VISION_STAGES");
    options.stages = stages && std::string(stages) == "1";
    return vision::serve(options);
}
