// The bucket client: one request at a time, signed with AWS Signature Version 4, its
// answer turned into the status and body or one line of error text.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include "base/seams.h"
#include "base/text.h"
#include "cloud/r2.h"
#include "net/fetch.h"

namespace r2 {

namespace {

// Lower-case and in alphabetical order, as Signature Version 4 demands. The header lines that
// sign() builds must stay in this same order.
constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";
constexpr uint64_t kMaxErrorBody = 10u << 20;

// Keeps only the last two decimal digits: 7 gives "07" and 100 would give "00".
std::string two(unsigned v) {
    std::string out(2, '0');
    out[0] = static_cast<char>('0' + v / 10 % 10);
    out[1] = static_cast<char>('0' + v % 10);
    return out;
}

std::array<uint8_t, 32> hmac(std::string_view key, std::string_view data) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

// The view borrows the array's bytes, so it may be used only while that array lives; a temporary
// lasts until the end of the full expression.
std::string_view as_text(const std::array<uint8_t, 32>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The text after the first "<Code>" up to "</Code>" (or the end); empty without one.
std::string error_code(std::string_view body) {
    size_t start = body.find("<Code>");
    if (start == std::string_view::npos) return {};
    start += 6;
    size_t end = body.find("</Code>", start);
    return std::string(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The wording matters to means_no_object(), which searches it for "404 " and "NoSuchKey". A 404
// without a code still gives "R2 answered 404 " and counts as a missing object, while a missing
// bucket gets a text with neither mark and so stays an error.
std::string error_text(long status, std::string_view body) {
    std::string code = error_code(body);
    if (status == 400 && code == "InvalidAccessKeyId") return "the Access Key ID is not known to R2";
    if (status == 401 || status == 403)
        return "R2 refused the credentials (" + std::to_string(status) + " " + code + ")";
    if (status == 404 && code == "NoSuchBucket") return "no such bucket in that account";
    return "R2 answered " + std::to_string(status) + " " + code;
}

// XML character data with the five predefined entities decoded, each once.
std::string decode_entities(std::string_view piece) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
    };
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size();) {
        bool replaced = false;
        if (piece[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                // The scan resumes after the whole entity, so its output is never decoded again:
                // "&amp;lt;" becomes "&lt;", not "<".
                if (piece.substr(i).starts_with(entity)) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        // Covers ordinary characters and an "&" that starts none of the known entities.
        if (!replaced) out += piece[i++];
    }
    return out;
}

}  // namespace

Stamps stamps_at(int64_t unix_seconds) {
    using namespace std::chrono;
    const int64_t secs = std::max<int64_t>(unix_seconds, 0);
    // Whole days give the date and the remainder gives the time. For 86461 the day is 1 and the
    // remainder 61, so the stamps are "19700102" and "19700102T000101Z".
    const sys_days day{days{secs / 86400}};
    const year_month_day ymd{day};
    const int64_t of_day = secs % 86400;
    const std::string year = std::to_string(static_cast<int>(ymd.year()));
    std::string date = std::string(year.size() < 4 ? 4 - year.size() : 0, '0') + year +
                       two(static_cast<unsigned>(ymd.month())) + two(static_cast<unsigned>(ymd.day()));
    std::string date_time = date + "T" + two(static_cast<unsigned>(of_day / 3600)) +
                            two(static_cast<unsigned>(of_day / 60 % 60)) + two(static_cast<unsigned>(of_day % 60)) +
                            "Z";
    return Stamps{std::move(date), std::move(date_time)};
}

Stamps clock() {
    using namespace std::chrono;
    return stamps_at(duration_cast<seconds>(seams::now().time_since_epoch()).count());
}

std::string uri_encode(std::string_view text) { return text::percent_encode_path(text); }

// Reading the bytes as unsigned char keeps the table index within 0 to 15; a negative char shifted
// right would index before the table. The byte 0xAF gives "af".
std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return hex(as_text(digest));
}

Endpoint endpoint_of(std::string_view account) {
    std::string base = strip_trailing_slashes(text::trim(account));
    if (base.find("://") == std::string::npos) {
        std::string r2_base(kR2EndpointTemplate);
        r2_base.replace(r2_base.find("{}"), 2, base);
        base = std::move(r2_base);
    }
    // A port stays part of the host, as in "localhost:9000", because the signed host line needs it
    // too.
    std::string host = strip_trailing_slashes(base.substr(base.find("://") + 3));
    return Endpoint{std::move(base), std::move(host)};
}

std::array<uint8_t, 32> signing_key(std::string_view secret, std::string_view date, std::string_view region,
                                    std::string_view service) {
    // Each step's raw 32 bytes, not their hex form, are the key of the next step. The order of
    // date, region and service is fixed by the scheme.
    auto k_date = hmac("AWS4" + std::string(secret), date);
    auto k_region = hmac(as_text(k_date), region);
    auto k_service = hmac(as_text(k_region), service);
    return hmac(as_text(k_service), "aws4_request");
}

Signature sign(const SigningInput& in, std::string_view access_key, std::string_view secret, std::string_view region,
               std::string_view service) {
    Signature out;
    // The server rebuilds this text byte for byte, so each newline counts. Every header line ends
    // in one, and the second of the two after the date closes the header block before the list of
    // signed names.
    out.canonical_request = in.method + "\n" + in.canonical_uri + "\n" + in.query + "\n" + "host:" + in.host + "\n" +
                            "x-amz-content-sha256:" + in.payload_hash + "\n" + "x-amz-date:" + in.stamps.date_time +
                            "\n\n" + std::string(kSignedHeaders) + "\n" + in.payload_hash;
    // The scope's date and the full time stamp come from one Stamps value, so they cannot fall on
    // different days around midnight.
    const std::string scope = in.stamps.date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
    out.string_to_sign =
        "AWS4-HMAC-SHA256\n" + in.stamps.date_time + "\n" + scope + "\n" + sha256_hex(out.canonical_request);
    out.signature =
        hex(as_text(hmac(as_text(signing_key(secret, in.stamps.date, region, service)), out.string_to_sign)));
    out.authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + scope +
                        ", SignedHeaders=" + std::string(kSignedHeaders) + ", Signature=" + out.signature;
    return out;
}

Result<void> check_transport(const Endpoint& endpoint) {
    const size_t sep = endpoint.base.find("://");
    std::string scheme = endpoint.base.substr(0, sep);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme == "https") return {};
    if (scheme == "http") {
        std::string_view host(endpoint.host);
        host = host.substr(0, host.find('/'));
        // An IPv6 address contains colons itself, so it is cut after "]" instead of at the first
        // colon: "[::1]:9000" leaves "[::1]".
        if (host.starts_with("[")) {
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        // Digits and dots alone may follow, so a name such as "127.example.com" does not pass as
        // loopback.
        const bool ipv4_loopback = host.starts_with("127.") && host.find_first_not_of("0123456789.") == host.npos;
        if (host == "localhost" || host == "[::1]" || ipv4_loopback) return {};
    }
    return fail(std::string(kInsecureEndpoint));
}

Result<Answer> request(const Target& target, std::string_view secret, std::string_view method, std::string_view key,
                       std::string_view query, std::string_view body) {
    const Endpoint endpoint = endpoint_of(target.account);
    // Runs before anything is signed or sent, so a refused endpoint receives neither the body nor
    // a signature.
    TRY(check_transport(endpoint));
    const std::string bucket = text::trim(target.bucket);
    const std::string path = key.empty() ? "/" + bucket : "/" + bucket + "/" + std::string(key);
    // Only a PUT carries its body; any other method signs the empty body it sends.
    const std::string_view sent = method == "PUT" ? body : std::string_view();
    // The time is read once here. The hash and date headers below repeat these exact values, since
    // the server checks the signature against what it receives.
    SigningInput input{std::string(method), uri_encode(path), std::string(query),
                       endpoint.host,       sha256_hex(sent), clock()};
    const Signature signature = sign(input, text::trim(target.access_key), secret);
    // Reuses the encoded path that was signed; encoding it a second time could make the two
    // differ.
    const std::string url = endpoint.base + input.canonical_uri + (query.empty() ? "" : "?" + std::string(query));

    using std::chrono::seconds;
    const fetch::Agent agent = fetch::agent(url, seconds(15), seconds(60));
    fetch::Request req;
    req.method = std::string(method);
    req.headers = {{"Authorization", signature.authorization},
                   {"x-amz-content-sha256", input.payload_hash},
                   {"x-amz-date", input.stamps.date_time}};
    if (method == "PUT") {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = std::string(sent);
    }

    long status = 0;
    std::string answer_body;
    bool too_large = false;
    fetch::Receiver receiver;
    // The status is noted as soon as the head arrives, because the body receiver needs it to
    // decide whether the size limit applies.
    receiver.head = [&](const fetch::Head& head) {
        status = head.status;
        return fetch::Flow::proceed;
    };
    receiver.body = [&](std::string_view piece) {
        // Checked before appending, so a stored error body never exceeds the limit. Answers below
        // 400 are not limited here.
        if (status >= 400 && answer_body.size() + piece.size() > kMaxErrorBody) {
            too_large = true;
            return fetch::Flow::stop;
        }
        answer_body.append(piece);
        return fetch::Flow::proceed;
    };
    const fetch::Outcome outcome = fetch::perform(agent, req, receiver);
    if (!outcome.head) return fail("cannot reach R2: " + outcome.error.value_or("no answer"));
    status = outcome.head->status;
    if (status < 400) {
        // A good status is not enough: if the transfer broke off, the partial body is dropped and
        // the call fails.
        if (outcome.error) return fail(*outcome.error);
        return Answer{static_cast<uint16_t>(status), std::move(answer_body)};
    }
    // Tested before outcome.error, so that stopping the transfer on purpose is reported as an
    // oversized answer whatever error comes with it.
    if (too_large) {
        return fail("R2 answered " + std::to_string(status) + ": the answer is larger than " +
                    std::to_string(kMaxErrorBody) + " bytes");
    }
    if (outcome.error) return fail("R2 answered " + std::to_string(status) + ": " + *outcome.error);
    return fail(error_text(status, text::lossy_utf8(answer_body)));
}

std::optional<std::string> next_key(KeyIterator& it) {
    constexpr std::string_view kOpen = "<Key>";
    size_t start = it.text_.find(kOpen, it.pos_);
    if (start == std::string_view::npos) {
        it.pos_ = it.text_.size();
        return std::nullopt;
    }
    start += kOpen.size();
    size_t close = it.text_.find("</Key>", start);
    size_t next_open = it.text_.find(kOpen, start);
    // A mark that is not found is npos, the largest value, so the minimum ignores it.
    // "<Key>a<Key>b</Key>" yields "a" and then "b".
    size_t end = std::min({close, next_open, it.text_.size()});
    // Steps over "</Key>" only when the piece ended there. Otherwise the position stays on the
    // next "<Key>", which the following call must still find.
    it.pos_ = end == close ? end + 6 : end;
    return decode_entities(it.text_.substr(start, end - start));
}

Result<uint64_t> prune_auto(const Target& target, std::string_view secret, uint64_t keep) {
    if (keep == 0) keep = 30;
    std::string prefix = uri_encode(kAutoPrefix);
    std::string encoded;
    // uri_encode() keeps "/", but a canonical query value needs it as "%2F". The string is signed
    // and sent unchanged, so its parameters are also already in sorted order.
    for (char c : prefix) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    Answer listing = TRY(request(target, secret, "GET", "", "list-type=2&prefix=" + encoded, ""));
    const std::string text = text::lossy_utf8(listing.body);
    std::vector<std::string> keys;
    // The iterator only views this string, which therefore has to outlive the loop.
    KeyIterator it(text);
    while (auto key = next_key(it)) keys.push_back(std::move(*key));
    // Daily keys carry the date as year, month, day with fixed widths, so name order is age order
    // and the oldest come first.
    std::sort(keys.begin(), keys.end());
    if (keys.size() <= keep) return 0;
    // Cannot wrap below zero after the check above. With 32 keys and keep at 30, the keys at 0 and
    // 1 are deleted.
    const uint64_t beyond = keys.size() - keep;
    // A failed deletion ends the call, but the copies already deleted stay deleted; a later run
    // lists afresh and carries on from there.
    for (uint64_t i = 0; i < beyond; ++i) TRY(request(target, secret, "DELETE", keys[i], "", ""));
    return beyond;
}

bool means_no_object(std::string_view error) {
    return error.find("NoSuchKey") != std::string_view::npos || error.find("404 ") != std::string_view::npos;
}

Result<bool> fetch_taste(const Target& target, std::string_view secret) {
    auto answer = request(target, secret, "GET", kTasteKey, "", "");
    if (answer) return true;
    // An empty bucket still proves that the endpoint, the credentials and the bucket name work, so
    // it is an answer and not an error.
    if (means_no_object(answer.error())) return false;
    return fail(answer.error());
}

}  // namespace r2
