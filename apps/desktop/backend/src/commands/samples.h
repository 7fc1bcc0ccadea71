// The sample photos compiled into the program (generated at build time by
// tools/samples/make_samples.cpp), which samples_folder writes into the data folder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace samples {

struct File {
    std::string_view name;
    std::span<const unsigned char> bytes;
};

// The ten samples in their fixed order.
std::span<const File> files();

}  // namespace samples
