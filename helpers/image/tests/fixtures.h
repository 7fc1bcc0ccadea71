// Test pictures made at test time: gen_photos.py, ImageMagick, heif-enc, cjxl and a DNG written with libtiff.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zltest {

namespace fs = std::filesystem;

// A JPEG made by gen_photos.py: size "WxH", EXIF orientation (0: none), pattern name, extra arguments.
fs::path jpeg(const fs::path& dir, const std::string& name, const std::string& size, int orientation = 0,
              const std::string& pattern = "quadrants", std::vector<std::string> extra = {});
// A PNG or WebP made by gen_photos.py.
fs::path png(const fs::path& dir, const std::string& name, const std::string& size, int orientation = 0,
             const std::string& pattern = "quadrants");
fs::path webp(const fs::path& dir, const std::string& name, const std::string& size, int orientation = 0);
// ImageMagick `convert src [args...] dst`.
fs::path convert(const fs::path& src, const fs::path& dst, std::vector<std::string> args = {});
// HEIC (or AVIF) from a PNG with heif-enc; JPEG XL with cjxl.
fs::path heif(const fs::path& src_png, const fs::path& dst, bool avif);
fs::path jxl(const fs::path& src_png, const fs::path& dst);
// A minimal DNG: 16-bit RGGB mosaic of w × h, with a TIFF orientation tag; with preview_w > 0 its first
// directory is instead an 8-bit RGB preview of preview_w × preview_h in pure blue, the mosaic in a sub-directory.
fs::path dng(const fs::path& dst, int w, int h, int orientation, int preview_w = 0, int preview_h = 0);

// A test suite whose fixture files are made once, in one folder, by its SetUpTestSuite.
class SuiteFolder : public ::testing::Test {
protected:
    static const fs::path& folder() {
        if (!dir_) dir_ = std::make_unique<testsupport::TempDir>();
        return dir_->path();
    }
    static std::string at(const std::string& name) { return (folder() / name).string(); }
    static void TearDownTestSuite() { dir_.reset(); }

private:
    static inline std::unique_ptr<testsupport::TempDir> dir_;
};

// Colour of pixel (x, y) of packed RGB.
struct Rgb {
    int r, g, b;
};
Rgb pixel(const std::string& rgb, int w, int x, int y);
// Whether two colours are within `tol` on every channel.
bool near(Rgb a, Rgb b, int tol = 40);

}  // namespace zltest
