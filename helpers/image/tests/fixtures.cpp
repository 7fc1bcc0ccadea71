/*
 * Makes the picture files the tests decode, and reads colours back out of the results. The JPEG,
 * PNG and WebP makers build an argument list for testsupport::photo; convert, heif and jxl run
 * outside tools through run_tool, which fails the test when a tool does. The DNG is written tag by
 * tag with libtiff, where the order of calls decides which directory a tag lands in. The makers
 * return the destination path, so calls can be nested.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>

#include "child.h"
#include "testsupport.h"

namespace zltest {

namespace {

std::vector<std::string> photo_args(const std::string& format, const std::string& size, int orientation,
                                    const std::string& pattern) {
    std::vector<std::string> a = {format, "--size", size, "--pattern", pattern};
    // Orientation 0 leaves the argument out altogether, which differs from passing 1.
    if (orientation) a.insert(a.end(), {"--orientation", std::to_string(orientation)});
    return a;
}

}  // namespace

fs::path jpeg(const fs::path& dir, const std::string& name, const std::string& size, int orientation,
              const std::string& pattern, std::vector<std::string> extra) {
    auto a = photo_args("jpeg", size, orientation, pattern);
    a.insert(a.end(), extra.begin(), extra.end());
    return testsupport::photo(dir / name, a);
}

fs::path png(const fs::path& dir, const std::string& name, const std::string& size, int orientation,
             const std::string& pattern) {
    return testsupport::photo(dir / name, photo_args("png", size, orientation, pattern));
}

fs::path webp(const fs::path& dir, const std::string& name, const std::string& size, int orientation) {
    return testsupport::photo(dir / name, photo_args("webp", size, orientation, "quadrants"));
}

fs::path convert(const fs::path& src, const fs::path& dst, std::vector<std::string> args) {
    std::vector<std::string> argv = {"convert", src.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dst.string());
    run_tool(argv);
    // The path comes back exactly as given. With a format prefix such as "BMP3:" in dst, the
    // caller has to name the real file itself.
    return dst;
}

fs::path heif(const fs::path& src_png, const fs::path& dst, bool avif) {
    std::vector<std::string> argv = {"heif-enc", "-q", "90"};
    if (avif) argv.push_back("-A");
    argv.insert(argv.end(), {"-o", dst.string(), src_png.string()});
    run_tool(argv);
    return dst;
}

fs::path jxl(const fs::path& src_png, const fs::path& dst) {
    run_tool({"cjxl", "--quiet", src_png.string(), dst.string()});
    return dst;
}

namespace {

// The tags that describe the camera, in the first directory of a DNG.
void camera_tags(TIFF* tif, int orientation) {
    const std::uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
    const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float neutral[3] = {1, 1, 1};
    // These tags go to whichever directory is currently open, so this must run before the
    // directory is written.
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_MAKE, "Zephlin");
    TIFFSetField(tif, TIFFTAG_MODEL, "Test Camera");
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, backward);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Zephlin Test Camera");
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
}

void mosaic(TIFF* tif, int w, int h) {
    const std::uint16_t dims[2] = {2, 2};
    // Row by row, the repeating 2 by 2 block is red, green, green, blue.
    const std::uint8_t cfa[4] = {0, 1, 1, 2};
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The whole picture is one strip, written below one scanline at a time from the top.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, cfa);
    std::vector<std::uint16_t> row(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        // Top half bright, bottom half dark: enough to see which way the picture was turned.
        for (int x = 0; x < w; ++x) row[x] = y < h / 2 ? 50000 : 5000;
        TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
    }
    // Ends this directory and opens a fresh one; tags set afterwards no longer belong to the
    // mosaic.
    TIFFWriteDirectory(tif);
}

}  // namespace

fs::path dng(const fs::path& dst, int w, int h, int orientation, int preview_w, int preview_h) {
    TIFF* tif = TIFFOpen(dst.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    if (!tif) return dst;
    // Without a preview the mosaic is the first directory and carries the camera tags itself.
    if (preview_w <= 0) {
        camera_tags(tif, orientation);
        mosaic(tif, w, h);
        TIFFClose(tif);
        return dst;
    }
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, preview_w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, preview_h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, preview_h);
    camera_tags(tif, orientation);
    toff_t sub[1] = {0};
    // Tells libtiff that the next directory written is a sub-directory of this one. The zero is a
    // placeholder, replaced with the real offset when that directory is written, so the tag has to
    // be set before TIFFWriteDirectory.
    TIFFSetField(tif, TIFFTAG_SUBIFD, 1, sub);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(preview_w) * 3);
    // The row starts as zeros, so setting each third byte gives pure blue; the same row then
    // serves for every line.
    for (int x = 0; x < preview_w; ++x) row[x * 3 + 2] = 255;
    for (int y = 0; y < preview_h; ++y) TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
    // Closes the preview directory, so that the tags mosaic sets go into the sub-directory
    // announced above.
    TIFFWriteDirectory(tif);
    mosaic(tif, w, h);
    TIFFClose(tif);
    return dst;
}

Rgb pixel(const std::string& rgb, int w, int x, int y) {
    // In a picture 64 wide, pixel (3, 2) starts at byte (2 × 64 + 3) × 3 = 393.
    const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 3;
    // Plain char may be signed; without the cast a channel of 255 could come out as -1.
    return {static_cast<unsigned char>(rgb[at]), static_cast<unsigned char>(rgb[at + 1]),
            static_cast<unsigned char>(rgb[at + 2])};
}

bool near(Rgb a, Rgb b, int tol) {
    // The channels are ints, so the differences can go negative without wrapping. A difference of
    // exactly `tol` still counts as near.
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

}  // namespace zltest
