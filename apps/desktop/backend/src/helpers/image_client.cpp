/*
 * Talks to the external image program in two ways. Info and render calls start it once per call
 * and read its exit state and output, while decode keeps one serving process and sends it JSON
 * lines through ServeProcess. For each reply image_reply_reader parses a header line and then
 * takes the raw pixels that follow from the same stream, so the two must stay in step.
 * serve_mutex_ guards only the choice of the process, not the decoding.
 */
#include "helpers/image_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/fsys.h"
#include "base/text.h"
#include "helpers/client_text.h"
#include "helpers/once.h"
#include "json/json.h"
#include "library/media.h"
#include "shell/resources.h"

namespace lib {

namespace {

constexpr size_t kServeBuffer = 1'048'576;

// The variable's value, or nothing when it is unset or not UTF-8.
std::optional<std::string_view> env_text(const char* name) {
    // The returned view points into the environment itself, so it must be used before the variable
    // is changed.
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view s(v);
    if (!text::is_utf8(s)) return std::nullopt;
    return s;
}

pixels::Image to_pixels(engine::RgbImage&& rgb) {
    pixels::Image img;
    img.width = rgb.width;
    img.height = rgb.height;
    img.channels = 3;
    // Moves the pixel buffer instead of copying it; to_rgb hands it back the same way and relies
    // on there being three channels.
    img.data = std::move(rgb.pixels);
    return img;
}

engine::RgbImage to_rgb(pixels::Image&& img) {
    engine::RgbImage rgb;
    rgb.width = img.width;
    rgb.height = img.height;
    rgb.pixels = std::move(img.data);
    return rgb;
}

// The reply header as read: every member optional until checked.
struct DecodeHead {
    // The members are optional because an error reply may carry no sizes; only the id is required
    // by parse_head, to match the reply to its request.
    std::optional<uint64_t> id;
    std::optional<std::string> error;
    std::optional<uint32_t> w, h, ow, oh;
    std::optional<bool> hw;
};

Result<uint32_t> read_u32(json::Reader& r) {
    // The reader is given the 32-bit limit, so the cast below loses nothing.
    uint64_t v = TRY(r.read_unsigned(UINT32_MAX, "u32"));
    return static_cast<uint32_t>(v);
}

Result<std::string> read_text(json::Reader& r) {
    return std::string(TRY(r.read_str()));
}

Result<DecodeHead> parse_head(std::string_view line) {
    json::Reader r(line, json::Positions::hidden);
    DecodeHead head;
    // One flag for each known member. They are kept apart from the values because a null member
    // leaves its value empty but still counts as seen. Unknown members are skipped.
    bool seen[7] = {};
    TRY(r.begin_object());
    std::string_view key;
    while (TRY(r.next_member(key))) {
        auto u32 = [&] { return read_u32(r); };
        if (key == "id") {
            TRY(read_member(r, head.id, seen[0], [&] { return r.read_unsigned(UINT64_MAX, "u64"); }));
        } else if (key == "error") {
            TRY(read_member(r, head.error, seen[1], [&] { return read_text(r); }));
        } else if (key == "w") {
            TRY(read_member(r, head.w, seen[2], u32));
        } else if (key == "h") {
            TRY(read_member(r, head.h, seen[3], u32));
        } else if (key == "ow") {
            TRY(read_member(r, head.ow, seen[4], u32));
        } else if (key == "oh") {
            TRY(read_member(r, head.oh, seen[5], u32));
        } else if (key == "hw") {
            TRY(read_member(r, head.hw, seen[6], [&] { return r.read_bool(); }));
        } else {
            TRY(r.skip());
        }
    }
    TRY(r.finish());
    if (!head.id) return fail("missing id");
    return head;
}

// The one answer of "info": w, h and hdr, each exactly once.
std::optional<engine::ImageInfo> parse_info_row(std::string_view out) {
    json::Reader r(out, json::Positions::hidden);
    std::optional<uint32_t> w, h;
    std::optional<bool> hdr;
    bool seen[3] = {};
    auto body = [&]() -> Result<void> {
        TRY(r.begin_object());
        std::string_view key;
        while (TRY(r.next_member(key))) {
            auto u32 = [&] { return read_u32(r); };
            if (key == "w") {
                TRY(read_member(r, w, seen[0], u32));
            } else if (key == "h") {
                TRY(read_member(r, h, seen[1], u32));
            } else if (key == "hdr") {
                TRY(read_member(r, hdr, seen[2], [&] { return r.read_bool(); }));
            } else {
                TRY(r.skip());
            }
        }
        return r.finish();
    };
    // A member that is null is as bad as a missing one here, so a half-filled row never becomes an
    // ImageInfo.
    if (!body() || !w || !h || !hdr) return std::nullopt;
    return engine::ImageInfo{*w, *h, *hdr};
}

}  // namespace

// Read afresh for each decode call, so a changed variable applies from the next picture on.
// Decoding is on unless the variable is exactly "0".
DecodeSettings read_decode_settings() {
    DecodeSettings s;
    s.enabled = env_text("ZL_IMAGE_DECODE") != std::optional<std::string_view>("0");
    auto hw = env_text("ZL_IMAGE_HW");
    // Three states: "1" leaves the choice out of the request altogether, "2" asks for hardware,
    // and anything else, unset included, sends false.
    if (hw == "1")
        s.hw = std::nullopt;
    else
        s.hw = hw == "2";
    s.managed = env_text("ZL_IMAGE_MANAGED") == "1";
    if (auto f = env_text("ZL_IMAGE_OVERSAMPLE")) {
        auto v = parse_count(*f);
        // Keeps the factor within 1 to 4: "3" stays 3, "9" becomes 4, and "0" or text that is no
        // number becomes 1.
        s.oversample = !v || *v == 0 ? 1 : std::min<uint32_t>(*v, 4);
    }
    return s;
}

// A usable number in the variable wins. Otherwise the count of online processors is taken, or 4
// when the system cannot tell, and a set "0" is raised to 1.
uint32_t serve_par() {
    std::optional<uint32_t> v;
    if (auto t = env_text("ZL_IMAGE_PAR")) v = parse_count(*t);
    if (!v) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        v = n > 0 ? static_cast<uint32_t>(std::min<long>(n, UINT32_MAX)) : 4u;
    }
    return std::max<uint32_t>(*v, 1);
}

// Builds one request line, ended by its line feed, such as
// {"id":7,"managed":false,"max":512,"path":"a.png"} when no hardware choice is set.
std::string decode_request(uint64_t id, const DecodeSettings& settings, uint32_t max, std::string_view path) {
    std::string line = "{";
    if (settings.hw) line += *settings.hw ? "\"hw\":true," : "\"hw\":false,";
    line += "\"id\":";
    json::write_u64(line, id);
    line += settings.managed ? ",\"managed\":true" : ",\"managed\":false";
    line += ",\"max\":";
    json::write_u64(line, max);
    line += ",\"path\":";
    json::write_string(line, text::lossy_utf8(path));
    line += "}\n";
    return line;
}

// Runs once for each header line. A broken result means the position in the stream can no longer
// be relied on, whereas an answer without a picture fails only that one request.
AnswerRead<DecodeMessage> image_reply_reader(std::string_view line, ReplyStream& in, const NoteLookup& note_of) {
    using Read = AnswerRead<DecodeMessage>;
    auto head = parse_head(line);
    if (!head) return Read::broken();
    const uint64_t id = *head->id;
    // Such a reply is taken to have no payload, so nothing is read from the stream after it.
    if (head->error || !head->w || !head->h || !head->ow || !head->oh || *head->w == 0 || *head->h == 0)
        return Read::answer(id, std::nullopt);

    const uint64_t w = *head->w, h = *head->h;
    // Two 32-bit sides times 3 can reach about 5.5 * 10^19, more than 64 bits hold, so the product
    // is formed in 128 bits and compared with the limits before it is narrowed.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(w) * h * 3;
    // The note is the edge length that decode passed along with its call.
    const std::optional<uint64_t> asked = note_of(id);
    if (!asked) {
        // Nobody waits for it: keep the stream in step without storing the payload.
        if (bytes > std::numeric_limits<uint64_t>::max() || !in.skip(static_cast<uint64_t>(bytes)))
            return Read::broken();
        return Read::answer(id, std::nullopt);
    }
    // A reply larger than its request asked for cannot be trusted, and nothing is
    // allocated for it.
    if (w > *asked || h > *asked || bytes > std::numeric_limits<size_t>::max()) return Read::broken();

    engine::DecodedImage d;
    d.image.width = static_cast<uint32_t>(w);
    d.image.height = static_cast<uint32_t>(h);
    // The check above bounds this: with 512 asked, at most 512 * 512 * 3 = 786432 bytes are
    // allocated.
    d.image.pixels.resize(static_cast<size_t>(bytes));
    if (!in.read_exact(d.image.pixels)) return Read::broken();
    d.source_width = *head->ow;
    d.source_height = *head->oh;
    d.hardware = head->hw.value_or(false);
    return Read::answer(id, std::move(d));
}

// Writes the shortest digits that read back as the same double, without an exponent and
// independent of the locale: 0.00001 stays 0.00001 instead of 1e-05.
std::string plain_decimal(double v) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

ImageHelperClient::ImageHelperClient(std::string program, ImageClientLimits limits)
    : program_(std::move(program)), limits_(limits) {}

bool ImageHelperClient::handles_extension(std::string_view extension) const {
    return std::find(HELPER_ONLY_FORMATS.begin(), HELPER_ONLY_FORMATS.end(), extension) != HELPER_ONLY_FORMATS.end();
}

std::optional<engine::ImageInfo> ImageHelperClient::info(const std::string& path, engine::InfoSpeed speed) {
    std::vector<std::string> args{"info", path};
    if (speed == engine::InfoSpeed::fast) args.push_back("fast");
    auto out = run_helper_once(program_, args, limits_.once);
    if (!out || !out->success()) return std::nullopt;
    return parse_info_row(out->out);
}

// args[2] must be the destination path, as it is in both argument lists built below. Success takes
// a good exit and an existing file; otherwise the program's error output becomes the message.
Result<void> ImageHelperClient::run_render(const std::string& source, const std::vector<std::string>& args) {
    const std::string shown = text::lossy_utf8(source);
    auto out = run_helper_once(program_, args, limits_.once);
    if (!out) return fail(shown + ": the image helper did not finish in time");
    if (out->success() && fsys::stat(args[2])) return {};
    return fail(shown + ": " + text::trim(text::lossy_utf8(out->err)));
}

Result<void> ImageHelperClient::render(const std::string& source, const std::string& destination, uint32_t max_edge,
                                       engine::RenderRange range) {
    std::vector<std::string> args{"render", source, destination, std::to_string(max_edge)};
    if (range == engine::RenderRange::sdr) args.push_back("sdr");
    return run_render(source, args);
}

Result<void> ImageHelperClient::render_region(const std::string& source, const std::string& destination,
                                              engine::Region region, uint32_t out_width) {
    return run_render(source, {"crop", source, destination, plain_decimal(region.x), plain_decimal(region.y),
                               plain_decimal(region.width), plain_decimal(region.height), std::to_string(out_width)});
}

std::shared_ptr<ServeProcess> ImageHelperClient::serve_process() {
    std::lock_guard lock(serve_mutex_);
    return serve_;
}

// Returns nothing for every kind of failure: decoding switched off, a request line too long, no
// process, no reply in time or a reply without a picture.
std::optional<engine::DecodedImage> ImageHelperClient::decode(const std::string& path, uint32_t max_edge) {
    const DecodeSettings settings = read_decode_settings();
    if (!settings.enabled) return std::nullopt;
    // Multiplied in 64 bits because the product can pass 32: an edge of 3000000000 times 2 is
    // 6000000000, which is then cut to 4294967295.
    const uint64_t wide = uint64_t{max_edge} * settings.oversample;
    const uint32_t asked = static_cast<uint32_t>(std::min<uint64_t>(wide, UINT32_MAX));
    // The real id is not known yet, so the length is measured with the longest one, 20 digits. If
    // that line fits, the line with the real id fits too.
    if (!fits_helper_line(decode_request(UINT64_MAX, settings, asked, path).size())) return std::nullopt;
    std::shared_ptr<ServeProcess> proc;
    {
        // The lock covers both the check and the start, so two threads cannot each start a helper.
        // A dead process is replaced here, and a failed start leaves serve_ empty for the next
        // call to try again.
        std::lock_guard lock(serve_mutex_);
        if (!serve_ || serve_->dead()) {
            serve_.reset();
            HelperSpec spec{program_, {"serve", "--par", std::to_string(serve_par())}, "ZL_IMAGE_TRACE", kServeBuffer};
            serve_ = ServeProcess::spawn(spec, image_reply_reader);
        }
        proc = serve_;
    }
    if (!proc) return std::nullopt;

    // Made outside the lock, so several decodes can wait on the same process at once. The local
    // pointer keeps the process object alive even if another thread replaces serve_ meanwhile.
    auto answer =
        proc->call([&](uint64_t id, RequestSink& out) { return out.write(decode_request(id, settings, asked, path)); },
                   limits_.decode, asked);
    proc.reset();
    // The outer value is missing when the call brought no reply, the inner one when the reply held
    // no picture.
    if (!answer || !*answer) return std::nullopt;
    engine::DecodedImage d = std::move(**answer);
    if (settings.oversample == 1) return d;
    // With a factor of 2 and an edge of 256 the helper was asked for 512, and the picture is
    // reduced to 256 here. With a factor of 1 the reader has already held it to max_edge.
    d.image = to_rgb(media::shrink_to_fit(to_pixels(std::move(d.image)), max_edge));
    return d;
}

std::unique_ptr<engine::ImageHelper> make_image_helper(const std::optional<std::filesystem::path>& resource_dir,
                                                       ImageClientLimits limits) {
    // No resource directory or no program file gives a null pointer, which register_image_helper
    // turns into false without registering anything.
    if (!resource_dir) return nullptr;
    const std::string program = (*resource_dir / "bin" / "zl-image").string();
    if (!fsys::stat(program)) return nullptr;
    return std::make_unique<ImageHelperClient>(program, limits);
}

bool register_image_helper(ImageClientLimits limits) {
    auto helper = make_image_helper(resource_dir(), limits);
    return helper && engine::IMAGE_HELPER.set(std::move(helper));
}

}  // namespace lib
