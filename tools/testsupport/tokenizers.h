// Small tokenizer definition files ("tokenizer.json") for tests: a byte-level BPE one
// shaped like the caption model's, a Unigram one shaped like the translator's and a BERT-style
// WordPiece one shaped like the text search encoder's.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace testsupport {

// A JSON string literal of the text.
inline std::string json_str(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The byte-level character of a byte (printable bytes stand for themselves).
inline std::string byte_level_char(unsigned char b) {
    int n = 0, code = -1;
    for (int x = 0; x < 256; ++x) {
        const bool printable = (x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174;
        const int c = printable ? x : 256 + n++;
        if (x == b) code = c;
    }
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// Byte-level BPE: <s> 0, <pad> 1, </s> 2, <unk> 3, the 256 byte characters 4..259, then
// "w" and "Ġw" for each word (ids 260 on, in that order), then <loc_0>..<loc_999>
// (special), with the merges given as "left right" pairs; "<s> $A </s>" template.
inline std::string bpe_definition(const std::vector<std::string>& words, const std::vector<std::string>& merges = {}) {
    std::string vocab;
    int64_t id = 4;
    auto add = [&](const std::string& tok) {
        vocab += (vocab.empty() ? "" : ",") + json_str(tok) + ":" + std::to_string(id++);
    };
    for (int b = 0; b < 256; ++b) add(byte_level_char(static_cast<unsigned char>(b)));
    for (const auto& w : words) {
        add(w);
        add("\xc4\xa0" + w);
    }
    std::string added = R"({"id":0,"content":"<s>","special":true},{"id":1,"content":"<pad>","special":true},)"
                        R"({"id":2,"content":"</s>","special":true},{"id":3,"content":"<unk>","special":true})";
    for (int k = 0; k < 1000; ++k) {
        added +=
            ",{\"id\":" + std::to_string(id++) + ",\"content\":\"<loc_" + std::to_string(k) + ">\",\"special\":true}";
    }
    std::string m;
    for (const auto& x : merges) m += (m.empty() ? "" : ",") + json_str(x);
    return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[)" + added +
           R"(],"normalizer":null,"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,)"
           R"("use_regex":true},"post_processor":{"type":"RobertaProcessing","sep":["</s>",2],"cls":["<s>",0],)"
           R"("trim_offsets":true,"add_prefix_space":false},"decoder":{"type":"ByteLevel","add_prefix_space":true,)"
           R"("trim_offsets":true,"use_regex":true},"model":{"type":"BPE","dropout":null,"unk_token":"<unk>",)"
           R"("continuing_subword_prefix":"","end_of_word_suffix":"","fuse_unk":false,"byte_fallback":false,)"
           R"("vocab":{)" +
           vocab + R"(},"merges":[)" + m + "]}}";
}

// The id of the n-th word of bpe_definition (with the leading blank when `spaced`).
inline int64_t bpe_word_id(size_t n, bool spaced) {
    return 260 + 2 * static_cast<int64_t>(n) + (spaced ? 1 : 0);
}

// The ids of a text of bpe_definition's words: the first word without its blank, the
// others with it, a trailing "." as its byte character.
inline std::vector<int64_t> bpe_word_ids(const std::vector<std::string>& words, std::string_view text) {
    std::vector<int64_t> ids;
    const bool period = text.ends_with(".");
    if (period) text.remove_suffix(1);
    size_t from = 0;
    while (from <= text.size()) {
        const size_t sp = std::min(text.find(' ', from), text.size());
        const std::string_view w = text.substr(from, sp - from);
        for (size_t i = 0; i < words.size(); ++i) {
            if (words[i] == w) ids.push_back(bpe_word_id(i, !ids.empty()));
        }
        from = sp + 1;
    }
    if (period) ids.push_back(4 + '.');
    return ids;
}

// The id of "<loc_k>" in bpe_definition with `words` words.
inline int64_t bpe_loc_id(size_t words, int k) {
    return 260 + 2 * static_cast<int64_t>(words) + k;
}

// Unigram with Metaspace: </s> 0, <unk> 1, then the pieces (ids 2 on, in order, each
// scored -1 - its position / 100); <pad> 65000 as an added special token; "$A </s>" template.
inline std::string unigram_definition(const std::vector<std::string>& pieces) {
    std::string vocab = R"(["</s>",0.0],["<unk>",0.0])";
    for (size_t i = 0; i < pieces.size(); ++i) {
        vocab += ",[" + json_str(pieces[i]) + "," + std::to_string(-1.0 - static_cast<double>(i) / 100.0) + "]";
    }
    return R"({"version":"1.0","added_tokens":[{"id":0,"content":"</s>","special":true},)"
           R"({"id":1,"content":"<unk>","special":true},{"id":65000,"content":"<pad>","special":true}],)"
           R"("normalizer":{"type":"Sequence","normalizers":[{"type":"Precompiled","precompiled_charsmap":""},)"
           R"({"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "}]},)"
           R"("pre_tokenizer":{"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true},)"
           R"("post_processor":{"type":"TemplateProcessing","single":[{"Sequence":{"id":"A","type_id":0}},)"
           R"({"SpecialToken":{"id":"</s>","type_id":0}}],"pair":[],"special_tokens":{"</s>":{"id":"</s>",)"
           R"("ids":[0],"tokens":["</s>"]}}},"decoder":{"type":"Metaspace","replacement":"\u2581",)"
           R"("prepend_scheme":"always","split":true},"model":{"type":"Unigram","unk_id":1,"vocab":[)" +
           vocab + "]}}";
}

// A BERT-style WordPiece definition knowing every word (ASCII letters and digits) and every
// other sign but the blank of the texts, lower-cased: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, then
// the words in byte order; "[CLS] $A [SEP]". Texts of different words get different ids.
inline std::string wordpiece_for(const std::vector<std::string>& texts) {
    std::set<std::string> words;
    for (const std::string& t : texts) {
        std::string word;
        for (char c : t + " ") {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                continue;
            }
            if (!word.empty()) words.insert(std::exchange(word, {}));
            if (c != ' ') words.insert(std::string(1, c));
        }
    }
    std::string vocab = R"("[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3)";
    int id = 4;
    for (const std::string& w : words) vocab += "," + json_str(w) + ":" + std::to_string(id++);
    return R"({"version":"1.0","added_tokens":[],)"
           R"("normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,)"
           R"("strip_accents":null,"lowercase":true},"pre_tokenizer":{"type":"BertPreTokenizer"},)"
           R"("post_processor":{"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]},)"
           R"("decoder":{"type":"WordPiece","prefix":"##","cleanup":true},)"
           R"("model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",)"
           R"("max_input_chars_per_word":100,"vocab":{)" +
           vocab + "}}}";
}

}  // namespace testsupport
