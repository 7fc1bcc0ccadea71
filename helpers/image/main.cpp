// zl-image: the image helper program (decode server and one-shot commands).
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
    try {
        return image::run_command(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zl-image: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "zl-image: unexpected failure\n");
    }
    return 1;
}
