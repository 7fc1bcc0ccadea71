// Rating and label of a file's XMP as two independent readers see them, one per line.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport.h"

namespace markstest {

inline std::string exiftool_marks(const std::filesystem::path& p) {
    auto r = testsupport::run({"exiftool", "-s3", "-XMP-xmp:Rating", "-XMP-xmp:Label", p.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

inline std::string exiv2_marks(const std::filesystem::path& p) {
    auto r = testsupport::run({"exiv2", "-q", "-K", "Xmp.xmp.Rating", "-K", "Xmp.xmp.Label", "-Pv", "pr", p.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

}  // namespace markstest
