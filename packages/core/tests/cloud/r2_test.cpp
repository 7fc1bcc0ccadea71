// The backup settings in "backup.json" and the status built from them.
#include "cloud/r2.h"

#include <gtest/gtest.h>

#include "base/seams.h"
#include "cloud/secrets.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// A target without account, bucket or key.
r2::Target incomplete(std::string id, std::string name) {
    r2::Target t;
    t.id = std::move(id);
    t.name = std::move(name);
    return t;
}

r2::Target target(std::string id, std::string name = "Cloud") {
    r2::Target t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.account = "acc";
    t.bucket = "bkt";
    t.access_key = "AK";
    return t;
}

TEST(R2Settings, MissingFileGivesTheDefaultsAndAnEmptyObjectKeeps30) {
    TempDir dir;
    EXPECT_EQ(r2::load_settings(dir.path()), r2::BackupSettings{});
    EXPECT_EQ(json::to_text(r2::status(dir.path())), R"({"configured":false,"enabled":false,"keep":30,"targets":[]})");
    write_file(dir / "backup.json", " {} ");
    EXPECT_EQ(r2::load_settings(dir.path()).keep, 30u);
}

TEST(R2Settings, MalformedFilesReadAsTheDefaultsAndStayUntilTheNextSave) {
    const char* cases[] = {
        R"({"keep": -1})",
        R"({"keep": 2.5})",
        R"({"targets": [{"name": "x"}]})",
        R"({"targets": [{"id": "t1"}]})",
        R"({"targets": [], "targets": []})",
        R"({"other": 1, "other": 2})",
        R"({"targets": [{"id": "t1", "name": "n", "last_ok": null}]})",
        R"({"enabled": "yes"})",
        R"({} {})",
        R"([])",
        "",
    };
    for (const char* text : cases) {
        TempDir dir;
        write_file(dir / "backup.json", text);
        EXPECT_EQ(r2::load_settings(dir.path()), r2::BackupSettings{}) << text;
        EXPECT_EQ(read_file(dir / "backup.json"), text);
    }
    TempDir dir;
    write_file(dir / "backup.json", R"({"keep": -1})");
    ASSERT_TRUE(r2::set_options(dir.path(), true, std::nullopt));
    EXPECT_EQ(read_file(dir / "backup.json"), "{\n  \"enabled\": true,\n  \"keep\": 0,\n  \"targets\": []\n}");
}

TEST(R2Settings, TargetMembersTakeTheirDefaultsAndUnknownOnesAreIgnored) {
    TempDir dir;
    write_file(dir / "backup.json",
               R"({"x": {"y": [1]}, "targets": [{"id": "t5", "name": "N", "last_error": null, "extra": true}]})");
    auto s = r2::load_settings(dir.path());
    ASSERT_EQ(s.targets.size(), 1u);
    EXPECT_EQ(s.targets[0].kind, "r2");
    EXPECT_EQ(s.targets[0].last_ok, 0u);
    EXPECT_EQ(s.targets[0].last_error, std::nullopt);
    EXPECT_EQ(s.keep, 30u);
    EXPECT_FALSE(s.targets[0].complete());
}

TEST(R2Settings, OlderSingleTargetLayoutIsTakenOverAndRewritten) {
    TempDir dir;
    write_file(dir / "backup.json",
               R"({"enabled": true, "keep": 7, "account": "abc", "bucket": "b", "access_key": "k"})");
    auto s = r2::load_settings(dir.path());
    ASSERT_EQ(s.targets.size(), 1u);
    r2::Target want;
    want.id = "t1";
    want.name = "Cloudflare R2";
    want.account = "abc";
    want.bucket = "b";
    want.access_key = "k";
    EXPECT_EQ(s.targets[0], want);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.keep, 7u);
    EXPECT_EQ(read_file(dir / "backup.json"),
              "{\n  \"enabled\": true,\n  \"keep\": 7,\n  \"targets\": [\n    {\n      \"id\": \"t1\",\n"
              "      \"name\": \"Cloudflare R2\",\n      \"kind\": \"r2\",\n      \"account\": \"abc\",\n"
              "      \"bucket\": \"b\",\n      \"access_key\": \"k\",\n      \"last_ok\": 0,\n"
              "      \"last_error\": null\n    }\n  ]\n}");

    // Without an account nothing is migrated, and the file stays as it was.
    const std::string older = R"({"account": "", "bucket": "b", "access_key": "k"})";
    write_file(dir / "backup.json", older);
    EXPECT_TRUE(r2::load_settings(dir.path()).targets.empty());
    EXPECT_EQ(read_file(dir / "backup.json"), older);
}

TEST(R2Settings, FailedMigrationWriteIsTriedAgainByTheNextRead) {
    TempDir dir;
    const std::string older = R"({"account": "abc"})";
    write_file(dir / "backup.json", older);
    {
        seams::ScopedFault fault(seams::FsOp::rename, EIO, "backup.json");
        EXPECT_EQ(r2::load_settings(dir.path()).targets.size(), 1u);
    }
    EXPECT_EQ(read_file(dir / "backup.json"), older);
    EXPECT_EQ(r2::load_settings(dir.path()).targets.size(), 1u);
    EXPECT_NE(read_file(dir / "backup.json"), older);
}

TEST(R2Settings, SetOptionsHoldsKeepTo1Through1000) {
    TempDir dir;
    for (auto [given, stored] : {std::pair<uint64_t, uint64_t>{0, 1}, {5000, 1000}, {1000, 1000}, {12, 12}}) {
        auto st = r2::set_options(dir.path(), std::nullopt, given);
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(st->keep, stored);
        EXPECT_EQ(r2::load_settings(dir.path()).keep, stored);
    }
    // Nothing given: the file is written again unchanged.
    r2::BackupSettings s{true, 9, {target("t2")}};
    ASSERT_TRUE(r2::save_settings(dir.path(), s));
    const std::string before = read_file(dir / "backup.json");
    auto st = r2::set_options(dir.path(), std::nullopt, std::nullopt);
    ASSERT_TRUE(st);
    EXPECT_EQ(read_file(dir / "backup.json"), before);
    EXPECT_TRUE(st->enabled);
}

TEST(R2Settings, StatusShowsWhetherEachKeyIsStored) {
    TempDir dir;
    r2::BackupSettings s{false, 0, {target("t1", "One"), target("t2", "Two"), incomplete("t3", "Three")}};
    s.targets[1].last_error = "R2 answered 500 ";
    s.targets[1].last_ok = 17;
    ASSERT_TRUE(r2::save_settings(dir.path(), s));
    ASSERT_TRUE(secrets::set(dir.path(), "backup:t2", "sk"));
    auto st = r2::status(dir.path());
    EXPECT_TRUE(st.configured);
    EXPECT_EQ(st.keep, 30u);
    EXPECT_EQ(json::to_text(st.targets[1]),
              R"({"id":"t2","name":"Two","kind":"r2","account":"acc","bucket":"bkt","access_key":"AK",)"
              R"("has_secret":true,"last_ok":17,"last_error":"R2 answered 500 "})");
    EXPECT_FALSE(st.targets[0].has_secret);
    EXPECT_FALSE(st.targets[2].has_secret);

    EXPECT_EQ(r2::secret_key(dir.path(), s.targets[1]), "sk");
    EXPECT_EQ(r2::secret_key(dir.path(), s.targets[0]).error(),
              "the Secret Access Key of \"One\" is missing: enter it again in Settings");
    EXPECT_EQ(r2::find_target(s.targets, "t2"), &s.targets[1]);
    EXPECT_EQ(r2::find_target(s.targets, "T2"), nullptr);

    // Only incomplete targets: not configured.
    ASSERT_TRUE(r2::save_settings(dir.path(), {false, 0, {incomplete("t3", "Three")}}));
    EXPECT_FALSE(r2::status(dir.path()).configured);
}

TEST(R2Settings, RemoveTargetDropsTheTargetAndItsKeyEvenWhenUnknown) {
    TempDir dir;
    ASSERT_TRUE(r2::save_settings(dir.path(), {false, 0, {target("t1"), target("t2"), target("t1")}}));
    ASSERT_TRUE(secrets::set(dir.path(), "backup:t1", "a"));
    ASSERT_TRUE(secrets::set(dir.path(), "backup:t9", "b"));
    auto st = r2::remove_target(dir.path(), "t9");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->targets.size(), 3u);
    EXPECT_EQ(secrets::get(dir.path(), "backup:t9"), std::nullopt);
    st = r2::remove_target(dir.path(), "t1");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->targets.size(), 1u);
    EXPECT_EQ(st->targets[0].id, "t2");
    EXPECT_EQ(secrets::get(dir.path(), "backup:t1"), std::nullopt);
}

TEST(R2Settings, SaveFailuresNameTheFile) {
    TempDir dir;
    {
        seams::ScopedFault fault(seams::FsOp::write, EIO, "backup.json.tmp");
        auto r = r2::set_options(dir.path(), true, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (dir / "backup.json.tmp").string() + ": Input/output error (os error 5)");
    }
    {
        seams::ScopedFault fault(seams::FsOp::rename, EIO, "backup.json");
        auto r = r2::remove_target(dir.path(), "t1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (dir / "backup.json").string() + ": Input/output error (os error 5)");
    }
    EXPECT_FALSE(fs::exists(dir / "backup.json"));
}

TEST(R2Settings, BackupMetaIsCompactAndNeedsEveryMember) {
    r2::BackupMeta meta{"studio", "linux", 1700000000, "1.2.3", 2, 40};
    EXPECT_EQ(json::to_text(meta),
              R"({"device":"studio","platform":"linux","exported_at":1700000000,"app_version":"1.2.3",)"
              R"("styles":2,"examples":40})");
    auto back = json::from_text<r2::BackupMeta>(json::to_text(meta));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, meta);
    auto missing =
        json::from_text<r2::BackupMeta>(R"({"device":"d","platform":"p","exported_at":1,"styles":1,"examples":1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("app_version"), std::string::npos) << missing.error();
}

}  // namespace

TEST(BucketClient, OnlyHttpsLeavesThisComputer) {
    struct Case {
        const char* account;
        bool allowed;
    } cases[] = {
        {"0123abcd", true},  // the account's R2 endpoint is https
        {"https://s3.example.com", true},
        {"HTTPS://s3.example.com/", true},
        {"http://127.0.0.1:9000", true},
        {"http://localhost:9000/", true},
        {"http://[::1]:9000", true},
        {"http://s3.example.com", false},
        {"http://127.0.0.1.example.com", false},
        {"http://localhost.example.com:80", false},
        {"ftp://127.0.0.1", false},
    };
    for (const Case& c : cases) {
        auto checked = r2::check_transport(r2::endpoint_of(c.account));
        EXPECT_EQ(checked.has_value(), c.allowed) << c.account;
    }
    // Refused before anything is sent.
    r2::Target target{.id = "t1", .name = "n", .kind = "r2", .account = "http://192.0.2.1", .bucket = "b",
                      .access_key = "k"};
    EXPECT_EQ(r2::request(target, "s", "GET", "", "", "").error(), r2::kInsecureEndpoint);
}
