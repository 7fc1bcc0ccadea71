// zl-image-standin: zl-image with the libjpeg-turbo stand-in as its hardware JPEG engine and OpenCL on any
// device (pocl here), so that the tests can drive the hardware path end to end. ZL_STANDIN_FAIL picks a failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "gpu_shrink.h"
#include "standin_session.h"

int main(int argc, char** argv) {
    const zltest::StandinMode mode = zltest::standin_mode(std::getenv("ZL_STANDIN_FAIL"));
    image::set_session_factory_maker([mode] { return zltest::standin_factory(mode); });
    image::set_shrink_devices(opencl::Devices::any);
    try {
        return image::run_command(std::vector<std::string>(argv + 1, argv + argc));
    } catch (...) {
        std::fprintf(stderr, "zl-image: unexpected failure\n");
    }
    return 1;
}
