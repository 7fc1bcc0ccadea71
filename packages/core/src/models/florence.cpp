/*
 * Turns one photo into a caption in two generations over the same four sessions. The first asks
 * for objects, and its text is parsed into boxes around people; the second captions a copy of the
 * photo with those boxes blurred, and the result is tidied as a string. Each generation encodes
 * image and prompt once, then picks tokens one at a time, feeding the whole sequence back in.
 * load() must have filled the models first. Apart from the sessions no state is shared, so the
 * parsing, blurring and clean-up steps can each be run alone.
 */
#include "models/florence.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "models/modelfiles.h"
#include "models/seq2seq.h"

namespace florence {

namespace {

constexpr std::string_view kPersonWords[] = {"person", "man",  "woman", "boy",   "girl",  "child", "people",
                                             "human",  "lady", "guy",   "bride", "groom", "baby",  "kid"};

// Entries must be lower case, because they are compared with a lower-cased caption. Each ends in a
// space so that only whole words match and the cut leaves the next word at the front.
constexpr std::string_view kPrefixes[] = {
    "a series of pictures of ",
    "a series of photos of ",
    "a series of photos showing ",
    "a picture of ",
    "a photo of ",
    "a painting of ",
    "a close up of ",
    "a close-up of ",
    "an image of ",
    "a collage of ",
};

constexpr std::string_view kLoc = "<loc_";

Result<onnx::SessionPool> open_pool(const std::filesystem::path& folder, std::string_view name) {
    std::vector<onnx::Session> one;
    one.push_back(TRY(onnx::open_session(folder / name, 2)));
    return onnx::SessionPool(std::move(one));
}

// Channel-planar pixel values of the image scaled to 768 x 768, normalised per channel.
Result<std::vector<float>> pixel_values(const pixels::Image& image) {
    const pixels::Image scaled = pixels::to_rgb8(TRY(pixels::resize(image, kSide, kSide, pixels::Filter::CATMULL_ROM)));
    static constexpr float mean[3] = {0.485f, 0.456f, 0.406f};
    static constexpr float stdev[3] = {0.229f, 0.224f, 0.225f};
    const size_t plane = size_t{kSide} * kSide;
    std::vector<float> out(3 * plane);
    // The source holds RGB triples and the model takes three whole planes, so the green value of
    // pixel 0 moves from index 1 to index 589824 (768 x 768). A red value of 255 becomes (1 -
    // 0.485) / 0.229, about 2.25.
    for (size_t i = 0; i < plane; ++i) {
        for (size_t c = 0; c < 3; ++c) {
            out[c * plane + i] = (static_cast<float>(scaled.data[i * 3 + c]) / 255.0f - mean[c]) / stdev[c];
        }
    }
    return out;
}

}  // namespace

Result<FlorenceModels> load(const std::filesystem::path& models_folder) {
    // The small tokenizer definition is read and parsed first, so a bad one fails before any
    // session is opened.
    const std::string definition = TRY(modelfiles::read_bytes(models_folder, kTokenizer));
    tokenizer::Tokenizer tok = TRY(tokenizer::Tokenizer::parse(definition));
    auto vision = TRY(open_pool(models_folder, kVisionEncoder));
    auto embed = TRY(open_pool(models_folder, kEmbedTokens));
    auto encoder = TRY(open_pool(models_folder, kEncoder));
    auto decoder = TRY(open_pool(models_folder, kDecoder));
    return FlorenceModels{std::move(tok), std::move(vision), std::move(embed), std::move(encoder), std::move(decoder)};
}

Result<std::vector<float>> embed_tokens(FlorenceModels& models, std::span<const int64_t> ids) {
    seq2seq::Inputs in;
    TRY(in.add_i64("input_ids", ids, {1, static_cast<int64_t>(ids.size())}));
    return TRY(in.run(models.embed, "inputs_embeds"));
}

Result<std::string> generate(FlorenceModels& models, const pixels::Image& image, std::string_view prompt,
                             size_t max_new, tokenizer::Decoding decoding) {
    std::vector<float> rows;
    {
        seq2seq::Inputs in;
        const std::vector<float> px = TRY(pixel_values(image));
        TRY(in.add_f32("pixel_values", px, {1, 3, kSide, kSide}));
        rows = TRY(in.run(models.vision, "image_features"));
    }
    const std::vector<int64_t> prompt_ids = TRY(models.tokenizer.encode(prompt, tokenizer::Specials::add));
    const std::vector<float> prompt_rows = TRY(embed_tokens(models, prompt_ids));
    // Image rows come first and prompt rows after them, as one sequence for the encoder. With 10
    // image rows and 5 prompt ids, r is 15.
    rows.insert(rows.end(), prompt_rows.begin(), prompt_rows.end());
    const auto r = static_cast<int64_t>(rows.size() / kHidden);
    // The division above rounds down, so this cuts off an incomplete last row and keeps the value
    // count equal to the declared shape [1, r, 768].
    rows.resize(static_cast<size_t>(r * kHidden));
    const std::vector<int64_t> mask(static_cast<size_t>(r), 1);

    std::vector<float> hidden;
    {
        seq2seq::Inputs in;
        TRY(in.add_f32("inputs_embeds", rows, {1, r, kHidden}));
        TRY(in.add_i64("attention_mask", mask, {1, r}));
        hidden = TRY(in.run(models.encoder, "last_hidden_state"));
    }
    // The decoder loop passes these values with the shape [1, r, 768] at each step, so their count
    // has to match before it starts.
    if (hidden.size() != rows.size()) return fail("the encoder's last_hidden_state is not [1, R, 768]");

    std::vector<int64_t> seq{kEndId, 0};  // the decoder start: end-of-text, then begin-of-text
    // No cache is carried between steps: the past is empty and the full sequence is embedded again
    // each time. Step k feeds k + 2 ids, so with a limit of 40 the last pass feeds 41. The encoder
    // output and the mask stay the same throughout.
    for (size_t step = 0; step < max_new; ++step) {
        const std::vector<float> embeds = TRY(embed_tokens(models, seq));
        seq2seq::Inputs in;
        TRY(in.add_i64("encoder_attention_mask", mask, {1, r}));
        TRY(in.add_f32("encoder_hidden_states", hidden, {1, r, kHidden}));
        TRY(in.add_f32("inputs_embeds", embeds, {1, static_cast<int64_t>(seq.size()), kHidden}));
        TRY(in.add_bool("use_cache_branch", false));
        TRY(in.add_empty_past(kHeads));
        const std::vector<float> logits = TRY(in.run_logits(models.decoder));
        size_t best = 0;
        for (size_t i = 1; i < logits.size(); ++i) {
            // On a tie the higher id wins: scores 1, 3, 3 pick index 2. Changing this to a strict
            // comparison could change captions.
            if (logits[i] >= logits[best]) best = i;
        }
        // The end token stops the loop without being appended, so it never reaches the decoded
        // text as a terminator.
        if (static_cast<int64_t>(best) == kEndId) break;
        seq.push_back(static_cast<int64_t>(best));
    }
    // Drops the two start ids. They are there from the beginning, so the subspan is valid even
    // when the first step ends the loop, and is then empty.
    const std::string decoded = TRY(models.tokenizer.decode(std::span(seq).subspan(2), decoding));
    return text::trim(decoded);
}

bool is_person_label(std::string_view label) {
    const std::string lower = text::to_lower(label);
    return std::any_of(std::begin(kPersonWords), std::end(kPersonWords),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// Walks the text from left to right, switching between label text and location marks.
// "man<loc_100><loc_200><loc_500><loc_900>" gives the box 0.1, 0.2, 0.5, 0.9. Every turn of the
// loop consumes something, so it ends on malformed text too.
std::vector<Box> person_boxes(std::string_view grounding) {
    std::vector<Box> boxes;
    std::string label;
    std::vector<float> values;
    std::string_view rest = grounding;
    while (!rest.empty()) {
        if (rest.starts_with(kLoc)) {
            rest.remove_prefix(kLoc.size());
            const size_t close = rest.find('>');
            const std::string_view digits = rest.substr(0, close);
            uint32_t n = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // A mark whose number can't be read in full counts as 0 instead of being dropped, so
            // the marks after it keep their places in the group of four.
            if (ec != std::errc() || end != digits.data() + digits.size()) n = 0;
            values.push_back(static_cast<float>(n) / 1000.0f);
            rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
            if (values.size() == 4) {
                if (is_person_label(label)) boxes.push_back({values[0], values[1], values[2], values[3]});
                // Only the values are cleared. The label stays, so eight marks in a row after
                // "person" give two boxes.
                values.clear();
            }
            continue;
        }
        // Text between marks discards an unfinished group, so a box is never put together from
        // marks on both sides of a label.
        values.clear();
        const size_t next = rest.find(kLoc);
        const std::string segment = text::trim(rest.substr(0, next));
        // Blank text between marks does not replace the label, so the boxes after it still belong
        // to the last named object.
        if (!segment.empty() || label.empty()) label = segment;
        rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
    }
    return boxes;
}

pixels::Image blur_boxes(const pixels::Image& rgb, std::span<const Box> boxes) {
    pixels::Image out = pixels::to_rgb8(rgb);
    const uint32_t w = out.width, h = out.height;
    if (boxes.empty() || w == 0 || h == 0) return out;
    // A picture under 4 pixels on a side is shrunk to one pixel rather than to nothing.
    auto small = pixels::resize(out, std::max(w / 4, 1u), std::max(h / 4, 1u), pixels::Filter::TRIANGLE);
    if (!small) return out;
    // The blur runs on the quarter-size copy, about a sixteenth of the pixels, and scaling back up
    // softens it further. The result has the same width and height as out, so one offset serves
    // both pictures below.
    auto blurred = pixels::resize(pixels::gaussian_blur(*small, 6.0f, 37), w, h, pixels::Filter::TRIANGLE);
    if (!blurred) return out;
    for (const Box& b : boxes) {
        // The left and top edges are included, the right and bottom ones are not: at a width of
        // 640, 0.25 to 0.5 covers columns 160 to 319.
        const auto x1 = static_cast<int64_t>(std::floor(b.x1 * static_cast<float>(w)));
        const auto x2 = std::min(static_cast<int64_t>(std::floor(b.x2 * static_cast<float>(w))), int64_t{w});
        const auto y1 = static_cast<int64_t>(std::floor(b.y1 * static_cast<float>(h)));
        const auto y2 = std::min(static_cast<int64_t>(std::floor(b.y2 * static_cast<float>(h))), int64_t{h});
        // Skips empty, inverted and negative boxes. As x2 and y2 are already capped at the
        // picture's size, what passes lies wholly inside it, which the raw copy below relies on.
        if (!(x1 < x2 && y1 < y2) || x1 < 0 || y1 < 0) continue;
        for (int64_t y = y1; y < y2; ++y) {
            const size_t at = (static_cast<size_t>(y) * w + static_cast<size_t>(x1)) * 3;
            // Copies from the blurred picture and not from out, so overlapping boxes give the same
            // pixels in any order.
            std::copy_n(blurred->data.begin() + static_cast<std::ptrdiff_t>(at), static_cast<size_t>(x2 - x1) * 3,
                        out.data.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    return out;
}

std::optional<std::string> clean_caption(std::string_view raw) {
    std::string s = text::trim(raw);
    while (!s.empty() && s.back() == '.') s.pop_back();
    for (std::string_view word : {std::string_view("blurry "), std::string_view("Blurry ")}) {
        // The search resumes at the place of the cut, so "blurry blurry cat" loses both words.
        for (size_t at = s.find(word); at != std::string::npos; at = s.find(word, at)) s.erase(at, word.size());
    }
    // Prefixes can be nested: "A photo of a picture of a dog" becomes "a picture of a dog", then
    // "a dog", and the third pass finds nothing. Matching uses a lower-cased copy, so the rest
    // keeps its own capitals.
    for (int pass = 0; pass < 3; ++pass) {
        const std::string lower = text::to_lower(s);
        const auto hit = std::find_if(std::begin(kPrefixes), std::end(kPrefixes),
                                      [&](std::string_view p) { return lower.starts_with(p); });
        if (hit == std::end(kPrefixes)) break;
        s.erase(0, std::min(hit->size(), s.size()));
    }
    s = text::upper_first(s);
    // Reached with nothing left by input such as "a photo of .", where the period goes first and
    // the prefix then takes the rest.
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<std::string> describe(FlorenceModels& models, const pixels::Image& image) {
    const auto grounding =
        generate(models, image, kGroundingPrompt, kGroundingSteps, tokenizer::Decoding::keep_special);
    if (!grounding) return std::nullopt;
    const std::vector<Box> boxes = person_boxes(*grounding);
    const pixels::Image rgb = blur_boxes(image, boxes);
    const auto caption = generate(models, rgb, kCaptionPrompt, kCaptionSteps, tokenizer::Decoding::skip_special);
    if (!caption || caption->empty()) return std::nullopt;
    return clean_caption(*caption);
}

}  // namespace florence
