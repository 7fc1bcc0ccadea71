/*
 * Translates a text by encoding it once and then growing the target sequence one token at a time.
 * load builds the tokenizer and one session for each pool; translate feeds the encoder's output
 * and the whole sequence so far to the decoder at each step. repeats and next_token choose the
 * token to append, and the decoded text is stripped of blanks before trim.
 */
#include "models/translate.h"

#include <algorithm>

#include "models/modelfiles.h"
#include "models/seq2seq.h"

namespace translate {

Result<OpusMt> load(const std::filesystem::path& models_folder) {
    const std::string definition = TRY(modelfiles::read_bytes(models_folder, kTokenizer));
    tokenizer::Tokenizer tok = TRY(tokenizer::Tokenizer::parse(definition));
    auto encoder = TRY(onnx::open_session(models_folder / kEncoder, 2));
    auto decoder = TRY(onnx::open_session(models_folder / kDecoder, 2));
    std::vector<onnx::Session> enc, dec;
    enc.push_back(std::move(encoder));
    dec.push_back(std::move(decoder));
    return OpusMt{std::move(tok), onnx::SessionPool(std::move(enc)), onnx::SessionPool(std::move(dec))};
}

// For 65000, 5, 7, 5 and last 5 this gives 7, so the pair 5, 7 cannot occur again. The final
// element has no follower and is not examined.
std::vector<int64_t> repeats(std::span<const int64_t> sequence, int64_t last) {
    std::vector<int64_t> out;
    for (size_t i = 0; i + 1 < sequence.size(); ++i) {
        if (sequence[i] == last) out.push_back(sequence[i + 1]);
    }
    return out;
}

// An index is used directly as a token id, so logits must cover a single position.
std::optional<int64_t> next_token(std::span<const float> logits, std::span<const int64_t> banned, int64_t last) {
    std::optional<int64_t> best;
    for (size_t i = 0; i < logits.size(); ++i) {
        const auto id = static_cast<int64_t>(i);
        if (id == kStartId || id == last || std::find(banned.begin(), banned.end(), id) != banned.end()) continue;
        if (!best || logits[i] >= logits[static_cast<size_t>(*best)]) best = id;
    }
    return best;
}

std::string trim(std::string_view text) {
    static constexpr std::string_view marks[] = {"!", ",", ".", "\xe3\x80\x82", "\xef\xbc\x8c", "\xef\xbc\x81"};
    // Another pass runs after any removal, since marks may come in any order: "a.！" loses "！" in
    // the first pass and "." in the second.
    bool again = true;
    while (again) {
        again = false;
        for (auto m : marks) {
            if (text.ends_with(m)) {
                text.remove_suffix(m.size());
                again = true;
            }
        }
    }
    return std::string(text);
}

Result<std::string> translate(OpusMt& model, std::string_view english) {
    const std::vector<int64_t> ids = TRY(model.tokenizer.encode(english, tokenizer::Specials::add));
    const auto n = static_cast<int64_t>(ids.size());
    // A single text has no padding, so the mask is all ones.
    const std::vector<int64_t> mask(ids.size(), 1);

    seq2seq::Inputs enc;
    TRY(enc.add_i64("input_ids", ids, {1, n}));
    TRY(enc.add_i64("attention_mask", mask, {1, n}));
    const auto hidden = TRY(enc.run(model.encoder, "last_hidden_state"));

    std::vector<int64_t> seq{kStartId};
    for (int step = 0; step < kMaxSteps; ++step) {
        seq2seq::Inputs dec;
        TRY(dec.add_i64("encoder_attention_mask", mask, {1, n}));
        TRY(dec.add_f32("encoder_hidden_states", hidden, {1, n, kHidden}));
        TRY(dec.add_i64("input_ids", seq, {1, static_cast<int64_t>(seq.size())}));
        // No past is carried between steps, which is why the full sequence is sent each time.
        TRY(dec.add_bool("use_cache_branch", false));
        TRY(dec.add_empty_past(kHeads));
        const std::vector<float> logits = TRY(dec.run_logits(model.decoder));
        const int64_t last = seq.back();
        const auto next = next_token(logits, repeats(seq, last), last);
        if (!next) return fail("no logits");
        // The end id is not appended. Reaching kMaxSteps is no failure either: the tokens so far
        // are decoded.
        if (*next == kEndId) break;
        seq.push_back(*next);
    }
    // The first element is the start id, not generated text.
    const std::string decoded =
        TRY(model.tokenizer.decode(std::span(seq).subspan(1), tokenizer::Decoding::skip_special));
    // Going byte by byte is sound because a space byte does not occur inside a multi-byte UTF-8
    // character.
    std::string no_blanks;
    for (char c : decoded) {
        if (c != ' ') no_blanks.push_back(c);
    }
    return trim(no_blanks);
}

}  // namespace translate
