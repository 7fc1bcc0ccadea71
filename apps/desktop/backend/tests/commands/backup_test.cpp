/*
 * Drives the backup commands through the settings fixture against one S3 server that the whole
 * suite shares, and compares their JSON answers or error texts. The main test follows one target:
 * the id that saving returns is passed on to peek, restore, a second save and removal. The other
 * tests cover refused targets and the option limits. Objects put in a bucket outlive the test that
 * wrote them, so the main test's "no backup yet" checks hold only while no other test uploads to
 * "shots".
 */
#include "cloud/r2.h"
#include "s3server.h"
#include "settings_fixture.h"
#include "testsupport.h"

namespace {

using settingstest::object;
namespace fs = std::filesystem;

class Backup : public settingstest::Commands {
protected:
    // Knows a single key pair, AK1 with s1, so a save with another secret is refused by the server
    // itself and not by a stub.
    static void SetUpTestSuite() {
        server_ = new testsupport::S3Server(testsupport::S3Options{{{"AK1", "s1"}}, {"shots", "empty"}});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A null id asks for a new target. The spaces around account and access key are deliberate:
    // the saved target must show them trimmed, with the slash after the endpoint kept. The blank
    // default name makes the command build one from kind and bucket, "Cloudflare R2 · shots".
    json::Value target(json::Value id, const std::string& bucket, json::Value secret, const std::string& name = " ",
                       const std::string& kind = "r2") {
        return object({{"id", std::move(id)},
                       {"name", name},
                       {"kind", kind},
                       {"account", " " + server_->endpoint() + "/ "},
                       {"bucket", bucket},
                       {"accessKey", " AK1 "},
                       {"secret", std::move(secret)}});
    }
    static testsupport::S3Server* server_;
};
testsupport::S3Server* Backup::server_ = nullptr;

TEST_F(Backup, SaveBackUpPeekRestoreAndRemoveThroughASigningCheckingServer) {
    EXPECT_EQ(text(call("backup_status")), R"({"configured":false,"enabled":false,"keep":30,"targets":[]})");
    // A null `settings` still counts as given, so this call gets past the argument reader and
    // fails for want of a target.
    EXPECT_EQ(text(call("backup_now", object({{"settings", json::Value()}}))), "error: cloud backup is not set up");

    auto saved = call("backup_save_target", target(json::Value(), "shots", json::Value("s1")));
    ASSERT_TRUE(saved) << saved.error();
    const json::Value& t = (*testsupport::member(*saved, "targets").get_array())[0];
    const std::string id = *testsupport::member(t, "id").get_string();
    EXPECT_TRUE(id.starts_with("t"));
    EXPECT_EQ(text(t), R"({"id":")" + id + R"(","name":"Cloudflare R2 · shots","kind":"r2","account":")" +
                           server_->endpoint() + R"(/","bucket":"shots","access_key":"AK1","has_secret":true,)"
                           R"("last_ok":0,"last_error":null})");
    // The closing quote in the needle matches the secret as the end of a JSON string, so an s1 in
    // the middle of another value does not count.
    EXPECT_EQ(testsupport::read_file(data / "backup.json").find("s1\""), std::string::npos);  // the key is not there
    // With nothing uploaded yet, peek answers null while restore fails: an empty bucket is a
    // normal state to look at but not to restore from.
    EXPECT_EQ(text(call("backup_peek", object({{"id", id}}))), "null");
    EXPECT_EQ(text(call("backup_restore", object({{"id", id}}))), "error: there is no backup in that bucket yet");

    auto backed = call("backup_now", object({{"settings", object({{"lang", "zh"}})}}));
    ASSERT_TRUE(backed) << backed.error();
    const json::Value& after = (*testsupport::member(*backed, "targets").get_array())[0];
    EXPECT_GT(*testsupport::member(after, "last_ok").get_u64(), 0u);
    EXPECT_TRUE(server_->object("shots", "zephlin/taste.json").has_value());
    EXPECT_EQ(server_->keys("shots", "zephlin/auto/").size(), 1u);

    auto peeked = call("backup_peek", object({{"id", id}}));
    ASSERT_TRUE(peeked) << peeked.error();
    EXPECT_EQ(text(*peeked->find("device")).empty(), false);
    EXPECT_EQ(*peeked->find("app_version"), json::Value("1.2.0"));
    // The backup carries the same time that the target keeps as last_ok, so the two can be
    // compared exactly.
    EXPECT_EQ(*peeked->find("exported_at"), *after.find("last_ok"));

    auto restored = call("backup_restore", object({{"id", id}}));
    ASSERT_TRUE(restored) << restored.error();
    // Restore answers an array: the taste first, then the settings exactly as backup_now was given
    // them.
    EXPECT_EQ(text((*restored->get_array())[1]), R"({"lang":"zh"})");
    EXPECT_EQ(text((*restored->get_array())[0]).substr(0, 10), R"({"styles":)");
    EXPECT_EQ(text(call("backup_peek", object({{"id", "t0"}}))), "error: unknown backup target");

    // Saving again without a secret reuses the stored one and keeps last_ok and the place.
    auto again = call("backup_save_target", target(json::Value(id), "shots", json::Value(""), "  Studio  "));
    ASSERT_TRUE(again) << again.error();
    const json::Value& kept = (*testsupport::member(*again, "targets").get_array())[0];
    EXPECT_EQ(*kept.find("name"), json::Value("Studio"));
    EXPECT_EQ(*kept.find("last_ok"), *after.find("last_ok"));

    auto removed = call("backup_remove_target", object({{"id", id}}));
    EXPECT_EQ(text(removed), R"({"configured":false,"enabled":false,"keep":30,"targets":[]})");
}

TEST_F(Backup, RefusalsStoreNothing) {
    struct Case {
        json::Value args;
        std::string error;
    } cases[] = {
        {target(json::Value(), "shots", json::Value("s1"), "x", "R2"), "unknown backup kind R2"},
        {target(json::Value(), " ", json::Value("s1")), "the endpoint, the bucket and the Access Key ID are all needed"},
        {target(json::Value("t9"), "shots", json::Value()), "the Secret Access Key is needed"},
        {target(json::Value(), "nosuch", json::Value("s1")), "no such bucket in that account"},
    };
    // The unknown id t9 has no stored secret to fall back on, so a null secret is refused there.
    for (const Case& c : cases) EXPECT_EQ(text(call("backup_save_target", c.args)), "error: " + c.error);
    auto wrong = call("backup_save_target", target(json::Value(), "shots", json::Value("not the key")));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("R2 refused the credentials (403 ")) << wrong.error();

    // An endpoint that would carry the taste in the clear over the network.
    auto plain = target(json::Value(), "shots", json::Value("s1"));
    plain.get_object()->set("account", "http://192.0.2.1:9000");
    EXPECT_EQ(text(call("backup_save_target", plain)), "error: " + std::string(r2::kInsecureEndpoint));
    // Checked after all the refusals, including those that came from the server, so a target must
    // be proven before either file is written.
    EXPECT_FALSE(fs::exists(data / "backup.json"));
    EXPECT_FALSE(fs::exists(data / "secrets.json"));
}

TEST_F(Backup, OptionsAreClampedAndBadNumbersAreArgumentErrors) {
    // A null leaves that option as stored, so the calls build on each other: enabled stays true
    // through the second, and keep stays 1000 through the third.
    auto status = [&](json::Value enabled, json::Value keep) {
        return call("backup_set_options", object({{"enabled", std::move(enabled)}, {"keep", std::move(keep)}}));
    };
    // Keep is held to 1 through 1000: 0 becomes 1, and 5000 becomes 1000.
    EXPECT_EQ(text(status(json::Value(true), json::Value(0))),
              R"({"configured":false,"enabled":true,"keep":1,"targets":[]})");
    EXPECT_EQ(text(status(json::Value(), json::Value(5000))),
              R"({"configured":false,"enabled":true,"keep":1000,"targets":[]})");
    EXPECT_EQ(text(status(json::Value(false), json::Value())),
              R"({"configured":false,"enabled":false,"keep":1000,"targets":[]})");
    // A negative, fractional or text value is refused while the arguments are read, not clamped,
    // so the status below still shows 1000.
    for (json::Value bad : {json::Value(-1), json::Value(2.5), json::Value("3")}) {
        auto r = status(json::Value(), bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid args `keep` for command `backup_set_options`: ")) << r.error();
    }
    EXPECT_EQ(text(call("backup_status")), R"({"configured":false,"enabled":false,"keep":1000,"targets":[]})");
    EXPECT_EQ(text(call("backup_now", object({}))),
              "error: invalid args `settings` for command `backup_now`: command backup_now missing required key settings");
}

}  // namespace
