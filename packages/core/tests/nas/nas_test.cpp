/*
 * Checks the stored list of NAS sources, the names and paths derived from it, and the client calls
 * that wrap a connection, all without a network. The list tests write nas.json into a temporary
 * folder and compare either the loaded shares or the exact bytes saved. The client tests put a
 * FakeNas in the server's place: its prepared connect results and recorded connect attempts show
 * what was asked of it, and the texts returned to the caller are compared word for word.
 */
#include "nas/nas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "nas/fake.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using nas::Share;
using nas::WriteKind;
using nas::WriteOutcome;

// Loading gives all or nothing: one bad record empties the whole result instead of being left out.
// The order is that of the file, here n2 before n1, and not sorted by id.
TEST(NasList, LoadsStoredOrderAndGivesEmptyOnAnyFault) {
    testsupport::TempDir dir;
    auto data = dir.path().string();
    EXPECT_TRUE(nas::load_list(data).empty());  // missing

    testsupport::write_file(dir / "nas.json",
                            R"({"list":[{"id":"n2","name":"Studio","host":"10.0.0.2","user":"ann","enabled":true},)"
                            R"({"id":"n1","name":"Home","host":"nas.local:445","user":"","enabled":false}]})");
    std::vector<Share> expected = {{"n2", "Studio", "10.0.0.2", "ann", true},
                                   {"n1", "Home", "nas.local:445", "", false}};
    EXPECT_EQ(nas::load_list(data), expected);

    // A record without "user" and "enabled" is a guest source that is turned on; unknown keys are skipped.
    testsupport::write_file(dir / "nas.json", R"({"list":[{"id":"n3","name":"G","host":"h","extra":[1]}]})");
    EXPECT_EQ(nas::load_list(data), (std::vector<Share>{{"n3", "G", "h", "", true}}));

    // Leaving out "user" is allowed, but a "user" or "enabled" of the wrong type is a fault, as
    // are a missing name or host, a repeated key, text after the closing brace and a top level
    // that is not an object.
    for (const char* broken :
         {R"({"list":[{"id":"n1"}]})", R"({"list":[{"id":"n1","name":"a","host":"h","user":"",
                                 "enabled":"yes"}]})",
          "{\"list\":", "[]", R"({"list":{}})", R"({"list":[{"id":"n1","name":"a"}]})", R"({"list":[],"list":[]})",
          R"({"list":[]} x)", R"({"list":[{"id":"n1","name":"a","host":"h","user":5}]})"}) {
        testsupport::write_file(dir / "nas.json", broken);
        EXPECT_TRUE(nas::load_list(data).empty()) << broken;
    }
}

TEST(NasList, SaveWritesTheWholeListPrettyAndReadsBack) {
    testsupport::TempDir dir;
    auto data = (dir / "deeper" / "data").string();  // made with its parents
    // An empty list is still written as a file, with the brackets on one line and no newline at
    // the end.
    ASSERT_TRUE(nas::save_list(data, {}));
    EXPECT_EQ(testsupport::read_file(fs::path(data) / "nas.json"), "{\n  \"list\": []\n}");

    std::vector<Share> shares = {{"n1", "Studio \"A\" 工作室", "nas.local:4450", "ann", true},
                                 {"n2", "Home", "10.0.0.2", "", false}};
    ASSERT_TRUE(nas::save_list(data, shares));
    EXPECT_EQ(testsupport::read_file(fs::path(data) / "nas.json"),
              "{\n  \"list\": [\n    {\n      \"id\": \"n1\",\n      \"name\": \"Studio \\\"A\\\" 工作室\",\n"
              "      \"host\": \"nas.local:4450\",\n      \"user\": \"ann\",\n      \"enabled\": true\n    },\n"
              "    {\n      \"id\": \"n2\",\n      \"name\": \"Home\",\n      \"host\": \"10.0.0.2\",\n"
              "      \"user\": \"\",\n      \"enabled\": false\n    }\n  ]\n}");
    EXPECT_EQ(nas::load_list(data), shares);
    EXPECT_FALSE(fs::exists(fs::path(data) / "nas.json.tmp"));

    // A data folder that cannot be made: the system's description alone.
    testsupport::write_file(dir / "file", "x");
    // The parent "file" is a regular file, so no folder can be made below it, whatever rights the
    // test runs with.
    auto r = nas::save_list((dir / "file" / "data").string(), shares);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory");
}

// A full data disk is told as every writer tells it, naming the data folder, and leaves the
// list that was saved before and no temporary.
TEST(NasList, ASaveOnAFullDiskNamesTheDataFolderAndKeepsTheListBefore) {
    testsupport::SmallTmpfs disk(64 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const std::string data = disk.path().string();
    const std::vector<Share> before = {{"n1", "Studio", "nas.local", "ann", true}};
    ASSERT_TRUE(nas::save_list(data, before));
    {
        std::ofstream filler(disk.path() / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Flushing after each block makes a full disk show up in the loop condition; otherwise the
        // failed bytes could wait in the stream's buffer. The loop ends at the first 4,096-byte
        // block that does not fit.
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    std::vector<Share> more = before;
    // The names alone add 64 x 64 = 4,096 bytes, so the new list needs more room than the old one
    // took.
    for (int i = 0; i < 64; ++i) more.push_back({"m" + std::to_string(i), std::string(64, 'n'), "h", "u", true});
    auto r = nas::save_list(data, more);
    ASSERT_FALSE(r);
    // The error starts with the class "space", then the data folder, then a description that is
    // not compared here.
    EXPECT_TRUE(r.error().starts_with("space:" + data + ": ")) << r.error();
    EXPECT_EQ(nas::load_list(data), before);
    EXPECT_FALSE(fs::exists(disk.path() / "nas.json.tmp"));
}

TEST(NasList, SecretNamesDropOnlyANumericPort) {
    struct Case {
        std::string host, user, name;
    };
    // "server:445" and "server:" both become "server", so sources that differ just in the port
    // share one password entry. "abc" is no port and stays in the name. A guest's name ends with
    // the colon, since its user is empty.
    std::vector<Case> cases = {
        {"server", "ann", "nas:server:ann"},    {"server:445", "ann", "nas:server:ann"},
        {"server:", "ann", "nas:server:ann"},   {"server:abc", "ann", "nas:server:abc:ann"},
        {"10.0.0.2:4450", "", "nas:10.0.0.2:"},
    };
    // Id and display name are the same in every case and do not appear in the result, so renaming
    // a source keeps its password.
    for (const Case& c : cases) EXPECT_EQ(nas::secret_name({"n1", "x", c.host, c.user, true}), c.name) << c.host;

    // The lookup turns a share into its secret name and asks the store for that: "server:445" with
    // "ann" finds "nas:server:ann", while "bob" has no entry and gets no value.
    std::map<std::string, std::string> store = {{"nas:server:ann", "pw"}};
    auto lookup = nas::password_lookup([&](const std::string& name) -> std::optional<std::string> {
        auto it = store.find(name);
        return it == store.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(lookup({"n1", "x", "server:445", "ann", true}), "pw");
    EXPECT_EQ(lookup({"n1", "x", "server", "bob", true}), std::nullopt);
}

TEST(NasList, MirrorLocateComparesWholeComponents) {
    std::vector<Share> shares = {{"n1", "A", "h1", "", true}, {"n12", "B", "h2", "", true}};
    struct Case {
        std::string path;
        std::optional<std::string> id;
        std::string remote;
    };
    // A plain prefix test would take n12 and n123 for n1. Doubled and trailing slashes do not
    // count, the remote part comes back without slashes around it, and the folder that holds all
    // mirrors belongs to no share.
    std::vector<Case> cases = {
        {"/data/nas/n1", "n1", ""},
        {"/data/nas/n1/", "n1", ""},
        {"/data/nas/n1/photos/2024/trip", "n1", "photos/2024/trip"},
        {"/data/nas/n12/photos", "n12", "photos"},
        {"/data/nas//n1//photos", "n1", "photos"},
        {"/data/nas/n123/photos", std::nullopt, ""},
        {"/data/nas", std::nullopt, ""},
        {"/elsewhere/n1/photos", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        auto found = nas::mirror_locate("/data", shares, c.path);
        ASSERT_EQ(found.has_value(), c.id.has_value()) << c.path;
        // The remote part is compared just for paths that belong to a share; for the others the
        // table's empty text is a filler.
        if (found) {
            EXPECT_EQ(found->first.id, *c.id) << c.path;
            EXPECT_EQ(found->second, c.remote) << c.path;
        }
    }
}

TEST(NasClient, EnsureConnectedTextsAndStatus) {
    // Shares without an entry here connect successfully, as n5 does.
    testsupport::FakeNas fake;
    fake.connect_results["n3"] = fail("net:the server cannot be reached (timed out)");
    fake.connect_results["n4"] = fail("cancelled");
    // Only ann has a stored password. For bob the missing value is an error, but the guest shares,
    // whose user is empty, go on to connect without one.
    fake.client.set_password_lookup([](const Share& s) -> std::optional<std::string> {
        if (s.user == "ann") return std::string("secret");
        return std::nullopt;
    });
    struct Case {
        Share share;
        std::optional<std::string> error;
        std::optional<std::string> status;
    };
    // The share's name goes in behind the class prefix, so "net:the server..." becomes "net:Far:
    // the server..." and still starts with its class. "cancelled" is passed on unchanged. A share
    // that is turned off leaves no status, while the other failures are kept as the status of
    // their id.
    std::vector<Case> cases = {
        {{"n1", "Off", "h", "", false}, "the NAS \"Off\" is turned off in Settings", std::nullopt},
        {{"n2", "Locked", "h", "bob", true},
         "auth:the NAS \"Locked\" needs its password: connect it in Settings",
         "auth:the NAS \"Locked\" needs its password: connect it in Settings"},
        {{"n3", "Far", "h", "", true},
         "net:Far: the server cannot be reached (timed out)",
         "net:Far: the server cannot be reached (timed out)"},
        {{"n4", "Stop", "h", "", true}, "cancelled", "cancelled"},
        {{"n5", "Fine", "h", "ann", true}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = nas::ensure_connected(fake.client, c.share);
        EXPECT_EQ(r.has_value(), !c.error) << c.share.name;
        if (!r && c.error) {
            EXPECT_EQ(r.error(), *c.error);
        }
        EXPECT_EQ(fake.client.status(c.share.id), c.status) << c.share.name;
    }
    EXPECT_TRUE(fake.client.is_connected("n5"));
    // A connected NAS is not connected again, even when it is turned off now.
    EXPECT_TRUE(nas::ensure_connected(fake.client, {"n5", "Fine", "h", "ann", false}));
    // Each entry is the id and the password used. n1 and n2 are absent because they failed before
    // any attempt, and n5 appears once although it was asked for twice.
    EXPECT_EQ(fake.connects(), (std::vector<std::string>{"n3:", "n4:", "n5:secret"}));
}

TEST(NasClient, StoppedThreadFailsEveryFile) {
    std::vector<std::string> files = {"/a/1.jpg", "/a/2.jpg"};
    // A write answers with one outcome per file, even when the whole request is lost, so callers
    // can match outcomes to files by position.
    std::vector<WriteOutcome> stopped(2, WriteOutcome{WriteKind::failed, "the NAS client has stopped"});
    {
        testsupport::FakeNas fake;  // the reply channel closes without an answer
        fake.drop_write_replies = true;
        EXPECT_EQ(nas::write(fake.client, "n1", "share/x", files, nullptr, nullptr), stopped);
    }
    testsupport::FakeNas fake;
    fake.stop();  // the request cannot be sent
    EXPECT_EQ(nas::write(fake.client, "n1", "share/x", files, nullptr, nullptr), stopped);
    // Here the same text carries the share's name in front, while write returns it bare.
    auto c = nas::ensure_connected(fake.client, {"n1", "A", "h", "", true});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "A: the NAS client has stopped");
}

}  // namespace
