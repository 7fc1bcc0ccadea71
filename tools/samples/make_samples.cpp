// Writes the C++ source of the ten sample photos that the samples folder holds: small
// baseline JPEGs of drawn landscapes with EXIF (camera, lens, capture time), where the
// files with a "b" or "c" after their number are slightly shifted, cropped frames of
// the same scene, like the shots of a burst. Deterministic: the same bytes every build.
//
//   zl-make-samples OUT.cpp
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "library/pixels.h"

namespace {

struct Sample {
    const char* name;
    int scene;
    uint32_t x, y, w, h;  // the frame cut from the scene's canvas
    const char* taken;    // "YYYY:MM:DD HH:MM:SS"
};

constexpr uint32_t kCanvasW = 640, kCanvasH = 660;

const Sample kSamples[] = {
    {"sample-01.jpg", 1, 10, 10, 600, 400, "2024:06:01 07:12:03"},
    {"sample-01b.jpg", 1, 28, 22, 564, 376, "2024:06:01 07:12:03"},
    {"sample-01c.jpg", 1, 16, 18, 582, 388, "2024:06:01 07:12:04"},
    {"sample-02.jpg", 2, 20, 0, 600, 400, "2024:06:01 09:40:10"},
    {"sample-03.jpg", 3, 0, 30, 600, 400, "2024:06:02 18:05:41"},
    {"sample-05.jpg", 5, 30, 12, 600, 400, "2024:06:03 12:30:00"},
    {"sample-06.jpg", 6, 100, 10, 420, 630, "2024:06:03 16:22:19"},
    {"sample-07.jpg", 7, 10, 10, 600, 400, "2024:06:04 20:01:55"},
    {"sample-07b.jpg", 7, 25, 20, 570, 380, "2024:06:04 20:01:55"},
    {"sample-07c.jpg", 7, 18, 16, 600, 400, "2024:06:04 20:01:56"},
};

// A small, fixed pseudo-random number per pixel: grain that makes the pictures compress
// like photos rather than like flat drawings.
uint32_t hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// One scene drawn on the canvas: a sky, a sun, hills with a texture, grain.
pixels::Image draw_scene(int scene) {
    pixels::Image img;
    img.width = kCanvasW;
    img.height = kCanvasH;
    img.channels = 3;
    img.data.resize(size_t{kCanvasW} * kCanvasH * 3);
    const double warm = 0.15 * (scene % 4);
    const double sun_x = 120 + 60 * scene, sun_y = 90 + 15 * (scene % 3), sun_r = 28 + 4 * (scene % 5);
    for (uint32_t y = 0; y < kCanvasH; ++y) {
        for (uint32_t x = 0; x < kCanvasW; ++x) {
            const double fx = x / double(kCanvasW), fy = y / double(kCanvasH);
            const double horizon = 0.52 + 0.06 * std::sin(fx * 6.3 + scene) + 0.03 * std::sin(fx * 17.0 + 2 * scene);
            double r, g, b;
            if (fy < horizon) {
                const double t = fy / horizon;
                r = 0.35 + warm + 0.4 * t;
                g = 0.55 + 0.25 * t;
                b = 0.95 - 0.3 * t - warm * 0.5;
                const double d = std::hypot(x - sun_x, y - sun_y);
                if (d < sun_r) {
                    r = 1.0, g = 0.93, b = 0.7;
                } else if (d < sun_r * 2.5) {
                    const double glow = 1 - (d - sun_r) / (sun_r * 1.5);
                    r += 0.3 * glow, g += 0.2 * glow;
                }
            } else {
                const double t = (fy - horizon) / (1 - horizon);
                const double rows = std::sin(x * 0.09 + y * 0.23 + scene) * 0.5 + 0.5;
                r = 0.18 + 0.2 * t + 0.1 * rows + warm * 0.3;
                g = 0.42 - 0.15 * t + 0.12 * rows;
                b = 0.15 + 0.05 * rows;
                // A tree trunk and crown in a scene-dependent place.
                const double tx = 200 + 45 * scene;
                if (std::abs(x - tx) < 6 && fy < horizon + 0.12) r = 0.3, g = 0.2, b = 0.1;
                if (std::hypot(x - tx, y - (horizon - 0.02) * kCanvasH) < 38) {
                    r = 0.1 + 0.1 * rows, g = 0.35 + 0.15 * rows, b = 0.12;
                }
            }
            const double grain = (int(hash(x, y, scene) & 255) - 128) / 2048.0;
            uint8_t* p = &img.data[(size_t{y} * kCanvasW + x) * 3];
            p[0] = static_cast<uint8_t>(std::lround(clamp01(r + grain) * 255));
            p[1] = static_cast<uint8_t>(std::lround(clamp01(g + grain) * 255));
            p[2] = static_cast<uint8_t>(std::lround(clamp01(b + grain) * 255));
        }
    }
    return img;
}

pixels::Image crop(const pixels::Image& src, const Sample& s) {
    pixels::Image out;
    out.width = s.w;
    out.height = s.h;
    out.channels = 3;
    out.data.resize(size_t{s.w} * s.h * 3);
    for (uint32_t y = 0; y < s.h; ++y) {
        const uint8_t* from = &src.data[(size_t{s.y + y} * src.width + s.x) * 3];
        std::copy(from, from + size_t{s.w} * 3, &out.data[size_t{y} * s.w * 3]);
    }
    return out;
}

// A little-endian TIFF structure for an EXIF APP1 segment.
struct Tiff {
    std::vector<uint8_t> bytes;
    void u16(uint16_t v) { bytes.push_back(v & 0xff), bytes.push_back(v >> 8); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back((v >> (8 * i)) & 0xff);
    }
};

struct Tag {
    uint16_t id;
    uint16_t type;  // 2 ASCII, 3 SHORT, 4 LONG
    std::string text;
    uint32_t value = 0;
};

// Writes one IFD at the end of `t` with its out-of-line texts after it; `next` 0.
void write_ifd(Tiff& t, const std::vector<Tag>& tags) {
    const uint32_t start = t.bytes.size();
    uint32_t data_at = start + 2 + 12 * tags.size() + 4;
    std::vector<uint8_t> data;
    t.u16(tags.size());
    for (const Tag& tag : tags) {
        t.u16(tag.id);
        t.u16(tag.type);
        if (tag.type == 2) {
            const uint32_t count = tag.text.size() + 1;
            t.u32(count);
            if (count <= 4) {
                uint8_t inline_bytes[4] = {};
                std::copy(tag.text.begin(), tag.text.end(), inline_bytes);
                t.bytes.insert(t.bytes.end(), inline_bytes, inline_bytes + 4);
            } else {
                t.u32(data_at + data.size());
                data.insert(data.end(), tag.text.begin(), tag.text.end());
                data.push_back(0);
                if (data.size() % 2) data.push_back(0);
            }
        } else if (tag.type == 3) {
            t.u32(1);
            t.u16(tag.value);
            t.u16(0);
        } else {
            t.u32(1);
            t.u32(tag.value);
        }
    }
    t.u32(0);
    t.bytes.insert(t.bytes.end(), data.begin(), data.end());
}

std::vector<uint8_t> exif_segment(const Sample& s) {
    Tiff t;
    t.bytes = {'I', 'I', 42, 0};
    t.u32(8);
    // IFD0, then the Exif IFD right after it (its offset is known once IFD0 is laid out).
    std::vector<Tag> ifd0 = {
        {0x010F, 2, "Zephlin", 0},
        {0x0110, 2, "Sample Camera", 0},
        {0x0112, 3, "", 1},
        {0x0131, 2, "zl-make-samples", 0},
        {0x8769, 4, "", 0},
    };
    Tiff probe = t;
    write_ifd(probe, ifd0);
    ifd0.back().value = probe.bytes.size();
    write_ifd(t, ifd0);
    write_ifd(t, {
                     {0x9003, 2, s.taken, 0},
                     {0x9004, 2, s.taken, 0},
                     {0xA434, 2, "Sample 35mm", 0},
                 });
    std::vector<uint8_t> seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), t.bytes.begin(), t.bytes.end());
    const size_t len = seg.size() - 2;
    seg[2] = static_cast<uint8_t>(len >> 8);
    seg[3] = static_cast<uint8_t>(len & 0xff);
    return seg;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: zl-make-samples OUT.cpp\n", stderr);
        return 2;
    }
    std::string out =
        "// Generated by tools/samples/make_samples.cpp at build time: do not edit.\n"
        "#include \"commands/samples.h\"\n\nnamespace samples {\n\nnamespace {\n";
    std::string table;
    int index = 0;
    for (const Sample& s : kSamples) {
        pixels::Image frame = crop(draw_scene(s.scene), s);
        auto jpeg = codecs::encode_jpeg(frame, 88);
        if (!jpeg) {
            std::fprintf(stderr, "zl-make-samples: %s: %s\n", s.name, jpeg.error().c_str());
            return 1;
        }
        std::vector<uint8_t> bytes(jpeg->begin(), jpeg->begin() + 2);  // SOI
        auto exif = exif_segment(s);
        bytes.insert(bytes.end(), exif.begin(), exif.end());
        bytes.insert(bytes.end(), jpeg->begin() + 2, jpeg->end());
        out += "constexpr unsigned char k" + std::to_string(index) + "[] = {";
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i % 24 == 0) out += "\n";
            out += std::to_string(bytes[i]) + ",";
        }
        out += "\n};\n";
        table += "    {\"" + std::string(s.name) + "\", {k" + std::to_string(index) + ", sizeof k" +
                 std::to_string(index) + "}},\n";
        ++index;
    }
    out += "\nconst File kFiles[] = {\n" + table + "};\n\n}  // namespace\n\n";
    out += "std::span<const File> files() { return kFiles; }\n\n}  // namespace samples\n";
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out;
    return file.good() ? 0 : 1;
}
