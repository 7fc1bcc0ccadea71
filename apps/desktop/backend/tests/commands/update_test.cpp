/*
 * Drives the update commands from feed to swapped folder, against a release that each test signs
 * and serves itself. The fixture makes a key with minisign, packs a program folder with tar,
 * starts a loopback server and points state.updates at it. Tests then alter the feed, the served
 * bytes or the configuration, and call update_check before update_install, because an install uses
 * what the last check found. The server's handler reads those members when a request arrives, so a
 * change counts from the next command on. Tests without the fixture cover the feed override in the
 * environment, date normalising and version order.
 */
#include <cstdlib>
#include <mutex>

#include "base/base64.h"
#include "httpserver.h"
#include "settings_fixture.h"
#include "shell/update.h"

namespace {

using settingstest::object;
namespace fs = std::filesystem;

// Goes through the shell, so redirections and && work inside the command. What comes back is the
// raw status of system, of which the callers use only whether it is 0.
int run(const std::string& command) {
    return std::system(command.c_str());
}

// A release signed with a key the test makes, served with its feed on loopback, and an
// installed program folder for it to replace.
class Update : public settingstest::Commands {
protected:
    void SetUp() override {
        settingstest::Commands::SetUp();
        // Skipping inside SetUp returns at once and keeps the test body from running, so a machine
        // without either tool reports a skip instead of a failure.
        if (run("command -v minisign >/dev/null && command -v tar >/dev/null") != 0) GTEST_SKIP() << "no minisign";
        const fs::path keys = dir.path() / "keys";
        fs::create_directories(keys);
        // -W makes a secret key without a password; otherwise minisign would prompt and the test
        // would hang or fail.
        ASSERT_EQ(run("minisign -G -W -p " + (keys / "pub").string() + " -s " + (keys / "sec").string() +
                      " >/dev/null 2>&1"),
                  0);
        // The release: a program folder of the new version.
        const fs::path content = dir.path() / "release";
        fs::create_directories(content / "bin");
        fs::create_directories(content / "lib" / "zephlin");
        testsupport::write_file(content / "bin" / "zephlin", "new program");
        testsupport::write_file(content / "lib" / "zephlin" / "marker", "2.0.0");
        release_file = dir.path() / "release.tar.gz";
        // -C with "." packs the folder's contents, so bin and lib sit at the top of the archive
        // with no enclosing release folder.
        ASSERT_EQ(run("tar -czf " + release_file.string() + " -C " + content.string() + " ."), 0);
        // The signature lands next to the archive under the same name plus .minisig, which is the
        // file read below.
        ASSERT_EQ(run("minisign -S -s " + (keys / "sec").string() + " -m " + release_file.string() +
                      " -t 'zephlin 2.0.0' >/dev/null 2>&1"),
                  0);
        // The server sends this copy from memory, so a test can change the served bytes while the
        // signed file on disk stays as it was.
        release = testsupport::read_file(release_file);
        signature = testsupport::read_file(release_file.string() + ".minisig");
        pubkey = testsupport::read_file(keys / "pub");

        // The installed copy being updated.
        root = dir.path() / "opt" / "zephlin";
        // The parent folder opt holds nothing but this copy. Tests count its entries to find
        // staging or backup folders that an update left behind.
        fs::create_directories(root / "bin");
        fs::create_directories(root / "lib" / "zephlin");
        testsupport::write_file(root / "bin" / "zephlin", "old program");

        // Only the list of targets is under the lock. feed, release and length are read without
        // it, so tests change them between commands and not while one is running.
        server = std::make_unique<testsupport::HttpServer>([this](const testsupport::HttpRequest& req) {
            {
                std::lock_guard lock(asked_lock);
                asked.push_back(req.target);
            }
            testsupport::HttpReply r;
            if (req.target == "/latest.json") {
                r.body = feed;
            } else if (req.target == "/release.tar.gz") {
                r.body = release;
                r.no_length = !length;
            } else {
                r.status = 404;
                r.body = "not here";
            }
            return r;
        });
        auto u = std::make_shared<update::Updates>();
        u->config.endpoints = {server->url("/latest.json")};
        u->config.pubkey = pubkey;
        u->config.platform = "linux-x86_64";
        u->config.install_root = root;
        state.updates = u;
        // Has to come last: the feed text embeds the server's address and the signature read
        // above.
        set_feed("2.0.0", "/release.tar.gz", signature);
    }

    // Builds the feed for one platform. Only the notes are escaped as JSON; version, path and date
    // are pasted in as they are and must not contain quotes or backslashes. The signature travels
    // as base64 of the whole signature file, not of a single line of it.
    void set_feed(const std::string& version, const std::string& path, const std::string& sig,
                  const std::string& notes = "  Faster scans.  ", const std::string& date = "2025-03-03T14:25:01Z") {
        std::vector<uint8_t> bytes(sig.begin(), sig.end());
        feed = R"({"version":")" + version + R"(","notes":)" + json::to_string(json::Value(notes)) +
               R"(,"pub_date":")" + date + R"(","platforms":{"linux-x86_64":{"url":")" + server->url(path) +
               R"(","signature":")" + base64::encode(bytes) + R"("}}})";
    }

    fs::path release_file, root;
    std::string release, signature, pubkey, feed;
    bool length = true;
    std::mutex asked_lock;
    std::vector<std::string> asked;  // the targets the server was asked for
    // Declared after the data its handler uses. Members are destroyed in reverse order, so the
    // server goes first, while the lock, the list and the feed still exist.
    std::unique_ptr<testsupport::HttpServer> server;

    std::vector<std::string> requests() {
        std::lock_guard lock(asked_lock);
        return asked;
    }
};

// The full path: an install without a check is refused, then check and install succeed and the old
// folder is replaced.
TEST_F(Update, CheckThenInstallSwapsTheProgramFolder) {
    EXPECT_EQ(text(call("update_install")), "error: no update checked");
    auto found = call("update_check");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(text(found),
              R"({"version":"2.0.0","current":"1.2.0","notes":"  Faster scans.  ","date":"2025-03-03T14:25:01Z"})");
    auto installed = call("update_install");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(text(installed), "null");
    EXPECT_EQ(testsupport::read_file(root / "bin" / "zephlin"), "new program");
    // The old copy had no marker file, so finding it shows that the whole folder was replaced and
    // not just the program.
    EXPECT_EQ(testsupport::read_file(root / "lib" / "zephlin" / "marker"), "2.0.0");
    // Nothing left beside it.
    size_t beside = 0;
    // The comparison adds 1 for each entry other than the program folder itself.
    for (const auto& e : fs::directory_iterator(root.parent_path())) beside += e.path() != root;
    EXPECT_EQ(beside, 0u);
    auto progress = sent->named("update-progress");
    ASSERT_FALSE(progress.empty());
    // The last progress event must count the whole archive, so done and total both equal its
    // compressed size.
    EXPECT_EQ(text(progress.back()),
              R"({"done":)" + std::to_string(release.size()) + R"(,"total":)" + std::to_string(release.size()) + "}");
    EXPECT_EQ(sent->named("update-downloaded").size(), 1u);
}

TEST_F(Update, NoNewerReleaseForgetsTheOlderOne) {
    ASSERT_TRUE(call("update_check"));
    // The feed now offers the running version, 1.2.0, which is not newer. The check must also drop
    // the 2.0.0 found before, or the install below would still go ahead with it.
    set_feed("1.2.0", "/release.tar.gz", signature, "   ", "not a date");
    EXPECT_EQ(text(call("update_check")), "null");
    EXPECT_EQ(text(call("update_install")), "error: no update checked");
    // As text "1.10.0" sorts before "1.2.0"; it is found only if the parts are compared as
    // numbers. Blank notes become null, and the fraction .500 is shortened to .5 while the offset
    // stays.
    set_feed("1.10.0", "/release.tar.gz", signature, "   ", "2025-03-03T14:25:01.500+02:00");
    EXPECT_EQ(text(call("update_check")),
              R"({"version":"1.10.0","current":"1.2.0","notes":null,"date":"2025-03-03T14:25:01.5+02:00"})");
}

TEST_F(Update, RefusedDownloadsAndBadSignaturesInstallNothing) {
    // The feed itself is in order, so the check passes and the failure shows up only when the
    // archive is requested.
    set_feed("2.0.0", "/gone.tar.gz", signature);
    ASSERT_TRUE(call("update_check"));
    EXPECT_EQ(text(call("update_install")), "error: Download request failed with status: 404 Not Found");
    EXPECT_TRUE(sent->named("update-downloaded").empty());

    // Signed by another key.
    const fs::path other = dir.path() / "other";
    fs::create_directories(other);
    // -x writes this signature to a path of its own, so the good one beside the archive is not
    // overwritten. The signed bytes are the same; only the key differs.
    ASSERT_EQ(run("minisign -G -W -p " + (other / "pub").string() + " -s " + (other / "sec").string() +
                  " >/dev/null 2>&1 && minisign -S -s " + (other / "sec").string() + " -m " + release_file.string() +
                  " -x " + (other / "sig").string() + " >/dev/null 2>&1"),
              0);
    set_feed("2.0.0", "/release.tar.gz", testsupport::read_file(other / "sig"));
    ASSERT_TRUE(call("update_check"));
    EXPECT_EQ(text(call("update_install")), "error: the update is signed with another key than this build's");

    // The right key over other bytes.
    std::string tampered = signature;
    // The signature still names the right key, so it passes the key check and fails on the
    // content.
    release += "tail";
    set_feed("2.0.0", "/release.tar.gz", tampered);
    ASSERT_TRUE(call("update_check"));
    EXPECT_EQ(text(call("update_install")), "error: the update's signature does not match the downloaded file");
    EXPECT_EQ(testsupport::read_file(root / "bin" / "zephlin"), "old program");
    size_t beside = 0;
    for (const auto& e : fs::directory_iterator(root.parent_path())) beside += e.path() != root;
    EXPECT_EQ(beside, 0u);
}

// A build without a feed asks nobody; a build without a key downloads nothing it could
// never verify.
TEST_F(Update, WithoutAFeedOrAKeyNothingIsRequested) {
    EXPECT_EQ(text(call("update_available")), "true");
    // Checking needs no key, so it still works. The install must refuse before it requests the
    // archive, which is why the server has seen just the feed.
    state.updates->config.pubkey.clear();
    ASSERT_TRUE(call("update_check"));
    EXPECT_EQ(text(call("update_install")), "error: updates are not signed in this build");
    EXPECT_EQ(requests(), std::vector<std::string>{"/latest.json"});
    EXPECT_TRUE(sent->named("update-progress").empty());
    EXPECT_EQ(testsupport::read_file(root / "bin" / "zephlin"), "old program");

    state.updates->config.endpoints.clear();
    EXPECT_EQ(text(call("update_available")), "false");
    EXPECT_EQ(text(call("update_check")), "error: updates are not available in this build");
    // Still the one request from before: with no endpoints neither command contacts the server.
    EXPECT_EQ(requests().size(), 1u);
    state.updates.reset();
    EXPECT_EQ(text(call("update_available")), "false");
    EXPECT_EQ(text(call("update_check")), "error: updates are not available in this build");
}

TEST_F(Update, AMissingLengthGivesProgressWithoutATotal) {
    // Without a length in the reply the total is unknown and reported as null, yet done still
    // reaches the archive's size and the install completes.
    length = false;
    ASSERT_TRUE(call("update_check"));
    ASSERT_TRUE(call("update_install"));
    auto progress = sent->named("update-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(text(progress.back()), R"({"done":)" + std::to_string(release.size()) + R"(,"total":null})");
    EXPECT_EQ(testsupport::read_file(root / "bin" / "zephlin"), "new program");
}

TEST_F(Update, ABuildFolderIsNeverTouched) {
    // An empty install_root means there is nothing to replace; the install then answers with the
    // text in not_installed.
    state.updates->config.install_root.clear();
    state.updates->config.not_installed = "this copy runs from a build folder (/b); updates are installed only into "
                                          "an installed copy";
    ASSERT_TRUE(call("update_check"));
    EXPECT_EQ(text(call("update_install")), "error: " + state.updates->config.not_installed);
    // The real configuration of this test program, which runs from the build folder.
    auto real = update::config_for({}, {});
    EXPECT_TRUE(real.install_root.empty());
    EXPECT_NE(real.not_installed.find("build folder"), std::string::npos) << real.not_installed;
}

TEST(UpdateFeed, AFeedOfOnesOwnReplacesTheCompiledInOnes) {
    const std::vector<std::string> compiled = {"https://a.example/latest.json", "https://b.example/latest.json"};
    unsetenv("ZL_UPDATE_FEED");
    EXPECT_EQ(update::feed_endpoints(compiled), compiled);
    // A variable that is set but empty counts as unset, so the compiled list stays in force.
    setenv("ZL_UPDATE_FEED", "", 1);
    EXPECT_EQ(update::feed_endpoints(compiled), compiled);
    setenv("ZL_UPDATE_FEED", "http://127.0.0.1:9/latest.json", 1);
    // The override replaces the whole list instead of joining it, and the next line shows that it
    // also gives a feed to a build that has none.
    EXPECT_EQ(update::feed_endpoints(compiled), std::vector<std::string>{"http://127.0.0.1:9/latest.json"});
    EXPECT_EQ(update::feed_endpoints({}), std::vector<std::string>{"http://127.0.0.1:9/latest.json"});
    // The environment belongs to the whole process, so later tests would otherwise see this feed.
    unsetenv("ZL_UPDATE_FEED");
}

TEST(UpdateDates, Rfc3339IsWrittenCanonically) {
    struct Case {
        const char* in;
        const char* out;  // "" for none
    } cases[] = {
        {"2025-03-03T14:25:01Z", "2025-03-03T14:25:01Z"},
        {"2025-03-03t14:25:01z", "2025-03-03T14:25:01Z"},
        {"2025-03-03T14:25:01.000Z", "2025-03-03T14:25:01Z"},
        {"2025-03-03T14:25:01.123456789-05:30", "2025-03-03T14:25:01.123456789-05:30"},
        {"2025-03-03T14:25:01+00:00", "2025-03-03T14:25:01Z"},
        {"2025-03-03T14:25:01+24:00", ""},
        {"2025-03-03T14:25:01.1234567891Z", ""},
        {"2025-03-03", ""},
        {"", ""},
    };
    // A refused date has no value and is compared as "". Accepted ones get capital T and Z, lose
    // trailing zeros of the fraction, and have +00:00 written as Z; nine fraction digits pass and
    // ten do not.
    for (const Case& c : cases) EXPECT_EQ(update::rfc3339(c.in).value_or(""), c.out) << c.in;
    EXPECT_GT(update::compare_versions("1.10.0", "1.9.9"), 0);
    // A leading v is ignored and a missing part counts as 0; below, a pre-release sorts before its
    // release.
    EXPECT_EQ(update::compare_versions("v1.2", "1.2.0"), 0);
    EXPECT_LT(update::compare_versions("2.0.0-beta.1", "2.0.0"), 0);
}

}  // namespace
