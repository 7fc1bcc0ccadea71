// The main program's side of the image helper: ImageHelperClient implements the
// core's ImageHelper with one long-lived "serve" child of zl-image for decodes
// (numbered JSON request lines, reply headers followed by raw RGB) and one
// short-lived child per info, render or crop call. No operation logs anything;
// every failure is reported by the return value alone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "helpers/process.h"

namespace lib {

// The serve child's answer: a decoded image, or nothing for an error reply.
using DecodeMessage = std::optional<engine::DecodedImage>;
using ServeProcess = HelperProcess<DecodeMessage>;

// Time limits of the client (shorter ones are for tests).
struct ImageClientLimits {
    std::chrono::milliseconds once{60'000};    // one info, render or crop child
    std::chrono::milliseconds decode{60'000};  // one decode on the serve child
};

// The extensions (lower-case, without the dot) that only the helper reads, in their fixed order.
inline constexpr std::array<std::string_view, 36> HELPER_ONLY_FORMATS = {
    "heic", "heif", "avif", "jxl", "tif", "tiff", "bmp", "gif", "dng", "cr2", "cr3", "crw",
    "nef",  "nrw",  "arw",  "srf", "sr2", "raf",  "orf", "rw2", "pef", "srw", "x3f", "3fr",
    "erf",  "kdc",  "mef",  "mos", "mrw", "raw",  "rwl", "iiq", "fff", "dcr", "k25", "rwz"};

// The long edge of a full-size rendition of a helper-only file.
inline constexpr uint32_t FULL_RENDER_EDGE = 30'000;

// The tuning variables read at every decode.
struct DecodeSettings {
    bool enabled = true;             // ZL_IMAGE_DECODE is not "0"
    std::optional<bool> hw = false;  // ZL_IMAGE_HW: nothing for "1" (the helper chooses), true for "2"
    bool managed = false;            // ZL_IMAGE_MANAGED is "1"
    uint32_t oversample = 1;         // ZL_IMAGE_OVERSAMPLE, 1 to 4
};

// The decode settings from the environment (a value that is not UTF-8 counts as unset).
DecodeSettings read_decode_settings();

// The serve child's "--par" value: ZL_IMAGE_PAR, else the online processors (4 when
// unknown), at least 1.
uint32_t serve_par();

// The compact request line (line feed included): "hw" (unless left to the helper),
// "id", "managed", "max", "path" in that order.
std::string decode_request(uint64_t id, const DecodeSettings& settings, uint32_t max, std::string_view path);

// Reads one reply header and its payload from the serve child. A header that does
// not parse, or whose size exceeds what its request asked for, breaks the stream; a
// payload whose request no longer waits is read and dropped without being stored.
// `note_of` gives the maximum the request with that id asked for.
AnswerRead<DecodeMessage> image_reply_reader(std::string_view line, ReplyStream& in, const NoteLookup& note_of);

// The shortest decimal text that reads back as `v`, in plain notation (1, 0.25, 0.0000001).
std::string plain_decimal(double v);

class ImageHelperClient final : public engine::ImageHelper {
public:
    explicit ImageHelperClient(std::string program, ImageClientLimits limits = {});

    bool handles_extension(std::string_view extension) const override;
    // "info" path ["fast"]; nothing unless it exits with success and prints one info row.
    std::optional<engine::ImageInfo> info(const std::string& path, engine::InfoSpeed speed) override;
    // "render" source destination max ["sdr"].
    Result<void> render(const std::string& source, const std::string& destination, uint32_t max_edge,
                        engine::RenderRange range) override;
    // "crop" source destination x y w h out_width.
    Result<void> render_region(const std::string& source, const std::string& destination, engine::Region region,
                               uint32_t out_width) override;
    bool always_external() const override { return false; }
    uint32_t max_edge() const override { return FULL_RENDER_EDGE; }
    // Through the serve child, started on first use and whenever it is found dead.
    std::optional<engine::DecodedImage> decode(const std::string& path, uint32_t max_edge) override;

    // The serve child now in the slot (possibly dead), or nothing.
    std::shared_ptr<ServeProcess> serve_process();

private:
    Result<void> run_render(const std::string& source, const std::vector<std::string>& args);

    std::string program_;
    ImageClientLimits limits_;
    std::mutex serve_mutex_;
    std::shared_ptr<ServeProcess> serve_;
};

// The client for the resource folder's "bin/zl-image", or nothing when there is no
// folder or that file's metadata cannot be read.
std::unique_ptr<engine::ImageHelper> make_image_helper(const std::optional<std::filesystem::path>& resource_dir,
                                                       ImageClientLimits limits = {});

// Start-up: fills IMAGE_HELPER from the resource folder when the helper program is
// there; true when it did.
bool register_image_helper(ImageClientLimits limits = {});

}  // namespace lib
