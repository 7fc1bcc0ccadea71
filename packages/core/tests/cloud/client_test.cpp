// The bucket client against a loopback S3 server that checks every signature with
// botocore's signer, and against canned answers for the error texts.
#include <gtest/gtest.h>

#include <memory>

#include "base/seams.h"
#include "cloud/r2.h"
#include "httpserver.h"
#include "s3server.h"
#include "testsupport.h"

namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::S3Options;
using testsupport::S3Server;

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

r2::Target target_at(const std::string& endpoint, std::string bucket = "bkt", std::string access_key = "AK1") {
    r2::Target t;
    t.id = "t1";
    t.name = "Test";
    t.account = endpoint;
    t.bucket = std::move(bucket);
    t.access_key = std::move(access_key);
    return t;
}

// The published S3 examples (examplebucket, 2013-05-24, us-east-1).
TEST(R2Sign, MatchesThePublishedSignatureV4Examples) {
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    struct Case {
        std::string query;
        std::string signature;
    };
    for (const Case& c :
         {Case{"lifecycle=", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
          Case{"max-keys=2&prefix=J", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}}) {
        r2::SigningInput in{"GET",      "/",
                            c.query,    "examplebucket.s3.amazonaws.com",
                            kEmptyHash, r2::Stamps{"20130524", "20130524T000000Z"}};
        auto sig = r2::sign(in, "AKIAIOSFODNN7EXAMPLE", secret, "us-east-1", "s3");
        EXPECT_EQ(sig.signature, c.signature) << c.query;
        EXPECT_EQ(sig.authorization,
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                  "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                      c.signature);
    }
    // The published signing-key derivation example (2012-02-15, us-east-1, iam).
    auto key = r2::signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam");
    EXPECT_EQ(r2::hex({reinterpret_cast<const char*>(key.data()), key.size()}),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(R2Sign, CanonicalRequestOfATasteGet) {
    r2::SigningInput in{"GET",
                        r2::uri_encode("/bkt/zephlin/taste.json"),
                        "",
                        "acc.example",
                        r2::sha256_hex(""),
                        r2::stamps_at(1700000000)};
    auto sig = r2::sign(in, "AK", "SK");
    EXPECT_EQ(sig.canonical_request,
              std::string("GET\n/bkt/zephlin/taste.json\n\nhost:acc.example\nx-amz-content-sha256:") + kEmptyHash +
                  "\nx-amz-date:20231114T221320Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + kEmptyHash);
    EXPECT_EQ(sig.string_to_sign.substr(0, sig.string_to_sign.rfind('\n')),
              "AWS4-HMAC-SHA256\n20231114T221320Z\n20231114/auto/s3/aws4_request");
}

TEST(R2Client, TextHelpers) {
    EXPECT_EQ(r2::uri_encode("/a b+c~d/_-.Z9"), "/a%20b%2Bc~d/_-.Z9");
    EXPECT_EQ(r2::uri_encode("é?&="), "%C3%A9%3F%26%3D");
    EXPECT_EQ(r2::hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(r2::hex(""), "");

    for (auto [secs, date, date_time] :
         {std::tuple<int64_t, const char*, const char*>{0, "19700101", "19700101T000000Z"},
          {-5, "19700101", "19700101T000000Z"},
          {1700000000, "20231114", "20231114T221320Z"},
          {951782400, "20000229", "20000229T000000Z"},
          {253402300799, "99991231", "99991231T235959Z"}}) {
        auto st = r2::stamps_at(secs);
        EXPECT_EQ(st.date, date) << secs;
        EXPECT_EQ(st.date_time, date_time) << secs;
    }
    seams::ScopedClock clock(1700000000);
    EXPECT_EQ(r2::clock().date_time, "20231114T221320Z");
    EXPECT_EQ(r2::daily_key("20231114"), "zephlin/auto/2023-11-14.json");
}

TEST(R2Client, EndpointsFromTheAccount) {
    struct Case {
        std::string account, base, host;
    };
    for (const Case& c : {
             Case{"abc123", "https://abc123.r2.cloudflarestorage.com", "abc123.r2.cloudflarestorage.com"},
             Case{" \tabc123// \n", "https://abc123.r2.cloudflarestorage.com", "abc123.r2.cloudflarestorage.com"},
             Case{"https://s3.example.org/", "https://s3.example.org", "s3.example.org"},
             Case{" http://127.0.0.1:9000// ", "http://127.0.0.1:9000", "127.0.0.1:9000"},
         }) {
        auto ep = r2::endpoint_of(c.account);
        EXPECT_EQ(ep.base, c.base) << c.account;
        EXPECT_EQ(ep.host, c.host) << c.account;
    }
}

TEST(R2Client, ListingKeysDecodeThePredefinedEntitiesOnce) {
    const std::string listing =
        "<ListBucketResult><Contents><Key>a&amp;lt;b</Key></Contents><Key>&quot;&apos;&gt;&lt;&amp;</Key>"
        "<Key>&#38;x<Key>last";
    r2::KeyIterator it(listing);
    EXPECT_EQ(r2::next_key(it), "a&lt;b");
    EXPECT_EQ(r2::next_key(it), "\"'><&");
    EXPECT_EQ(r2::next_key(it), "&#38;x");  // no other references decoded; cut at the next <Key>
    EXPECT_EQ(r2::next_key(it), "last");
    EXPECT_EQ(r2::next_key(it), std::nullopt);
    EXPECT_EQ(r2::next_key(it), std::nullopt);
}

class R2Bucket : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new S3Server(S3Options{{{"AK1", "secret/one+"}, {"AK2", "two"}}, {"bkt", "b c+d", "other"}});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_->port(), 0);
        log_start_ = server_->log().size();
        for (const std::string b : {"bkt", "b c+d", "other"}) {
            std::filesystem::remove_all(server_->bucket_dir(b));
            std::filesystem::create_directories(server_->bucket_dir(b));
        }
    }
    // The requests logged since the test began, as parsed JSON values.
    std::vector<json::Value> requests() const {
        std::vector<json::Value> out;
        auto lines = server_->log();
        for (size_t i = log_start_; i < lines.size(); ++i) out.push_back(json::parse(lines[i]).value());
        return out;
    }
    static std::string str(const json::Value& v, std::string_view key) {
        const json::Value* m = v.find(key);
        return m && m->get_string() ? *m->get_string() : std::string();
    }
    static S3Server* server_;
    size_t log_start_ = 0;
};
S3Server* R2Bucket::server_ = nullptr;

TEST_F(R2Bucket, PutAndGetAreSignedAndOnlyAPutCarriesABody) {
    auto t = target_at(server_->endpoint());
    auto put = r2::request(t, "secret/one+", "PUT", "zephlin/taste.json", "", R"({"format":"x"})");
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(put->status, 200);
    EXPECT_EQ(server_->object("bkt", "zephlin/taste.json"), R"({"format":"x"})");
    auto get = r2::request(t, "secret/one+", "GET", "zephlin/taste.json", "", "");
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->body, R"({"format":"x"})");
    auto del = r2::request(t, "secret/one+", "DELETE", "zephlin/taste.json", "", "ignored");
    ASSERT_TRUE(del) << del.error();
    EXPECT_EQ(server_->object("bkt", "zephlin/taste.json"), std::nullopt);

    auto log = requests();
    ASSERT_EQ(log.size(), 3u);
    for (const auto& r : log) EXPECT_EQ(testsupport::member(r, "signed").get_bool(), true) << json::to_string(r);
    EXPECT_EQ(str(*log[0].find("headers"), "content-type"), "application/json");
    EXPECT_EQ(str(log[0], "path"), "/bkt/zephlin/taste.json");
    EXPECT_EQ(str(*log[1].find("headers"), "content-type"), "");
    EXPECT_EQ(testsupport::member(log[1], "body_length").get_u64(), 0u);
    EXPECT_EQ(str(*log[2].find("headers"), "content-type"), "");
    EXPECT_EQ(testsupport::member(log[2], "body_length").get_u64(), 0u);
    EXPECT_EQ(str(*log[2].find("headers"), "x-amz-content-sha256"), kEmptyHash);
}

TEST_F(R2Bucket, BlanksAndPlusSignsAreEncodedAndSigned) {
    auto t = target_at(" " + server_->endpoint() + "/ ", " b c+d ");
    auto put = r2::request(t, "secret/one+", "PUT", "dir~x/a b+c.json", "", "1");
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(server_->object("b c+d", "dir~x/a b+c.json"), "1");
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(str(log[0], "path"), "/b%20c%2Bd/dir~x/a%20b%2Bc.json");
    EXPECT_EQ(testsupport::member(log[0], "signed").get_bool(), true);
}

TEST_F(R2Bucket, RefusalsAndMissingThingsBecomeClearTexts) {
    const std::string ep = server_->endpoint();
    struct Case {
        r2::Target target;
        std::string secret;
        std::string error;
    };
    const Case cases[] = {
        {target_at(ep), "wrong", "R2 refused the credentials (403 SignatureDoesNotMatch)"},
        {target_at(ep, "bkt", "NOPE"), "x", "R2 refused the credentials (403 InvalidAccessKeyId)"},
        {target_at(ep, "nosuch"), "secret/one+", "no such bucket in that account"},
        {target_at(ep), "secret/one+", "R2 answered 404 NoSuchKey"},
    };
    for (const Case& c : cases) {
        auto r = r2::request(c.target, c.secret, "GET", "zephlin/taste.json", "", "");
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(R2Bucket, UnknownAccessKeyAnsweredWith400) {
    S3Server strict(S3Options{{{"AK1", "s"}}, {"bkt"}, "auto", 400});
    ASSERT_NE(strict.port(), 0);
    auto r = r2::request(target_at(strict.endpoint(), "bkt", "NOPE"), "s", "GET", "k", "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the Access Key ID is not known to R2");
}

TEST_F(R2Bucket, ConnectionTestTellsABackupFromNoneAndFromAFault) {
    const std::string ep = server_->endpoint();
    EXPECT_EQ(r2::fetch_taste(target_at(ep), "secret/one+"), false);
    server_->put_object("bkt", "zephlin/taste.json", "{}");
    EXPECT_EQ(r2::fetch_taste(target_at(ep), "secret/one+"), true);
    auto no_bucket = r2::fetch_taste(target_at(ep, "nosuch"), "secret/one+");
    ASSERT_FALSE(no_bucket);
    EXPECT_EQ(no_bucket.error(), "no such bucket in that account");
    auto refused = r2::fetch_taste(target_at(ep), "bad");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "R2 refused the credentials (403 SignatureDoesNotMatch)");
}

TEST_F(R2Bucket, PruningKeepsTheNewestDailyCopies) {
    auto t = target_at(server_->endpoint(), "bkt", "AK2");
    auto fill = [&](int n) {
        std::filesystem::remove_all(server_->bucket_dir("bkt"));
        for (int i = 1; i <= n; ++i) {
            char day[64];
            std::snprintf(day, sizeof day, "zephlin/auto/2026-%02d-%02d.json", 1 + (i - 1) / 28, 1 + (i - 1) % 28);
            server_->put_object("bkt", day, "x");
        }
        server_->put_object("bkt", "zephlin/taste.json", "keep me");
        server_->put_object("bkt", "zephlin/autox.json", "outside the prefix");
    };
    fill(31);
    auto pruned = r2::prune_auto(t, "two", 30);
    ASSERT_TRUE(pruned) << pruned.error();
    EXPECT_EQ(*pruned, 1u);
    auto keys = server_->keys("bkt", "zephlin/auto/");
    ASSERT_EQ(keys.size(), 30u);
    EXPECT_EQ(keys.front(), "zephlin/auto/2026-01-02.json");
    EXPECT_TRUE(server_->object("bkt", "zephlin/taste.json"));
    EXPECT_TRUE(server_->object("bkt", "zephlin/autox.json"));

    auto log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(str(log[0], "path"), "/bkt");
    EXPECT_EQ(str(log[0], "query"), "list-type=2&prefix=zephlin%2Fauto%2F");
    EXPECT_EQ(testsupport::member(log[0], "signed").get_bool(), true);
    EXPECT_EQ(str(log[1], "method"), "DELETE");
    EXPECT_EQ(str(log[1], "path"), "/bkt/zephlin/auto/2026-01-01.json");

    // keep 0 counts as 30; 30 or fewer copies send no DELETE.
    fill(32);
    EXPECT_EQ(r2::prune_auto(t, "two", 0), 2u);
    EXPECT_EQ(server_->keys("bkt", "zephlin/auto/").size(), 30u);
    const size_t before = requests().size();
    EXPECT_EQ(r2::prune_auto(t, "two", 30), 0u);
    EXPECT_EQ(requests().size(), before + 1);
    EXPECT_EQ(r2::prune_auto(t, "two", 1), 29u);
    EXPECT_EQ(server_->keys("bkt", "zephlin/auto/"), std::vector<std::string>{"zephlin/auto/2026-02-04.json"});
}

TEST(R2Client, NoAnswerIsCannotReach) {
    uint16_t port = 0;
    {
        HttpServer gone([](const HttpRequest&) { return HttpReply{}; });
        port = gone.port();
    }
    auto r = r2::request(target_at("http://127.0.0.1:" + std::to_string(port)), "s", "GET", "k", "", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cannot reach R2: ")) << r.error();
}

TEST(R2Client, ErrorAnswersBecomeTheirTexts) {
    HttpReply reply;
    HttpServer server([&](const HttpRequest&) { return reply; });
    const auto t = target_at("http://127.0.0.1:" + std::to_string(server.port()));
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {404, "", "R2 answered 404 "},
        {400, "<Error><Code>InvalidAccessKeyId</Code></Error>", "the Access Key ID is not known to R2"},
        {403, "<Error><Code>InvalidAccessKeyId</Code></Error>", "R2 refused the credentials (403 InvalidAccessKeyId)"},
        {401, "", "R2 refused the credentials (401 )"},
        {400, "<Code>BadDigest</Code>", "R2 answered 400 BadDigest"},
        {404, "<Code>NoSuchUpload</Code>", "R2 answered 404 NoSuchUpload"},
        {500, "<Code>Internal\xff</Code><Code>Other</Code>", "R2 answered 500 Internal\xef\xbf\xbd"},
        {503, "<Code>SlowDown", "R2 answered 503 SlowDown"},
    };
    for (const Case& c : cases) {
        reply = HttpReply{};
        reply.status = c.status;
        reply.body = c.body;
        auto r = r2::request(t, "s", "GET", "k", "", "");
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // A 404 without a body means no backup to the connection test.
    reply = HttpReply{};
    reply.status = 404;
    EXPECT_EQ(r2::fetch_taste(t, "s"), false);

    reply.status = 500;
    reply.body = std::string((10u << 20) + 1, 'x');
    auto big = r2::request(t, "s", "GET", "k", "", "");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "R2 answered 500: the answer is larger than 10485760 bytes");

    // A body cut short: an error answer names its status, a good one the failure alone.
    reply.body = "<Code>Cut</Code>";
    reply.content_length = 100;
    reply.drop_after = 16;
    auto cut = r2::request(t, "s", "GET", "k", "", "");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("R2 answered 500: ")) << cut.error();
    reply.status = 200;
    auto cut_ok = r2::request(t, "s", "GET", "k", "", "");
    ASSERT_FALSE(cut_ok);
    EXPECT_FALSE(cut_ok.error().starts_with("R2 answered")) << cut_ok.error();
    EXPECT_FALSE(cut_ok.error().empty());
}

}  // namespace
