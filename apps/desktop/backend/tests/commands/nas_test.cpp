/*
 * Runs the nas_ commands end to end, from their JSON arguments to the answers, errors and files
 * they leave in the data folder. The fixture starts a NAS client for each test and installs it on
 * the engine before any command is called, then shuts it down at the end. Most tests talk to a
 * real Samba server. The others use bad arguments, a hand-written nas.json, or a local socket that
 * never replies. Answers are compared as JSON text, and side effects are read back from the disk,
 * the secret store and the client itself.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/seams.h"
#include "cloud/secrets.h"
#include "nas/nas.h"
#include "nas/serve.h"
#include "nas/smb_server.h"
#include "nas/status.h"
#include "settings_fixture.h"
#include "testsupport.h"

namespace {

using settingstest::object;
namespace fs = std::filesystem;

class Nas : public settingstest::Commands {
protected:
    // The order matters: install_client takes both the engine and the started client, so the
    // client has to be in state.nas first. An ASSERT here ends SetUp early, and gtest then skips
    // the test body.
    void SetUp() override {
        settingstest::Commands::SetUp();
        auto started = nas::start_client();
        ASSERT_TRUE(started) << started.error();
        state.nas = *started;
        nas::install_client(*state.engine, state.nas);
    }
    void TearDown() override { state.nas->shutdown(); }

    // Builds the full argument set of nas_add. The default name matters to the password test,
    // which expects "Studio" inside an error message.
    json::Value add_args(const std::string& host, const std::string& user, const std::string& password,
                         bool remember, const std::string& name = "Studio") {
        return object({{"name", name}, {"host", host}, {"user", user}, {"password", password}, {"remember", remember}});
    }
    // The one NAS of a list answer.
    static const json::Value& only(const Result<json::Value>& r) {
        // Static, so the failure path can return a reference that outlives the call. On success
        // the reference points into the caller's result: keep that result in a variable, or finish
        // with the reference within the same expression.
        static const json::Value none;
        if (!r || r->get_array()->size() != 1) {
            ADD_FAILURE() << text(r);
            return none;
        }
        return (*r->get_array())[0];
    }
    // Gives the JSON text of a value, so expected strings carry their own quotes: a host h is
    // compared as "\"h\"". A missing key gives <absent>, which keeps it apart from a key that is
    // present with the value null.
    static std::string field(const json::Value& v, std::string_view key) {
        const json::Value* f = v.find(key);
        return f ? json::to_string(*f) : "<absent>";
    }
    std::string secret(const std::string& name) { return secrets::get(data, name).value_or("<none>"); }
};

// Follows one NAS through its whole life in a single test, because each stage builds on the state
// left by the one before: the id from the add is used throughout, and the stored password is what
// lets the NAS reconnect after being turned off.
TEST_F(Nas, AddConnectBrowseAndRemoveAgainstARealServer) {
    REQUIRE_SAMBA(server);
    testsupport::ShareFolder folder(server, "photos", "cmd-browse");
    // The sizes decide what browsing shows further down: 9000 and 8192 bytes are listed, 100 bytes
    // is not. The text file is as large as b.jpg, so its absence from the listing comes from its
    // type and not its size.
    testsupport::put_file(folder.root / "b.jpg", std::string(9000, 'b'), 1'700'000'000);
    testsupport::put_file(folder.root / "A.jpg", std::string(8192, 'a'), 1'700'000'000);
    testsupport::put_file(folder.root / "tiny.jpg", std::string(100, 't'), 1'700'000'000);
    testsupport::put_file(folder.root / "notes.txt", std::string(9000, 'n'), 1'700'000'000);
    fs::create_directories(folder.root / "sub");
    testsupport::open_up(folder.root);

    // The scheme, the trailing slash and the surrounding spaces must all be stripped before
    // storing. The blank name falls back to the cleaned host, as the name check below shows.
    auto added = call("nas_add", add_args(" smb://" + server.server() + "/ ", " daemon ", server.password, true, "  "));
    const json::Value& nas = only(added);
    const std::string id = *testsupport::member(nas, "id").get_string();
    EXPECT_TRUE(id.starts_with("n"));
    EXPECT_EQ(field(nas, "name"), "\"" + server.server() + "\"");
    EXPECT_EQ(field(nas, "host"), "\"" + server.server() + "\"");
    EXPECT_EQ(field(nas, "user"), "\"daemon\"");
    EXPECT_EQ(field(nas, "enabled"), "true");
    // The expected path goes through the JSON writer too, so any escaping is the same on both
    // sides.
    EXPECT_EQ(field(nas, "local"), json::to_string(json::Value((data / "nas" / id).string())));
    EXPECT_EQ(field(nas, "connected"), "true");
    EXPECT_EQ(field(nas, "error"), "null");
    // The secret is filed under host and user, not under the NAS id.
    EXPECT_EQ(secret("nas:127.0.0.1:daemon"), server.password);
    EXPECT_EQ(text(call("nas_list")), text(added));

    // The same server again, however typed, with the same user.
    EXPECT_EQ(text(call("nas_add", add_args(server.server(), "daemon", "x", true))),
              "error: this NAS is already in the list");

    // The root path "/" is normalised to an empty string. At this level the entries are the
    // server's shares, shown as folders of size 0, and there is no mirror path yet.
    auto top = call("nas_browse", object({{"id", id}, {"path", "/"}}));
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(field(*top, "path"), "\"\"");
    EXPECT_EQ(field(*top, "local"), "\"\"");
    EXPECT_NE(field(*top, "entries").find(R"({"name":"photos","dir":true,"size":0})"), std::string::npos);
    EXPECT_EQ(field(*top, "entries").find("ADMIN$"), std::string::npos);

    auto inside = call("nas_browse", object({{"id", id}, {"path", "/" + folder.nas_path + "/"}}));
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(field(*inside, "path"), "\"" + folder.nas_path + "\"");
    EXPECT_EQ(field(*inside, "local"), json::to_string(json::Value((data / "nas" / id / folder.nas_path).string())));
    // An exact match, so it checks order as well as content: the folder comes before the files,
    // although "sub" would sort after both names.
    EXPECT_EQ(field(*inside, "entries"),
              R"([{"name":"sub","dir":true,"size":0},{"name":"A.jpg","dir":false,"size":8192},)"
              R"({"name":"b.jpg","dir":false,"size":9000}])");
    EXPECT_FALSE(fs::exists(data / "nas" / id));  // browsing copies nothing

    // A path that would lead the mirror path out of the mirror folder names nothing.
    EXPECT_EQ(text(call("nas_browse", object({{"id", id}, {"path", "photos/../../../etc"}}))),
              "error: no such share or folder on that server");
    EXPECT_EQ(text(call("nas_browse", object({{"id", "n0"}, {"path", ""}}))), "error: unknown share");

    // Mirrors: measured, cleared, measured again.
    testsupport::write_file((fs::create_directories(data / "nas" / id / "photos"), data / "nas" / id / "photos" / "x.jpg"),
                            std::string(1234, 'x'));
    // The link must add nothing to the total: usage stays at 1234, the bytes of x.jpg alone.
    fs::create_symlink(data / "styles.json", data / "nas" / id / "photos" / "link.jpg");
    EXPECT_EQ(text(call("nas_mirror_usage")), R"([{"id":")" + id + R"(","name":")" + server.server() + R"(","bytes":1234}])");
    // The answer is the number of bytes freed: 1234 the first time, 0 when nothing is left. The
    // NAS itself stays in the usage list with 0 bytes.
    EXPECT_EQ(text(call("nas_mirror_clear", object({{"id", id}}))), "1234");
    EXPECT_EQ(text(call("nas_mirror_clear", object({{"id", id}}))), "0");
    EXPECT_EQ(text(call("nas_mirror_usage")), R"([{"id":")" + id + R"(","name":")" + server.server() + R"(","bytes":0}])");
    EXPECT_EQ(text(call("nas_mirror_clear", object({{"id", "n1"}}))), "error: unknown NAS");

    // Off: disconnected, and browsing refuses; on again: connected with the stored password.
    auto off = call("nas_set_enabled", object({{"id", id}, {"enabled", false}}));
    EXPECT_EQ(field(only(off), "enabled"), "false");
    EXPECT_EQ(field(only(off), "connected"), "false");
    EXPECT_EQ(text(call("nas_browse", object({{"id", id}, {"path", ""}}))),
              "error: the NAS \"" + server.server() + "\" is turned off in Settings");
    auto on = call("nas_set_enabled", object({{"id", id}, {"enabled", true}}));
    EXPECT_EQ(field(only(on), "connected"), "true");

    // Makes sure there is a mirror folder to delete, since the clear above has emptied the mirror.
    // Without it the check after the removal could pass with nothing removed.
    fs::create_directories(data / "nas" / id / "photos");
    auto removed = call("nas_remove", object({{"id", id}}));
    EXPECT_EQ(text(removed), "[]");
    EXPECT_FALSE(fs::exists(data / "nas" / id));
    EXPECT_EQ(secret("nas:127.0.0.1:daemon"), "<none>");
    // Removing an id that is already gone is not an error; it just answers with the current list.
    EXPECT_EQ(text(call("nas_remove", object({{"id", id}}))), "[]");
}

TEST_F(Nas, ConnectWithStoredWrongAndMissingPasswords) {
    REQUIRE_SAMBA(server);
    // Added without remembering: the password is not stored.
    const std::string id = *only(call("nas_add", add_args(server.server(), "daemon", server.password, false)))
                                .find("id")
                                ->get_string();
    EXPECT_EQ(secret("nas:127.0.0.1:daemon"), "<none>");
    // A failed connect is reported twice: as the command's own error, and as the error field kept
    // for the NAS, which nas_list returns until a connect succeeds.
    auto wrong = call("nas_connect", object({{"id", id}, {"password", "not it"}}));
    EXPECT_EQ(text(wrong), "error: auth:wrong user name or password");
    auto listed = call("nas_list");
    EXPECT_EQ(field(only(listed), "connected"), "false");
    EXPECT_EQ(field(only(listed), "error"), "\"auth:wrong user name or password\"");

    // No password given and none stored.
    for (json::Value none : {json::Value(), json::Value("")}) {
        EXPECT_EQ(text(call("nas_connect", object({{"id", id}, {"password", none}}))),
                  "error: auth:the NAS \"Studio\" needs its password: connect it in Settings");
    }
    // A password given here is remembered, and later connections use it.
    auto good = call("nas_connect", object({{"id", id}, {"password", server.password}}));
    EXPECT_EQ(field(only(good), "connected"), "true");
    EXPECT_EQ(field(only(good), "error"), "null");
    EXPECT_EQ(secret("nas:127.0.0.1:daemon"), server.password);
    // Disconnecting drops the connection but keeps the secret, so the next connect works with a
    // null password.
    EXPECT_EQ(text(call("nas_disconnect", object({{"id", id}}))).find("\"connected\":true"), std::string::npos);
    EXPECT_EQ(field(only(call("nas_connect", object({{"id", id}, {"password", json::Value()}}))), "connected"), "true");
    EXPECT_EQ(text(call("nas_connect", object({{"id", "n1"}, {"password", "x"}}))), "error: unknown share");

    // nas_ensure connects the NAS a folder lies on, once however many folders.
    call("nas_disconnect", object({{"id", id}}));
    // Folders are matched to a NAS by their place under its mirror folder. Two of the three paths
    // lie there and give one entry; "/elsewhere" belongs to no NAS and is passed over without an
    // error.
    const std::string mirror = (data / "nas" / id).string();
    auto ensured = call("nas_ensure", object({{"dirs", json::Value(json::Array{json::Value(mirror + "/photos/a"),
                                                                            json::Value(mirror + "/photos/b"),
                                                                            json::Value("/elsewhere")})}}));
    EXPECT_EQ(field(only(ensured), "connected"), "true");
    EXPECT_EQ(text(call("nas_ensure", object({{"dirs", json::Value(json::Array{json::Value("/elsewhere")})}}))), "[]");

    // Updating with an empty password and the same account uses the stored one.
    auto updated = call("nas_update", object({{"id", id}, {"name", "Renamed"}, {"host", server.server()},
                                              {"user", "daemon"}, {"password", ""}, {"remember", false}}));
    EXPECT_EQ(field(only(updated), "name"), "\"Renamed\"");
    EXPECT_EQ(field(only(updated), "connected"), "true");
    // With an empty password, a false remember does not erase the secret stored earlier.
    EXPECT_EQ(secret("nas:127.0.0.1:daemon"), server.password);
    EXPECT_EQ(text(call("nas_update", object({{"id", "n1"}, {"name", ""}, {"host", "h"}, {"user", ""},
                                              {"password", ""}, {"remember", false}}))),
              "error: unknown NAS");
}

TEST_F(Nas, AddThatCannotStoreThePasswordLeavesNoConnectionBehind) {
    REQUIRE_SAMBA(server);
    // The new id is "n" followed by the clock in milliseconds, so freezing it at 1700000000
    // seconds makes the id n1700000000000, which the connection check below needs.
    seams::ScopedClock frozen(1'700'000'000);
    // A folder with something in it occupies the path of the key file, so storing the password
    // fails.
    fs::create_directories(data / "secrets.key" / "in the way");
    auto r = call("nas_add", add_args(server.server(), "daemon", server.password, true));
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(data / "nas.json"));
    // Asks the client directly, because a connection without a list entry would not show up in
    // nas_list.
    EXPECT_FALSE(state.nas->is_connected("n1700000000000"));
    EXPECT_EQ(text(call("nas_list")), "[]");
}

TEST_F(Nas, ProbeUsesAStoredPasswordOnlyForItsOwnServer) {
    REQUIRE_SAMBA(server);
    const std::string id = *only(call("nas_add", add_args(server.server(), "daemon", server.password, true)))
                                .find("id")
                                ->get_string();
    // The password is always empty, so whether a probe succeeds depends on the stored one being
    // used.
    auto probe = [&](const std::string& host, json::Value nas_id) {
        return call("nas_probe", object({{"host", host}, {"user", "daemon"}, {"password", ""}, {"id", nas_id}}));
    };
    auto same = probe("SMB://" + server.server(), json::Value(id));
    ASSERT_TRUE(same) << same.error();
    EXPECT_NE(text(same).find("\"photos\""), std::string::npos);
    EXPECT_EQ(text(same).find("ADMIN$"), std::string::npos);
    EXPECT_EQ(text(probe(server.server(), json::Value("n1"))), "error: unknown NAS");
    // Another server typed while the NAS is edited: asked with no password. ("localhost"
    // reaches the same test server, which proves the stored password was not sent.)
    auto other = probe("localhost:" + std::to_string(server.port()), json::Value(id));
    EXPECT_FALSE(other);
    // Without an id, an empty password is sent.
    EXPECT_FALSE(probe(server.server(), json::Value()));
    EXPECT_EQ(text(call("nas_probe", object({{"host", "a/b"}, {"user", ""}, {"password", ""}}))).substr(0, 7),
              "error: ");
}

TEST_F(Nas, ServerFieldsAndArgumentsAreCheckedBeforeAnythingIsStored) {
    // Only a bare server is accepted. A trailing slash after the host is tolerated elsewhere, but
    // a share name, a user, an inner space or a blank is refused.
    for (const char* host : {"", "   ", "nas/photos", "me@nas", "my nas", "smb://nas/share"}) {
        auto r = call("nas_add", add_args(host, "", "", true));
        EXPECT_FALSE(r) << host;
    }
    EXPECT_EQ(text(call("nas_add", object({{"name", "x"}, {"host", "h"}, {"user", ""}, {"password", ""}}))),
              "error: invalid args `remember` for command `nas_add`: command nas_add missing required key remember");
    auto typed = call("nas_set_enabled", object({{"id", "n1"}, {"enabled", "yes"}}));
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().starts_with("invalid args `enabled` for command `nas_set_enabled`: "));
    EXPECT_EQ(text(call("nas_set_enabled", object({{"id", "n1"}, {"enabled", true}}))), "error: unknown NAS");
    // Neither file exists, so none of the refused calls above wrote anything.
    EXPECT_FALSE(fs::exists(data / "nas.json"));
    EXPECT_FALSE(fs::exists(data / "secrets.json"));

    // A stored duplicate (letter case aside) is refused before any connection.
    testsupport::write_file(data / "nas.json",
                            R"({"list":[{"id":"n5","name":"A","host":"NAS.local","user":"u","enabled":true}]})");
    EXPECT_EQ(text(call("nas_add", add_args("nas.LOCAL", "u", "p", true))), "error: this NAS is already in the list");
}

TEST_F(Nas, AnIdThatIsNotAPlainNameNeverRemovesAFolder) {
    // Joined to the mirror root, the id "../keep" would lead from data/nas to data/keep, so this
    // folder is what a careless delete would hit. Removal still drops the entry from the list but
    // leaves the folder alone.
    fs::create_directories(data / "keep" / "me");
    testsupport::write_file(data / "nas.json",
                            R"({"list":[{"id":"../keep","name":"Odd","host":"h","user":"","enabled":false}]})");
    EXPECT_EQ(text(call("nas_mirror_clear", object({{"id", "../keep"}}))), "error: unknown NAS");
    EXPECT_EQ(text(call("nas_remove", object({{"id", "../keep"}}))), "[]");
    EXPECT_TRUE(fs::exists(data / "keep" / "me"));
    EXPECT_EQ(text(call("nas_mirror_usage")), "[]");
}

// A server that takes the connection and never says a word.
class SilentServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back. Nothing
    // calls accept: the kernel completes the handshake for connections in the listen queue, so a
    // client connects and then waits for a reply.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The silent server is declared before the future and lives to the end of the test, so its socket
// stays open while the probe waits. invoke returns a future at once, where call waits for the
// answer.
TEST_F(Nas, AHostThatNeverAnswersTimesOutWhileOtherCommandsAnswer) {
    SilentServer silent;
    auto probing = invoke("nas_probe", object({{"host", "127.0.0.1:" + std::to_string(silent.port())},
                                               {"user", ""},
                                               {"password", ""},
                                               {"id", json::Value()}}));
    // Meanwhile the page's other commands are answered, without waiting for the probe: it
    // is still waiting for its server when they are done.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(call("styles_list"));
        EXPECT_TRUE(call("machine_info"));
    }
    // A wait of zero seconds only polls. Timeout here means the probe is still running, so the
    // commands above cannot have been queued behind it.
    EXPECT_EQ(probing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The probe ends by its own time limit (a minute and a half is the last resort of a
    // probe that would wait for good).
    ASSERT_EQ(probing.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    auto r = probing.get();
    ASSERT_FALSE(r);
    // The "net:" prefix marks an unreachable server, as "auth:" marks a refused or missing
    // password.
    EXPECT_TRUE(r.error().starts_with("net:the server cannot be reached (")) << r.error();
}

}  // namespace
