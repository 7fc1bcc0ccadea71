// Saving targets, backup runs, peek and restore against a loopback S3 server that
// checks every signature with botocore's signer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/seams.h"
#include "cloud/r2.h"
#include "cloud/secrets.h"
#include "engine/engine.h"
#include "s3server.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::S3Options;
using testsupport::S3Server;
using testsupport::TempDir;

constexpr int64_t kDay = 1765843200;  // 2025-12-16 00:00:00 UTC

// The taste module's own export and import, with a count of exports, an optional
// failure and something to do while a run is under way.
struct CountingTaste : r2::TasteFiles {
    int runs = 0;
    std::optional<std::string> export_error;
    std::function<void()> during_export;

    // An export error returns before the hook and the count, so runs counts just the exports that
    // got as far as the real one. The qualified call at the end reaches the base class and not
    // this override again.
    Result<std::pair<std::string, prefs::TasteCounts>> export_taste(engine::Engine& engine,
                                                                    const json::Value& ui) override {
        if (export_error) return fail(*export_error);
        if (during_export) during_export();
        ++runs;
        return r2::TasteFiles::export_taste(engine, ui);
    }
};

// The server is shared by the suite, while each test gets its own data folder and engine. SetUp
// empties both buckets and notes where the server's log stands, so objects and request counts of
// earlier tests do not show.
class R2Backup : public ::testing::Test {
protected:
    // Two key pairs and two buckets, so that a test can make one target fail while the other
    // works.
    static void SetUpTestSuite() { server_ = new S3Server(S3Options{{{"AK1", "s1"}, {"AK2", "s2"}}, {"b1", "b2"}}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running against a server that has no
        // port.
        ASSERT_NE(server_->port(), 0);
        for (const std::string b : {"b1", "b2"}) {
            fs::remove_all(server_->bucket_dir(b));
            fs::create_directories(server_->bucket_dir(b));
        }
        log_start_ = server_->log().size();
        engine_ = std::make_shared<engine::Engine>(engine::Folders{dir_.path(), {}, {}, {}}, "9.9.9",
                                                   [](std::string_view, const json::Value&) {});
        engine::set_device_name(*engine_, "studio");
        auto fake = std::make_unique<CountingTaste>();
        // The pointer is taken before ownership moves into the registration. It lets tests set
        // errors and read the count, and must not be used after TearDown has reset the
        // registration.
        taste_ = fake.get();
        registration_ = std::make_unique<engine::ScopedRegistration<r2::TasteFiles>>(r2::TASTE_FILES, std::move(fake));
    }
    void TearDown() override { registration_.reset(); }

    // Counts from the position noted in SetUp, because the shared log goes on growing from test to
    // test.
    size_t requests() const { return server_->log().size() - log_start_; }
    const fs::path& data() const { return dir_.path(); }

    // Saves a target through save_target with the bucket's own key.
    std::string add(std::string_view bucket, std::string_view access, std::string_view secret,
                    std::optional<std::string_view> id = std::nullopt, std::string_view name = "") {
        auto st = r2::save_target(*engine_, id, name, "r2", server_->endpoint(), bucket, access, secret);
        EXPECT_TRUE(st) << st.error();
        // Gives the id of the last target in the list, which is the saved one when the save
        // appended it. A save that updates an earlier target in place would get another's id, so
        // those tests call save_target themselves.
        return st ? st->targets.back().id : std::string();
    }

    // Loads the settings from disk, so it shows what was stored and not what a call returned. An
    // unknown id gives an empty Target, which fails the comparison without a null pointer being
    // read.
    r2::Target saved(std::string_view id) const {
        auto s = r2::load_settings(data());
        const r2::Target* t = r2::find_target(s.targets, id);
        return t ? *t : r2::Target{};
    }

    static S3Server* server_;
    TempDir dir_;
    std::shared_ptr<engine::Engine> engine_;
    CountingTaste* taste_ = nullptr;
    std::unique_ptr<engine::ScopedRegistration<r2::TasteFiles>> registration_;
    size_t log_start_ = 0;
};
// A static member that is not inline needs this definition outside the class.
S3Server* R2Backup::server_ = nullptr;

TEST_F(R2Backup, SaveTargetTestsTheBucketAndStoresTheKey) {
    // With the clock held still the generated id can be foretold: the seconds times 1000 after a
    // "t", here t1765843200000.
    seams::ScopedClock clock(kDay);
    // Blanks around the fields must be trimmed before they are used and stored. A name of blanks
    // counts as none and is replaced by one made from the bucket.
    auto st =
        r2::save_target(*engine_, std::nullopt, "  ", "r2", " " + server_->endpoint() + "/ ", " b1 ", " AK1 ", " s1 ");
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(st->targets.size(), 1u);
    const auto& t = st->targets[0];
    EXPECT_EQ(t.id, "t" + std::to_string(kDay * 1000));
    EXPECT_EQ(t.name, "Cloudflare R2 · b1");
    // Only the blanks go; the slash at the end of the endpoint is stored as it was typed.
    EXPECT_EQ(t.account, server_->endpoint() + "/");
    EXPECT_EQ(t.bucket, "b1");
    EXPECT_EQ(t.access_key, "AK1");
    EXPECT_TRUE(t.has_secret);
    EXPECT_TRUE(st->configured);
    // The secret is kept under the target's id in its own store, and backup.json must not contain
    // it.
    EXPECT_EQ(secrets::get(data(), "backup:" + t.id), "s1");
    EXPECT_EQ(requests(), 1u);  // the connection test: a bucket without a backup passes
    EXPECT_EQ(read_file(data() / "backup.json").find("s1\""), std::string::npos);

    // A bucket that holds a backup passes too.
    server_->put_object("b2", "zephlin/taste.json", "{}");
    EXPECT_FALSE(add("b2", "AK2", "s2").empty());
}

TEST_F(R2Backup, SaveTargetRefusalsLeaveEverythingUnchanged) {
    struct Case {
        std::string kind, account, bucket, access, secret, error;
    };
    const std::string ep = server_->endpoint();
    // In order of the checks: the kind, which is case-sensitive, then the three needed fields,
    // then the secret, where blanks alone count as missing. The last two rows pass all of these
    // and are refused by the server.
    const Case cases[] = {
        {"R2", ep, "b1", "AK1", "s1", "unknown backup kind R2"},
        {"r2", ep, "  ", "AK1", "s1", "the endpoint, the bucket and the Access Key ID are all needed"},
        {"r2", " ", "b1", "AK1", "s1", "the endpoint, the bucket and the Access Key ID are all needed"},
        {"r2", ep, "b1", "", "s1", "the endpoint, the bucket and the Access Key ID are all needed"},
        {"r2", ep, "b1", "AK1", "   ", "the Secret Access Key is needed"},
        {"r2", ep, "b1", "AK1", "wrong", "R2 refused the credentials (403 SignatureDoesNotMatch)"},
        {"r2", ep, "nope", "AK1", "s1", "no such bucket in that account"},
    };
    for (const Case& c : cases) {
        auto st = r2::save_target(*engine_, "t7", "N", c.kind, c.account, c.bucket, c.access, c.secret);
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error(), c.error);
    }
    EXPECT_EQ(requests(), 2u);  // only the last two reached the bucket
    // The folder was empty, so neither file may even have been created. A secret stored before the
    // connection test would show up here.
    EXPECT_FALSE(fs::exists(data() / "backup.json"));
    EXPECT_FALSE(fs::exists(data() / "secrets.json"));
}

TEST_F(R2Backup, SavingAgainKeepsPlaceAndLastOkAndUsesTheStoredKey) {
    const std::string first = add("b1", "AK1", "s1", "ta", "One");
    add("b2", "AK2", "s2", "tb", "Two");
    auto s = r2::load_settings(data());
    // A past is written straight into the settings, since save_target offers no way to set these
    // two fields.
    s.targets[0].last_ok = 42;
    s.targets[0].last_error = "old failure";
    ASSERT_TRUE(r2::save_settings(data(), s));

    // No secret is passed, so the stored one must be used. That is allowed because the endpoint
    // and the Access Key ID are the same as before.
    auto st = r2::save_target(*engine_, first, "One again", "r2", server_->endpoint(), "b1", "AK1", std::nullopt);
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(st->targets.size(), 2u);
    // The target stays first in the list. Its last success is kept, while the old error is
    // cleared, as the connection has just been tested anew.
    EXPECT_EQ(st->targets[0].id, "ta");
    EXPECT_EQ(st->targets[0].name, "One again");
    EXPECT_EQ(st->targets[0].last_ok, 42u);
    EXPECT_EQ(st->targets[0].last_error, std::nullopt);
    EXPECT_EQ(secrets::get(data(), "backup:ta"), "s1");

    // An id that is not in the list is appended; without a key of its own it is refused.
    auto missing = r2::save_target(*engine_, "tz", "", "r2", server_->endpoint(), "b1", "AK1", "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the Secret Access Key is needed");
    // The same id with a key is accepted and goes to the end of the list, behind ta and tb.
    add("b1", "AK1", "s1", "tz");
    EXPECT_EQ(r2::load_settings(data()).targets.back().id, "tz");
}

// The stored key belongs to one endpoint and Access Key ID: a target edited to another
// of either asks for the key again and sends nothing anywhere.
TEST_F(R2Backup, AChangedEndpointOrAccessKeyNeedsTheKeyAgain) {
    add("b1", "AK1", "s1", "ta", "One");
    const size_t before = requests();
    // A request sent here would not appear in the server's log, so for this case the count below
    // proves nothing. It is the message about the key that shows the check came before any
    // connection.
    const std::string elsewhere = "http://127.0.0.1:9";
    for (const auto& [account, access] : {std::pair{elsewhere, std::string("AK1")},
                                          std::pair{server_->endpoint(), std::string("AK9")}}) {
        auto st = r2::save_target(*engine_, "ta", "One", "r2", account, "b1", access, std::nullopt);
        ASSERT_FALSE(st) << account << " " << access;
        EXPECT_EQ(st.error(), "the Secret Access Key is needed");
    }
    EXPECT_EQ(requests(), before);
    // The refused edit must leave the stored target and its key as they were, so the next run
    // still goes to the old endpoint.
    EXPECT_EQ(saved("ta").account, server_->endpoint());
    EXPECT_EQ(saved("ta").access_key, "AK1");
    EXPECT_EQ(secrets::get(data(), "backup:ta"), "s1");
}

// One target works and one has a bad key. The run as a whole succeeds, and each target gets its
// own record: a new time for the first, an error for the second.
TEST_F(R2Backup, RunUploadsToEveryTargetAndRecordsEachOutcome) {
    add("b1", "AK1", "s1", "ta", "First");
    add("b2", "AK2", "s2", "tb", "Second");
    auto s = r2::load_settings(data());
    s.targets[1].last_ok = 11;
    ASSERT_TRUE(r2::save_settings(data(), s));
    // Set directly in the store, because save_target would test this key and refuse it.
    ASSERT_TRUE(secrets::set(data(), "backup:tb", "not-the-key"));

    // An hour into the day, so the time in the note is 1765846800 while the daily copy is still
    // named 2025-12-16.
    seams::ScopedClock clock(kDay + 3600);
    auto st = r2::backup_now(*engine_, json::Object{{"lang", "zh"}});
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(taste_->runs, 1);  // one export for all targets
    EXPECT_EQ(st->targets[0].last_ok, static_cast<uint64_t>(kDay + 3600));
    EXPECT_EQ(st->targets[0].last_error, std::nullopt);
    // A failure records its error but must not touch the time of the last success.
    EXPECT_EQ(st->targets[1].last_ok, 11u);
    EXPECT_EQ(st->targets[1].last_error, "R2 refused the credentials (403 SignatureDoesNotMatch)");

    // Calls the export itself and not the registered object, so runs stays at 1. The same engine
    // and settings must give the same text as the upload.
    auto expected = prefs::export_taste(*engine_, json::Object{{"lang", "zh"}});
    ASSERT_TRUE(expected) << expected.error();
    const std::string& taste = expected->first;
    EXPECT_NE(taste.find("\"lang\": \"zh\""), std::string::npos) << taste;
    EXPECT_EQ(server_->object("b1", "zephlin/taste.json"), taste);
    EXPECT_EQ(server_->object("b1", "zephlin/auto/2025-12-16.json"), taste);
    // Compared as a whole string, which also fixes the order of the fields. The counts come from
    // the expected export and not from literals.
    EXPECT_EQ(server_->object("b1", "zephlin/taste.meta.json"),
              R"({"device":"studio","platform":"linux","exported_at":)" + std::to_string(kDay + 3600) +
                  R"(,"app_version":"9.9.9","styles":)" + std::to_string(expected->second.styles) + R"(,"examples":)" +
                  std::to_string(expected->second.examples) + "}");
    EXPECT_TRUE(server_->keys("b2").empty());
    EXPECT_EQ(saved("tb").last_error, "R2 refused the credentials (403 SignatureDoesNotMatch)");
}

TEST_F(R2Backup, RunFailsWhenEveryTargetFails) {
    add("b1", "AK1", "s1", "ta", "First");
    add("b2", "AK2", "s2", "tb", "Second");
    // Two ways to fail: ta has a key the server refuses, tb has none at all and must be caught
    // before anything is sent.
    ASSERT_TRUE(secrets::set(data(), "backup:ta", "bad"));
    secrets::remove(data(), "backup:tb");
    const size_t before = requests();
    auto st = r2::backup_now(*engine_, json::Value());
    ASSERT_FALSE(st);
    // With no success to report, the errors are joined in list order, each behind its target's
    // name. The stored last_error below has no such prefix.
    EXPECT_EQ(st.error(),
              "First: R2 refused the credentials (403 SignatureDoesNotMatch); Second: the Secret Access Key of "
              "\"Second\" is missing: enter it again in Settings");
    // It also shows that ta stopped at its first refused request and did not go on to the other
    // objects.
    EXPECT_EQ(requests(), before + 1);  // nothing was sent for the target without a key
    EXPECT_EQ(saved("ta").last_error, "R2 refused the credentials (403 SignatureDoesNotMatch)");
    EXPECT_EQ(saved("tb").last_error, "the Secret Access Key of \"Second\" is missing: enter it again in Settings");
}

TEST_F(R2Backup, IncompleteTargetsTakeNoPart) {
    r2::Target half;
    // Everything but the bucket is filled in. It goes through save_settings because save_target
    // does not accept a target like this.
    half.id = "th";
    half.name = "Half";
    half.account = server_->endpoint();
    half.access_key = "AK1";
    ASSERT_TRUE(r2::save_settings(data(), {false, 0, {half}}));
    auto none = r2::backup_now(*engine_, json::Value());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "cloud backup is not set up");
    // The refusal has to come before the export, which would be work for nothing.
    EXPECT_EQ(taste_->runs, 0);

    add("b1", "AK1", "s1", "ta");
    ASSERT_TRUE(r2::backup_now(*engine_, json::Value()));
    // The whole target is compared: being passed over is not a failure, so no error may be
    // recorded on it.
    EXPECT_EQ(saved("th"), half);
}

// The export comes before the targets are visited, so its error is returned as it is, with no
// target name in front, and no request is made.
TEST_F(R2Backup, ExportFailureIsTheResult) {
    add("b1", "AK1", "s1", "ta");
    taste_->export_error = "the analysis cache cannot be read";
    const size_t before = requests();
    auto st = r2::backup_now(*engine_, json::Value());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "the analysis cache cannot be read");
    EXPECT_EQ(requests(), before);
}

TEST_F(R2Backup, OneDailyCopyPerDayAndPruningAfterTheUpload) {
    add("b1", "AK1", "s1", "ta");
    // Two copies of earlier days are placed in the bucket, so the one of the run makes three.
    for (const char* old : {"zephlin/auto/2025-12-01.json", "zephlin/auto/2025-12-02.json"}) {
        server_->put_object("b1", old, "old");
    }
    seams::ScopedClock clock(kDay + 60);
    // Different settings in the two runs make their files differ, so the test can tell which one
    // the daily copy holds.
    ASSERT_TRUE(r2::backup_now(*engine_, json::Object{{"run", 1}}));
    ASSERT_TRUE(r2::backup_now(*engine_, json::Object{{"run", 2}}));
    // Both runs fall on one day and share one name: two old copies and one for today, not two.
    EXPECT_EQ(server_->keys("b1", "zephlin/auto/").size(), 3u);
    auto second = prefs::export_taste(*engine_, json::Object{{"run", 2}});
    ASSERT_TRUE(second);
    EXPECT_EQ(server_->object("b1", "zephlin/auto/2025-12-16.json"), second->first);

    // Sets the number to keep and leaves the other option alone, as nullopt stands for no change.
    // With 1 kept, the next run must delete both older copies and spare today's.
    ASSERT_TRUE(r2::set_options(data(), std::nullopt, 1));
    ASSERT_TRUE(r2::backup_now(*engine_, json::Value()));
    EXPECT_EQ(server_->keys("b1", "zephlin/auto/"), std::vector<std::string>{"zephlin/auto/2025-12-16.json"});
}

TEST_F(R2Backup, ChangesMadeDuringARunAreKept) {
    add("b1", "AK1", "s1", "ta");
    add("b2", "AK2", "s2", "tb");
    // Runs inside backup_now, in the middle of a run, and changes the settings file that the run
    // will write its outcomes to at the end.
    taste_->during_export = [&] {
        ASSERT_TRUE(r2::set_options(data(), true, 9));
        ASSERT_TRUE(r2::remove_target(data(), "tb"));
    };
    auto st = r2::backup_now(*engine_, json::Value());
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(st->enabled);
    EXPECT_EQ(st->keep, 9u);
    // The outcomes have to be merged into the settings as they now are. Writing back the list read
    // at the start would bring tb back and undo the two options.
    ASSERT_EQ(st->targets.size(), 1u);
    EXPECT_EQ(st->targets[0].id, "ta");
    EXPECT_GT(st->targets[0].last_ok, 0u);
}

TEST_F(R2Backup, PeekReadsTheLatestNote) {
    add("b1", "AK1", "s1", "ta");
    auto empty = r2::peek(*engine_, "ta");
    ASSERT_TRUE(empty) << empty.error();
    // Two layers: the call succeeded, and the value inside is empty. No backup at all is an answer
    // and not an error.
    EXPECT_FALSE(*empty);
    server_->put_object("b1", "zephlin/taste.json", "{}");
    auto no_note = r2::peek(*engine_, "ta");
    ASSERT_TRUE(no_note) << no_note.error();
    // A taste file without its note gives the same empty answer, so peek depends on the note
    // alone.
    EXPECT_FALSE(*no_note);

    // This note is valid JSON but lacks a field. It must be an error that names the field, not an
    // empty answer.
    server_->put_object("b1", "zephlin/taste.meta.json", R"({"device":"d","platform":"mac","exported_at":5})");
    auto bad = r2::peek(*engine_, "ta");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("the backup's note cannot be read: ")) << bad.error();
    EXPECT_NE(bad.error().find("app_version"), std::string::npos) << bad.error();

    // A real backup replaces the broken note, after which the same call reads it.
    ASSERT_TRUE(r2::backup_now(*engine_, json::Value()));
    auto meta = r2::peek(*engine_, "ta");
    ASSERT_TRUE(meta) << meta.error();
    ASSERT_TRUE(*meta);
    EXPECT_EQ((*meta)->device, "studio");
    EXPECT_EQ((*meta)->platform, "linux");
    EXPECT_EQ((*meta)->app_version, "9.9.9");

    EXPECT_EQ(r2::peek(*engine_, "tx").error(), "unknown backup target");
    secrets::remove(data(), "backup:ta");
    EXPECT_EQ(r2::peek(*engine_, "ta").error(),
              "the Secret Access Key of \"Cloudflare R2 · b1\" is missing: enter it again in Settings");
}

TEST_F(R2Backup, RestoreMergesTheLatestTasteFile) {
    add("b1", "AK1", "s1", "ta");
    // Unlike peek, restore has nothing to return without a file, so a missing backup is an error
    // here.
    EXPECT_EQ(r2::restore(*engine_, "ta").error(), "there is no backup in that bucket yet");
    EXPECT_EQ(r2::restore(*engine_, "nope").error(), "unknown backup target");

    server_->put_object("b1", "zephlin/taste.json", "{not json");
    auto unreadable = r2::restore(*engine_, "ta");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("the backup cannot be read: ")) << unreadable.error();
    // The position from the JSON parser must be passed on in the message.
    EXPECT_NE(unreadable.error().find("line 1 column"), std::string::npos) << unreadable.error();

    ASSERT_TRUE(r2::backup_now(*engine_, json::Object{{"theme", "dark"}}));
    auto restored = r2::restore(*engine_, "ta");
    ASSERT_TRUE(restored) << restored.error();
    // The settings given to the backup come back as the second part of the result; the first holds
    // the counts of the merge.
    EXPECT_EQ(json::to_string(restored->second), R"({"theme":"dark"})");
    EXPECT_EQ(restored->first.skipped, 0u);

    // A file that reads but is of another format fails in the merge, unwrapped.
    std::string other = *server_->object("b1", "zephlin/taste.json");
    // The 15 characters of the format's name are swapped for another, which leaves valid JSON. The
    // file therefore gets past the reading step and is refused by the merge, whose message names
    // the format.
    other.replace(other.find("zephlin-taste/1"), 15, "other-taste/2");
    server_->put_object("b1", "zephlin/taste.json", other);
    auto wrong = r2::restore(*engine_, "ta");
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(wrong.error().starts_with("the backup cannot be read")) << wrong.error();
    EXPECT_NE(wrong.error().find("other-taste/2"), std::string::npos) << wrong.error();

    // A bucket that has gone away.
    auto s = r2::load_settings(data());
    // Changed through the settings, because save_target tests the bucket and would refuse one that
    // is not there.
    s.targets[0].bucket = "gone";
    ASSERT_TRUE(r2::save_settings(data(), s));
    EXPECT_EQ(r2::restore(*engine_, "ta").error(), "no such bucket in that account");
}

TEST_F(R2Backup, RestoreOnAnotherComputerBringsTheReferencesOver) {
    add("b1", "AK1", "s1", "ta");
    engine_->styles.with([](prefs::Styles& styles) {
        // These values are exact in binary, so they can be compared for equality after going
        // through the file as text.
        styles.pick_mut(std::nullopt).prefs.refs.push_back(prefs::Reference{"img_0042", {0.25f, -0.5f, 1.0f}});
    });
    ASSERT_TRUE(r2::backup_now(*engine_, json::Object{{"lang", "en"}}));

    // A second data folder stands for the other computer. It is declared before its engine, so it
    // is still there when the engine is destroyed.
    TempDir other;
    auto second = std::make_shared<engine::Engine>(engine::Folders{other.path(), {}, {}, {}}, "9.9.9",
                                                   [](std::string_view, const json::Value&) {});
    // The new folder has no stored key, so the secret has to be given again, although the target
    // points to the same bucket.
    auto st = r2::save_target(*second, "tc", "Same bucket", "r2", server_->endpoint(), "b1", "AK1", "s1");
    ASSERT_TRUE(st) << st.error();
    auto restored = r2::restore(*second, "tc");
    ASSERT_TRUE(restored) << restored.error();
    // Counts the references the merge added; the check below then reads them from the second
    // engine itself.
    EXPECT_EQ(restored->first.refs, 1u);
    EXPECT_EQ(json::to_string(restored->second), R"({"lang":"en"})");
    second->styles.with([](const prefs::Styles& styles) {
        const auto& refs = styles.pick(std::nullopt).prefs.refs;
        // ASSERT leaves only the lambda, which is enough to keep refs[0] from being read when the
        // list is empty.
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_EQ(refs[0].stem, "img_0042");
        EXPECT_EQ(refs[0].emb, (std::vector<float>{0.25f, -0.5f, 1.0f}));
    });
}

}  // namespace
