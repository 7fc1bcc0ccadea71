// A stand-in for the machine's hardware JPEG engine, for tests: libjpeg-turbo decodes to BGRA behind the same
// session interface, and a mode makes it fail the way a real engine can.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "hardware_jpeg.h"

namespace zltest {

enum class StandinMode {
    works,
    create_fails,     // every session creation fails
    create_unusable,  // the first creation reports the engine unusable
    decode_fails,     // sessions are made, every decode fails
    decode_invalid,   // every decode reports the session dead
};

// "works", "create", "unusable", "decode", "invalid"; anything else works.
StandinMode standin_mode(const char* text);

struct StandinCounts {
    std::atomic<int> created{0};
    std::atomic<int> decoded{0};
};

std::unique_ptr<image::SessionFactory> standin_factory(StandinMode mode,
                                                       std::shared_ptr<StandinCounts> counts = nullptr);

}  // namespace zltest
