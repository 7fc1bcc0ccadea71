/*
 * Collects the details shown for one photo: its files and sizes, its format and its shooting data
 * as display texts. photo_info lists the photo and then its RAW companions, and reads the EXIF
 * block of each in that order. fields_of turns a parsed block into texts, and the merge keeps the
 * first text found for each detail, so the photo itself wins and a companion only fills gaps.
 * to_json then lays the result out with its keys in a fixed order.
 */
#include "library/photo_info.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "analyze/analyze.h"
#include "base/fsys.h"
#include "base/text.h"
#include "json/value.h"
#include "library/files.h"

namespace photoinfo {

namespace {

using exif::Context;
using exif::In;
using exif::Type;

// Tag numbers of the TIFF and EXIF standards. Those read through number or whole are looked up in
// the EXIF context, while those read through text_of are found by tag and image alone.
constexpr uint16_t kMake = 0x010F, kModel = 0x0110, kSoftware = 0x0131, kDateTime = 0x0132, kBitsPerSample = 0x0102;
constexpr uint16_t kLensModel = 0xA434, kFocalLength = 0x920A, kFocal35 = 0xA405, kFNumber = 0x829D,
                   kExposureTime = 0x829A, kIso = 0x8827, kExposureBias = 0x9204, kWhiteBalance = 0xA403,
                   kFlash = 0x9209, kMetering = 0x9207, kExposureProgram = 0x8822, kDateTimeOriginal = 0x9003,
                   kColorSpace = 0xA001;

const exif::Field* field(const exif::Exif& e, uint16_t tag, Context context) {
    return e.get(tag, context, In::PRIMARY);
}

std::optional<std::string> text_of(const exif::Exif& e, uint16_t tag) {
    return media::exif_value_text(e, tag, In::PRIMARY);
}

// SHORT, LONG, RATIONAL or SRATIONAL: the first value as a number.
std::optional<double> number(const exif::Exif& e, uint16_t tag) {
    const exif::Field* f = field(e, tag, Context::EXIF);
    if (!f) return std::nullopt;
    Type t = f->value.type;
    // A tag stored with an unexpected type counts as missing, so its detail is left out.
    if (t != Type::SHORT && t != Type::LONG && t != Type::RATIONAL && t != Type::SRATIONAL) return std::nullopt;
    return f->value.number_at(0);
}

// BYTE, SHORT or LONG: the first value.
std::optional<uint32_t> whole(const exif::Exif& e, uint16_t tag) {
    const exif::Field* f = field(e, tag, Context::EXIF);
    if (!f) return std::nullopt;
    Type t = f->value.type;
    if (t != Type::BYTE && t != Type::SHORT && t != Type::LONG) return std::nullopt;
    return f->value.uint_at(0);
}

// A value without a name in the list gives nothing, so a metering mode of 0 or 255 shows no text.
std::optional<std::string> named(std::optional<uint32_t> value, std::initializer_list<std::pair<uint32_t, const char*>> names) {
    if (!value) return std::nullopt;
    for (const auto& [v, name] : names) {
        if (v == *value) return std::string(name);
    }
    return std::nullopt;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The length is tested first, so memcmp never reads past the n bytes. `at` skips leading bytes
// that vary from file to file.
bool starts(const uint8_t* head, size_t n, std::string_view signature, size_t at = 0) {
    return n >= at + signature.size() && std::memcmp(head + at, signature.data(), signature.size()) == 0;
}

// The sv suffix matters: it keeps the zero bytes inside signatures such as the TIFF and ICO ones,
// where an ordinary C string would end at the first zero.
std::optional<std::string> from_signature(const uint8_t* h, size_t n) {
    using namespace std::string_view_literals;
    if (starts(h, n, "\x89PNG\r\n\x1a\n"sv)) return "PNG";
    if (starts(h, n, "\xFF\xD8\xFF"sv)) return "JPEG";
    if (starts(h, n, "GIF87a"sv) || starts(h, n, "GIF89a"sv)) return "GIF";
    // Bytes 4 to 7 of a RIFF file hold a size, so the format name is compared at offset 8.
    if (starts(h, n, "RIFF"sv) && starts(h, n, "WEBP"sv, 8)) return "WEBP";
    if (n >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7') return "PNM";
    if (starts(h, n, "II*\0"sv) || starts(h, n, "MM\0*"sv)) return "TIFF";
    if (starts(h, n, "DDS "sv)) return "DDS";
    if (starts(h, n, "BM"sv)) return "BMP";
    if (starts(h, n, "\0\0\1\0"sv)) return "ICO";
    if (starts(h, n, "#?RADIANCE"sv) || starts(h, n, "#?RGBE"sv)) return "HDR";
    if (starts(h, n, "\x76\x2f\x31\x01"sv)) return "OPENEXR";
    if (starts(h, n, "farbfeld"sv)) return "FARBFELD";
    // The first 4 bytes are the box size, so the type and brand are compared from offset 4.
    if (starts(h, n, "ftypavif"sv, 4)) return "AVIF";
    if (starts(h, n, "qoif"sv)) return "QOI";
    if (n >= 3 && h[0] == 0x0A && h[1] <= 5 && h[2] == 1) return "PCX";
    return std::nullopt;
}

// Compares exactly, so the caller must pass the extension in lower case.
std::optional<std::string> from_known_extension(std::string_view ext) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> table{{
        {"png", "PNG"},  {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"gif", "GIF"},  {"webp", "WEBP"},
        {"pbm", "PNM"},  {"pam", "PNM"},  {"ppm", "PNM"},   {"pgm", "PNM"},  {"tif", "TIFF"},
        {"tiff", "TIFF"}, {"tga", "TGA"}, {"dds", "DDS"},   {"bmp", "BMP"},  {"ico", "ICO"},
        {"hdr", "HDR"},  {"exr", "OPENEXR"}, {"ff", "FARBFELD"}, {"avif", "AVIF"},
    }};
    for (const auto& [e, name] : table) {
        if (e == ext) return std::string(name);
    }
    if (ext == "qoi") return "QOI";
    if (ext == "pcx") return "PCX";
    return std::nullopt;
}

// The extension after the name's last "." (not a leading one), as written.
std::string raw_extension(const std::string& path) {
    std::string_view name(path);
    // The folder part goes first, so that a dot in a folder name is not taken for the extension:
    // "/a.b/photo" has none.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

// Keeps a text that is already there, which makes the order of the calls the order of preference.
void fill(std::optional<std::string>& into, std::optional<std::string> value) {
    if (!into && value) into = std::move(value);
}

// A missing detail becomes null, so its key is still present in the JSON.
json::Value optional_text(const std::optional<std::string>& t) {
    return t ? json::Value(*t) : json::Value();
}

uint64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

// Expects t above 0, which fields_of checks. Short times read as fractions: 0.004 has the inverse
// 250 and gives "1/250 s". From an inverse of 10 up the fraction is always used; below that only
// when the inverse lies within 0.05 of a whole number. So 0.5 gives "1/2 s", but 0.4, with the
// inverse 2.5, gives "0.4 s".
std::string shutter_text(double t) {
    if (t < 1) {
        double inverse = 1 / t;
        double nearest = std::round(inverse);
        if (inverse >= 10 || std::fabs(inverse - nearest) <= 0.05) {
            char out[64];
            std::snprintf(out, sizeof out, "1/%.0f s", nearest);
            return out;
        }
    }
    return media::format_decimal(t, 2) + " s";
}

std::string exposure_bias_text(double ev) {
    // Rounding to tenths before the zero test makes 0.04 and -0.04 both read "0 EV", without a
    // sign. 0.333 gives "+0.3 EV", and a minus sign comes from the number formatting itself.
    double r = std::round(ev * 10) / 10;
    if (r == 0) return "0 EV";
    return std::string(r > 0 ? "+" : "") + media::format_decimal(r, 1) + " EV";
}

// The value is a set of bits, and the order of the tests matters. Bit 32 means the camera has no
// flash and comes first; bit 1 means it fired. The two mode bits, 8 and 16, count only afterwards:
// 16 alone means the flash was switched off, so 16 gives "Off", 25 gives "Fired", and 24
// (automatic, not fired) gives "No flash".
std::string flash_text(uint32_t v) {
    if (v & 32) return "None";
    if (v & 1) return "Fired";
    if ((v & 24) == 16) return "Off";
    return "No flash";
}

// Turns "YYYY:MM:DD HH:MM:SS" into "YYYY-MM-DD HH:MM". The two steps are independent, and text of
// another shape passes through: the seconds go only when the whole text has exactly 19 characters.
std::string taken_text(std::string t) {
    if (t.size() >= 10 && digit(t[0]) && digit(t[1]) && digit(t[2]) && digit(t[3]) && t[4] == ':' && t[7] == ':') {
        t[4] = '-';
        t[7] = '-';
    }
    if (t.size() == 19 && t[13] == ':' && t[16] == ':' && digit(t[17]) && digit(t[18])) t.resize(16);
    return t;
}

std::optional<std::string> camera_text(std::optional<std::string> make, std::optional<std::string> model) {
    if (make && model) {
        // Many models already begin with the make. "ABC" with "ABC 100" stays "ABC 100", while
        // "ABC" with "X1" becomes "ABC X1". The comparison is case-sensitive.
        if (model->starts_with(*make)) return model;
        return *make + " " + *model;
    }
    return make ? make : model;
}

// Zero in focal length, aperture, exposure time or ISO carries no information, so those details
// are left out. For exposure bias, white balance and flash zero is a real setting and is shown.
PhotoInfo fields_of(const exif::Exif& e) {
    PhotoInfo p;
    p.camera = camera_text(text_of(e, kMake), text_of(e, kModel));
    p.lens = text_of(e, kLensModel);
    if (auto v = number(e, kFocalLength); v && *v > 0) p.focal = media::format_decimal(*v, 1) + " mm";
    if (auto v = whole(e, kFocal35); v && *v != 0) p.focal_35 = std::to_string(*v) + " mm";
    if (auto v = number(e, kFNumber); v && *v > 0) p.aperture = "f/" + media::format_decimal(*v, 1);
    if (auto v = number(e, kExposureTime); v && *v > 0) p.shutter = shutter_text(*v);
    if (auto v = whole(e, kIso); v && *v != 0) p.iso = std::to_string(*v);
    p.software = text_of(e, kSoftware);
    // The time the picture was taken comes first; the general date field, which editing programs
    // may change, is only a fallback.
    auto taken = media::exif_value_text(e, kDateTimeOriginal, In::PRIMARY);
    if (!taken) taken = text_of(e, kDateTime);
    if (taken) p.taken = taken_text(std::move(*taken));
    if (auto v = number(e, kExposureBias)) p.exposure_bias = exposure_bias_text(*v);
    // An unknown number is shown as digits here and for the colour space, whereas metering and
    // exposure program drop it.
    if (auto v = whole(e, kWhiteBalance)) p.white_balance = *v == 0 ? "Auto" : *v == 1 ? "Manual" : std::to_string(*v);
    if (auto v = whole(e, kFlash)) p.flash = flash_text(*v);
    p.metering = named(whole(e, kMetering), {{1, "Average"}, {2, "Center-weighted"}, {3, "Spot"}, {4, "Multi-spot"},
                                             {5, "Multi"}, {6, "Partial"}});
    p.exposure_program = named(whole(e, kExposureProgram), {{1, "M"}, {2, "P"}, {3, "A"}, {4, "S"}, {5, "Creative"},
                                                            {6, "Action"}, {7, "Portrait"}, {8, "Landscape"}});
    if (auto v = whole(e, kColorSpace)) {
        p.color_space = *v == 1 ? "sRGB" : *v == 2 ? "Adobe RGB" : *v == 65535 ? "Uncalibrated" : std::to_string(*v);
    }
    p.bit_depth = text_of(e, kBitsPerSample);
    return p;
}

// The content decides before the name, so a PNG file called x.jpg reads PNG. An extension in
// neither list, or a file that cannot be opened, gives the extension in capitals: "heic" reads
// "HEIC".
std::optional<std::string> format_name(const std::string& path) {
    std::string ext = raw_extension(path);
    if (auto f = fsys::open_regular(path)) {
        // 16 bytes cover the longest test, which ends at byte 12. A failed read counts as an empty
        // head, so the extension decides.
        auto head = fsys::read_up_to(*f, 16).value_or(std::string());
        if (auto name = from_signature(reinterpret_cast<const uint8_t*>(head.data()), head.size())) return name;
        if (auto name = from_known_extension(text::ascii_lower(ext))) return name;
    }
    if (ext.empty()) return std::nullopt;
    std::string upper = text::ascii_lower(ext);
    // Only ASCII letters are raised; other bytes stay as they are until lossy_utf8 replaces
    // invalid ones.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text::lossy_utf8(upper);
}

PhotoInfo photo_info(const std::string& path) {
    PhotoInfo info;
    info.bytes = size_of(path);
    info.files.push_back({text::lossy_utf8(path), info.bytes});
    // Keeps the paths as they are on disk, because the listed ones may have had bytes replaced and
    // could fail to open.
    std::vector<std::string> sources{path};
    for (std::string& companion : media::companions(path)) {
        // The size and the listed text must be taken before the path is moved into `sources` on
        // the next line.
        info.files.push_back({text::lossy_utf8(companion), size_of(companion)});
        sources.push_back(std::move(companion));
    }
    info.format = format_name(path);
    for (const std::string& source : sources) {
        auto block = analyze::exif_block(source);
        // A file without a readable EXIF block is passed over, and the next one can still supply
        // details.
        if (!block) continue;
        auto e = exif::parse(*block);
        if (!e) continue;
        PhotoInfo f = fields_of(*e);
        // The merge works detail by detail, so the camera may come from the photo and the lens
        // from its RAW companion.
        fill(info.color_space, std::move(f.color_space));
        fill(info.bit_depth, std::move(f.bit_depth));
        fill(info.camera, std::move(f.camera));
        fill(info.lens, std::move(f.lens));
        fill(info.focal, std::move(f.focal));
        fill(info.aperture, std::move(f.aperture));
        fill(info.shutter, std::move(f.shutter));
        fill(info.iso, std::move(f.iso));
        fill(info.software, std::move(f.software));
        fill(info.taken, std::move(f.taken));
        fill(info.exposure_bias, std::move(f.exposure_bias));
        fill(info.white_balance, std::move(f.white_balance));
        fill(info.flash, std::move(f.flash));
        fill(info.metering, std::move(f.metering));
        fill(info.exposure_program, std::move(f.exposure_program));
        fill(info.focal_35, std::move(f.focal_35));
    }
    return info;
}

json::Value to_json(const PhotoInfo& p) {
    // Insertion order makes the order of the set calls below the key order of the output.
    json::Object out(json::Order::insertion);
    out.set("format", optional_text(p.format));
    out.set("bytes", p.bytes);
    out.set("color_space", optional_text(p.color_space));
    out.set("bit_depth", optional_text(p.bit_depth));
    out.set("camera", optional_text(p.camera));
    out.set("lens", optional_text(p.lens));
    out.set("focal", optional_text(p.focal));
    out.set("aperture", optional_text(p.aperture));
    out.set("shutter", optional_text(p.shutter));
    out.set("iso", optional_text(p.iso));
    out.set("software", optional_text(p.software));
    out.set("taken", optional_text(p.taken));
    out.set("exposure_bias", optional_text(p.exposure_bias));
    out.set("white_balance", optional_text(p.white_balance));
    out.set("flash", optional_text(p.flash));
    out.set("metering", optional_text(p.metering));
    out.set("exposure_program", optional_text(p.exposure_program));
    out.set("focal_35", optional_text(p.focal_35));
    json::Array files;
    for (const media::FileEntry& f : p.files) {
        json::Object entry(json::Order::insertion);
        entry.set("path", f.path);
        entry.set("bytes", f.size);
        files.emplace_back(std::move(entry));
    }
    out.set("files", std::move(files));
    return out;
}

}  // namespace photoinfo
