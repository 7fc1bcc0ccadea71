// Tokenizers read from tokenizer definition files ("tokenizer.json"): added tokens,
// normalizers, pre-tokenizers, a BPE, Unigram or word-level model, the post-processing
// template and the decoder chain, for the parts of the format the models here use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace json {
class Value;
}

namespace tokenizer {

enum class Specials : uint8_t { add, none };  // encode: apply the post-processing template or not
enum class Decoding : uint8_t { skip_special, keep_special };

class Tokenizer {
public:
    // Reads a definition; a part it cannot read fails with a text naming that part.
    static Result<Tokenizer> parse(std::string_view json_text);

    // The ids of a single text, with the template's special tokens when asked.
    Result<std::vector<int64_t>> encode(std::string_view text, Specials specials) const;

    // The text of a sequence of ids through the decoder chain; ids the definition does not
    // know are left out, and so are special added tokens when asked.
    Result<std::string> decode(std::span<const int64_t> ids, Decoding decoding) const;

    // The id of a token (added tokens first, then the model's vocabulary).
    std::optional<int64_t> token_to_id(std::string_view token) const;

    // The token of an id.
    std::optional<std::string> id_to_token(int64_t id) const;

    struct Impl;

private:
    explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// Small readers of definition objects, shared by every reader of these files.
namespace definition {
// The string member `key` of an object, or null when it is absent or not a string.
const std::string* str_member(const json::Value& v, std::string_view key);
// The boolean member `key`, or nothing when it is absent or not a boolean.
std::optional<bool> bool_member(const json::Value& v, std::string_view key);
// The "type" member, or empty.
std::string type_of(const json::Value& v);
// The canonical decomposition (NFD) of a text; the text itself when it cannot be normalised.
std::string nfd(const std::string& s);
// The special ids a post-processor puts before and after a single text.
struct SingleTemplate {
    std::vector<int64_t> before;
    std::vector<int64_t> after;
};
// Reads a post-processor (null: none) for one text; a form it cannot read fails with its text.
Result<SingleTemplate> single_template(const json::Value& post_processor);
}  // namespace definition

}  // namespace tokenizer
