/*
 * Parses JSON text into a tree of Json values and writes such text out again. parse_json runs a
 * recursive-descent Parser whose methods share one cursor, p_, and move it past what they
 * recognise; a failure returns nothing up through the callers, so no partial tree gets out.
 * JsonWriter appends members to one string through key, with string and floating-point values
 * formatted by append_json_string and append_json_number. sanitize_utf8 works on raw bytes apart
 * from these, since neither the parser nor the writer checks UTF-8.
 */
#include "json_line.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace common {

// The pointer leads into the shared map, so it holds only while some copy of this Json keeps that
// map alive. The map's transparent comparison lets the key be looked up without building a string.
const Json* Json::find(std::string_view key) const {
    auto* obj = std::get_if<std::shared_ptr<JsonObject>>(&value_);
    if (!obj) return nullptr;
    auto it = (*obj)->find(key);
    return it == (*obj)->end() ? nullptr : &it->second;
}

// A double is not converted: 3.0 in the text gives nothing here, while as_number gives 3.
std::optional<std::int64_t> Json::as_int() const {
    if (auto* i = std::get_if<std::int64_t>(&value_)) return *i;
    return std::nullopt;
}

std::optional<double> Json::as_number() const {
    // Integers beyond 2^53 may be rounded by this conversion.
    if (auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&value_)) return *d;
    return std::nullopt;
}

std::optional<bool> Json::as_bool() const {
    if (auto* b = std::get_if<bool>(&value_)) return *b;
    return std::nullopt;
}

const std::string* Json::as_string() const { return std::get_if<std::string>(&value_); }

const JsonArray* Json::as_array() const {
    auto* a = std::get_if<std::shared_ptr<JsonArray>>(&value_);
    return a ? a->get() : nullptr;
}

namespace {

// Limits how far value, object and array call each other, so a long run of opening brackets cannot
// recurse once per bracket.
constexpr int kMaxDepth = 64;

// Used for one text. It holds only a view, so the text must outlive the parser, though the values
// it returns own their strings.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::optional<Json> whole() {
        auto v = value(0);
        if (!v) return std::nullopt;
        blanks();
        // Anything but blanks after the value makes the whole text invalid, as in "1 2".
        if (p_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void blanks() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }
    // Moves the cursor only on a match. The cursor must not lie past the end, where substr would
    // throw; value checks that first. A longer word such as "truex" matches here and fails later,
    // when the caller meets the x.
    bool literal(std::string_view word) {
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // Chooses the reader by the first character after the blanks. The outermost value has depth 0
    // and each member or element one more than its container, so depth 64 is the last accepted.
    std::optional<Json> value(int depth) {
        if (depth > kMaxDepth) return std::nullopt;
        blanks();
        if (p_ >= s_.size()) return std::nullopt;
        char c = s_[p_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') {
            auto str = string();
            if (!str) return std::nullopt;
            return Json(std::move(*str));
        }
        if (literal("true")) return Json(true);
        if (literal("false")) return Json(false);
        if (literal("null")) return Json(nullptr);
        // All other characters go to number, which refuses those that start no number. That is how
        // "[1,]" fails: the bracket after the comma arrives here.
        return number();
    }

    // Entered with the cursor on the opening brace; on success it leaves the cursor just after the
    // closing one.
    std::optional<Json> object(int depth) {
        ++p_;
        auto obj = std::make_shared<JsonObject>();
        blanks();
        // The empty object is settled before the loop, because the loop insists on a key. A comma
        // before the closing brace therefore fails at the quote test.
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            return Json(obj);
        }
        for (;;) {
            blanks();
            if (p_ >= s_.size() || s_[p_] != '"') return std::nullopt;
            auto key = string();
            if (!key) return std::nullopt;
            blanks();
            if (p_ >= s_.size() || s_[p_] != ':') return std::nullopt;
            ++p_;
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            (*obj)[std::move(*key)] = std::move(*v);
            blanks();
            if (p_ >= s_.size()) return std::nullopt;
            if (s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (s_[p_] == '}') {
                ++p_;
                return Json(obj);
            }
            return std::nullopt;
        }
    }

    std::optional<Json> array(int depth) {
        ++p_;
        auto arr = std::make_shared<JsonArray>();
        blanks();
        // As for objects, only an empty array may close before a value has been read.
        if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            return Json(arr);
        }
        for (;;) {
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            arr->push_back(std::move(*v));
            blanks();
            if (p_ >= s_.size()) return std::nullopt;
            if (s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (s_[p_] == ']') {
                ++p_;
                return Json(arr);
            }
            return std::nullopt;
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits and moves the cursor only when all four are good.
    std::optional<unsigned> hex4() {
        if (p_ + 4 > s_.size()) return std::nullopt;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(s_[p_ + i]);
            if (h < 0) return std::nullopt;
            v = v * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return v;
    }

    // Writes one code point in one to four bytes: the lead byte carries the length and the top
    // bits, each later byte six more. U+FFFD becomes EF BF BD. Surrogates must be replaced before
    // the call, as string does.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Entered with the cursor on the opening quote. The text is unescaped into a new string, and
    // input that ends before the closing quote gives nothing.
    std::optional<std::string> string() {
        ++p_;
        std::string out;
        while (p_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                ++p_;
                return out;
            }
            // JSON allows control characters in a string only as escapes, so a raw line feed or
            // tab is refused.
            if (c < 0x20) return std::nullopt;
            if (c != '\\') {
                out += static_cast<char>(c);
                ++p_;
                continue;
            }
            if (++p_ >= s_.size()) return std::nullopt;
            char e = s_[p_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return std::nullopt;
                    unsigned code = *cp;
                    if (code >= 0xD800 && code < 0xDC00) {
                        // A high surrogate counts only with its low half; alone it becomes U+FFFD.
                        if (p_ + 6 <= s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
                            std::size_t save = p_;
                            p_ += 2;
                            auto lo = hex4();
                            if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
                                // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D
                                // << 10) + 0x200 = 0x1F600.
                                code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
                            } else {
                                p_ = save;
                                code = 0xFFFD;
                            }
                        } else {
                            code = 0xFFFD;
                        }
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        // A low half with no high half before it.
                        code = 0xFFFD;
                    }
                    put_utf8(out, code);
                    break;
                }
                default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Walks the JSON number grammar first and converts afterwards, because strtoll and strtod
    // accept forms that JSON does not, such as a leading plus sign or hexadecimal.
    std::optional<Json> number() {
        std::size_t start = p_;
        if (p_ < s_.size() && s_[p_] == '-') ++p_;
        if (p_ >= s_.size()) return std::nullopt;
        // A leading zero stands alone: "01" stops after the 0, and the caller then refuses the 1.
        if (s_[p_] == '0') {
            ++p_;
        } else if (s_[p_] >= '1' && s_[p_] <= '9') {
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        } else {
            return std::nullopt;
        }
        bool integral = true;
        if (p_ < s_.size() && s_[p_] == '.') {
            integral = false;
            ++p_;
            std::size_t d = p_;
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
            // At least one digit must follow the point, so "1." is refused; the exponent below has
            // the same rule.
            if (p_ == d) return std::nullopt;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            integral = false;
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            std::size_t d = p_;
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
            if (p_ == d) return std::nullopt;
        }
        std::string text(s_.substr(start, p_ - start));
        if (integral) {
            // strtoll sets errno on overflow but never clears it, so an old error would otherwise
            // look like one here.
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(text.c_str(), &end, 10);
            if (errno == 0 && end == text.c_str() + text.size()) return Json(static_cast<std::int64_t>(v));
        }
        // Also reached by integers too large for 64 bits: 9223372036854775808 becomes a double.
        double d = std::strtod(text.c_str(), nullptr);
        // An exponent too large, as in 1e400, overflows to infinity, which JSON cannot express.
        if (!std::isfinite(d)) return std::nullopt;
        return Json(d);
    }

    std::string_view s_;
    std::size_t p_ = 0;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) { return Parser(text).whole(); }

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    // Taken as unsigned so that bytes from 0x80 up do not look negative and fall under the
    // control-character test; they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void JsonWriter::key(std::string_view k) {
    // Empty text means no member has been added yet. The closing brace is left to str, so members
    // can still be added after a call to it.
    text_ += text_.empty() ? "{" : ",";
    append_json_string(text_, k);
    text_ += ':';
}

JsonWriter& JsonWriter::add(std::string_view k, std::int64_t v) {
    key(k);
    text_ += std::to_string(v);
    return *this;
}

JsonWriter& JsonWriter::add(std::string_view k, bool v) {
    key(k);
    text_ += v ? "true" : "false";
    return *this;
}

// Tries growing precision until the text reads back equal: 0.1 needs one digit, and 100000 comes
// out as 1e+05. A whole value such as 2.0 is written "2", which parse_json reads as an integer, so
// readers should use as_number.
bool append_json_number(std::string& out, double v) {
    if (!std::isfinite(v)) return false;
    char buf[32];
    // Seventeen significant digits are enough to restore a double, so this text is already exact
    // if no shorter one is found.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    // Shortest text that reads back as the same double.
    for (int prec = 1; prec <= 17; ++prec) {
        char t[32];
        std::snprintf(t, sizeof t, "%.*g", prec, v);
        if (std::strtod(t, nullptr) == v) {
            std::memcpy(buf, t, sizeof t);
            break;
        }
    }
    out += buf;
    return true;
}

JsonWriter& JsonWriter::add(std::string_view k, double v) {
    key(k);
    // The key is already written, so some value must follow to keep the object valid.
    if (!append_json_number(text_, v)) text_ += "null";
    return *this;
}

// The text goes in unchecked and unescaped, so a malformed value spoils the whole object.
JsonWriter& JsonWriter::add_raw(std::string_view k, std::string_view json) {
    key(k);
    text_ += json;
    return *this;
}

JsonWriter& JsonWriter::add(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(text_, v);
    return *this;
}

// Copies each valid sequence whole and replaces bytes that start none. Since each bad byte becomes
// three, the result can outgrow the space reserved.
std::string sanitize_utf8(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    const std::size_t n = b.size();
    // True for a continuation byte, 10xxxxxx, and false past the end, so a sequence cut short
    // counts as invalid.
    auto cont = [&](std::size_t k) { return k < n && (static_cast<unsigned char>(b[k]) & 0xC0) == 0x80; };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        std::size_t len = 0;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = cont(i + 1) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (cont(i + 1) && cont(i + 2)) {
                unsigned char c1 = static_cast<unsigned char>(b[i + 1]);
                // After E0 a low second byte is an overlong form; after ED a high one would encode
                // a surrogate.
                bool bad = (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0);
                len = bad ? 0 : 3;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
                unsigned char c1 = static_cast<unsigned char>(b[i + 1]);
                // After F0 a low second byte is again overlong; after F4 a high one goes past
                // U+10FFFF.
                bool bad = (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90);
                len = bad ? 0 : 4;
            }
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Steps one byte only, so valid text right after the fault survives: E2 82 41 gives
            // two replacements and then A.
            ++i;
        } else {
            out.append(b.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace common
