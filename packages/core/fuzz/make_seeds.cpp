// Writes starting inputs for the fuzz targets: core_fuzz_make_seeds <folder>
// (folder/rawpreview, folder/exif and folder/codecs).
#include <filesystem>
#include <fstream>

#include "codecs/codecs.h"
#include "rawfixture.h"

namespace fs = std::filesystem;
using namespace rawfixture;

// The stream is a temporary, so the file is flushed and closed when the statement ends. An
// existing file is replaced, and the folder has to exist already.
static void put(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    fs::path raw = fs::path(argv[1]) / "rawpreview", ex = fs::path(argv[1]) / "exif";
    fs::create_directories(raw);
    fs::create_directories(ex);
    Tiff t(true);
    // The sub-directory is built first because its returned value goes into tag 0x8769, the EXIF
    // pointer of the primary directory. The rationals are an exposure of 1/250 s and an f-number
    // of 28/10 = 2.8.
    uint32_t sub = t.sub({rationals(0x829A, {1, 250}), rationals(0x829D, {28, 10}), ascii(0xA434, "Lens")});
    t.primary({shorts(274, {6}), ascii(0x010F, "Maker"), rationals(0x011A, {72, 1}), longs(0x8769, {sub})});
    t.thumbnail({shorts(274, {1})});
    put(ex / "le", t.bytes());
    put(ex / "be", Tiff(false).primary({shorts(274, {8}), shorts(0x0102, {8, 8, 8})}).bytes());

    JpegSpec big;
    big.width = 6000;
    big.height = 4000;
    big.exif = orientation_block(6);
    JpegSpec small;
    small.width = 160;
    small.height = 120;
    Bytes header = Tiff(true).primary({shorts(274, {3})}).bytes();
    put(raw / "dng", container(header, {jpeg(small), jpeg(big)}, 16));
    Bytes mm = container(Tiff(false).primary({shorts(274, {8})}).bytes(), {jpeg(JpegSpec{})}, 8);
    put(raw / "mm", mm);
    Bytes orf = container(header, {jpeg(big)}, 4);
    // Bytes 2 and 3 follow the TIFF byte order mark; replacing the magic number there gives the
    // scanner another signature over the same structure.
    orf[2] = 'R';
    orf[3] = 'O';
    put(raw / "orf", orf);
    Bytes cr3 = text_bytes("....ftypcrx CMT1");
    cr3.insert(cr3.end(), header.begin(), header.end());
    put(raw / "cr3", container(cr3, {jpeg(big)}, 4));
    fs::path codecs_dir = fs::path(argv[1]) / "codecs";
    fs::create_directories(codecs_dir);
    pixels::Image img = pixels::make(24, 16, 3);
    // The cast wraps at 256, so index 37 gives 259 - 256 = 3 and the picture has varied content
    // without a random source.
    for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>(i * 7);
    if (auto j = codecs::encode_jpeg(img, 80)) put(codecs_dir / "rgb.jpg", *j);
    return 0;
}
