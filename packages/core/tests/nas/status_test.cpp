/*
 * Runs the NAS status list and the mirror sync used before scans and probes against an Engine in a
 * temporary folder, in most tests with a Samba server behind it. A test saves a list of sources,
 * stores passwords where needed, and then connects or syncs. It checks the outcome in several
 * places: the returned result, the status views, the recorded events, the log and the files under
 * data/nas/<source id>. A sync that cannot reach its server falls back to the mirror and reports
 * that, while cancelling ends it with an error.
 */
#include "nas/status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/applog.h"
#include "cloud/secrets.h"
#include "engine/engine.h"
#include "json/value.h"
#include "nas/serve.h"
#include "nas/smb_server.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using nas::Share;

// Collects engine events for later checks. The sink keeps a plain pointer to this object, so the
// recorder must outlive whatever can still send events through it.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, json::Value>> events;
    std::function<void(std::string_view name)> on_event;  // set before the events start
    engine::EventSink sink() {
        return [this](std::string_view name, const json::Value& payload) {
            {
                std::lock_guard lock(mutex);
                events.emplace_back(std::string(name), payload);
            }
            // The hook runs after the lock is released. A hook that makes the engine send another
            // event, or that calls named(), would otherwise lock the same mutex twice.
            if (on_event) on_event(name);
        };
    }
    // Returns copies in order of arrival, so the caller can go through them without holding the
    // lock.
    std::vector<json::Value> named(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<json::Value> out;
        for (const auto& [n, p] : events)
            if (n == name) out.push_back(p);
        return out;
    }
};

// An Engine over a temporary data folder with a real NAS client thread and the
// application log in a folder of its own.
struct World {
    // The order of the members matters. The paths are built from dir, log_dir needs logs, and
    // engine comes after the recorder its sink points to, so on destruction the engine pointer is
    // released first and the temporary folder goes last.
    testsupport::TempDir dir;
    Recorder recorder;
    fs::path data = dir.path() / "data";
    fs::path logs = dir.path() / "logs";
    applog::ScopedLogDir log_dir{logs};
    std::shared_ptr<engine::Engine> engine;

    explicit World(bool with_client = true) {
        fs::create_directories(data);
        fs::create_directories(logs);
        engine::Folders f{data, data / "thumbs", data / "models", data / "models"};
        engine = std::make_shared<engine::Engine>(f, "test", recorder.sink());
        if (with_client) {
            auto client = nas::start_client();
            // EXPECT is used because the fatal ASSERT macros return from the function with an
            // expression a constructor does not allow. After a failed start the engine is left
            // without a client.
            EXPECT_TRUE(client) << client.error();
            if (client) nas::install_client(*engine, *client);
        }
    }
    ~World() {
        // The client is shut down while the engine, the recorder and the folders still exist. A
        // World made without a client has nothing to stop.
        if (auto client = nas::client_of(*engine)) client->shutdown();
    }
    std::string log() {
        std::error_code ec;
        // A log that was not written yet reads as empty text, so searches in it simply find
        // nothing.
        return fs::exists(logs / "app.log", ec) ? testsupport::read_file(logs / "app.log") : std::string();
    }
    void save(const std::vector<Share>& shares) { ASSERT_TRUE(nas::save_list(data.string(), shares)); }
};

Share guest(const testsupport::SambaServer& server, const std::string& id, const std::string& name) {
    // The empty user name selects the guest sign-in, which needs no stored password.
    return Share{id, name, server.server(), "", true};
}

TEST(NasStatus, ViewsShowConnectionErrorsAndMirrorFolder) {
    REQUIRE_SAMBA(server);
    World s;
    Share open = guest(server, "n1", "Open");
    // Another server text, so that the password stored for "Stored" is not this one's.
    Share locked{"n2", "Locked", "localhost:" + std::to_string(server.port()), server.user, true};
    Share stored{"n3", "Stored", server.server(), server.user, true};
    Share off{"n4", "Off", server.server(), "", false};
    s.save({open, locked, stored, off});
    // Passwords are looked up by secret_name, which has to differ between "Stored" and "Locked"
    // although both use the same user. Storing this one before connect_all lets the first connect
    // and leaves the second without a password.
    ASSERT_TRUE(secrets::set(s.data, nas::secret_name(stored), server.password));

    nas::connect_all(s.engine);

    auto views = nas::list_with_status(*s.engine);
    ASSERT_EQ(views.size(), 4u);
    // Views keep the order of the saved list, and the local folder is built from the source's id,
    // not from its name.
    EXPECT_EQ(views[0], (nas::NasView{"n1", "Open", server.server(), "", true, (s.data / "nas" / "n1").string(), true,
                                      std::nullopt}));
    EXPECT_FALSE(views[1].connected);
    EXPECT_EQ(views[1].error, "auth:the NAS \"Locked\" needs its password: connect it in Settings");
    EXPECT_TRUE(views[2].connected) << views[2].error.value_or("");
    EXPECT_FALSE(views[3].connected);
    EXPECT_EQ(views[3].error, std::nullopt);  // a source turned off is skipped without a word

    // A failed source is logged under its name, while the one turned off leaves no line at all.
    EXPECT_NE(s.log().find("NAS Locked: auth:the NAS \"Locked\" needs its password"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("NAS Off"), std::string::npos);
    auto changed = s.recorder.named("nas-changed");
    // Four sources give a single event with a null payload: the change is announced once for the
    // whole pass, so a listener has to read the list again to see what changed.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(changed[0].is_null());

    // The comparison covers the order of the keys and the escaping of the quotes inside the error.
    // The user is spelled out here, so the test server has to run with that account name.
    EXPECT_EQ(json::to_string(nas::view_json(views[1])),
              "{\"id\":\"n2\",\"name\":\"Locked\",\"host\":\"" + locked.host +
                  "\",\"user\":\"daemon\","
                  "\"enabled\":true,\"local\":\"" +
                  (s.data / "nas" / "n2").string() +
                  "\",\"connected\":false,\"error\":\"auth:the NAS \\\"Locked\\\" needs its password: connect it in "
                  "Settings\"}");

    // Once the password is stored the next attempt connects and the old error is gone.
    ASSERT_TRUE(secrets::set(s.data, nas::secret_name(locked), server.password));
    EXPECT_TRUE(nas::ensure_connected(*s.engine, locked));
    views = nas::list_with_status(*s.engine);
    EXPECT_TRUE(views[1].connected);
    EXPECT_EQ(views[1].error, std::nullopt);

    // Connected first, then turned off: still answers at once.
    off.enabled = true;
    ASSERT_TRUE(nas::ensure_connected(*s.engine, off));
    off.enabled = false;
    // The enabled flag stops a new connection, not the use of one already open. A source that was
    // off from the start is refused, as the fallback test further down shows.
    EXPECT_TRUE(nas::ensure_connected(*s.engine, off));
}

TEST(NasStatus, WrongPasswordAndUnreachableServerCarryTheSourceName) {
    REQUIRE_SAMBA(server);
    World s;
    Share bad{"n1", "Bad", server.server(), server.user, true};
    // A stored but wrong password makes the server refuse the sign-in; with none stored, the
    // attempt would end earlier with the text that asks for the password.
    ASSERT_TRUE(secrets::set(s.data, nas::secret_name(bad), "not-the-password"));
    Share gone = guest(server, "n2", "Gone");
    gone.host = "127.0.0.1:1";
    s.save({bad, gone});
    nas::connect_all(s.engine);
    auto views = nas::list_with_status(*s.engine);
    ASSERT_EQ(views.size(), 2u);
    for (const auto& v : views) {
        EXPECT_FALSE(v.connected);
        ASSERT_TRUE(v.error);
        EXPECT_NE(v.error->find(v.name + ": "), std::string::npos) << *v.error;
    }
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // class stays in front and the source name follows it, which keeps the class readable from the
    // beginning of the text.
    EXPECT_EQ(views[0].error->rfind("auth:Bad: ", 0), 0u) << *views[0].error;
}

TEST(NasStatus, StartUpPassWithoutListOrClientStillAnnouncesTheChange) {
    World s(false);
    nas::connect_all(s.engine);
    EXPECT_EQ(s.recorder.named("nas-changed").size(), 1u);
    EXPECT_TRUE(nas::list_with_status(*s.engine).empty());
    // Without a client the call fails with a text of its own and does not try the host "h".
    EXPECT_EQ(nas::ensure_connected(*s.engine, Share{"n1", "A", "h", "", true}),
              Result<void>(fail("the NAS client has stopped")));
}

TEST(NasStatus, MirrorPathThatIsNotUtf8IsShownWithReplacementCharacters) {
    testsupport::TempDir dir;
    // The byte 0xFF cannot occur in UTF-8. It is replaced only in the text that is shown, as the
    // three bytes EF BF BD, while the saved list is still found in the folder with the raw name.
    fs::path data = dir.path() / "d\xff";
    fs::create_directories(data);
    engine::Engine e(engine::Folders{data, data, data, data}, "test", engine::EventSink{});
    ASSERT_TRUE(nas::save_list(data.string(), {Share{"n1", "A", "h", "", true}}));
    auto views = nas::list_with_status(e);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].local, (dir.path() / "d\xEF\xBF\xBD" / "nas" / "n1").string());
}

// ---------------------------------------------------------------------------
// The sync before a scan

void put_photo(const fs::path& p, char seed) {
    // The content is 9000 copies of one character, not a real image. The size comes back as
    // bytes_total in the progress events, and the character tells which file was copied.
    std::string bytes(9000, seed);
    fs::create_directories(p.parent_path());
    testsupport::write_file(p, bytes);
    testsupport::open_up(p.parent_path());
}

// Two folders of the "photos" share ("<tag>1" with one.jpg, "<tag>2" with two.jpg)
// on the guest source "n1" and its mirror folder.
struct TwoFolders {
    TwoFolders(const testsupport::SambaServer& server, World& s, const std::string& tag, char seed)
        : a(server, "photos", tag + "1"), b(server, "photos", tag + "2"), mirror(s.data / "nas" / "n1") {
        put_photo(a.root / "one.jpg", seed);
        // The second file gets the next character, for example 'b' after 'a', so two files that
        // were mixed up would be noticed.
        put_photo(b.root / "two.jpg", static_cast<char>(seed + 1));
        s.save({guest(server, "n1", "Home")});
    }
    // Tests unpack this struct with structured bindings as a, b and mirror, so a new or moved
    // member breaks them. The order also fixes the order of initialisation.
    testsupport::ShareFolder a, b;
    fs::path mirror;
};

// A TCP relay on loopback in front of a server: cut() closes it and resets every link through
// it, as a server switched off in the middle of a session would look.
class Relay {
public:
    explicit Relay(uint16_t target) : target_(target) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The address holds port 0, so the system picks a free port and getsockname reads it back
        // for host().
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            ADD_FAILURE() << "the relay cannot listen";
        port_ = ntohs(a.sin_port);
        // The thread starts last because run() uses the listening socket, which must be ready by
        // then.
        thread_ = std::thread([this] { run(); });
    }
    // A thread that is still joinable when destroyed ends the program, so the destructor always
    // goes through cut().
    ~Relay() { cut(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    void cut() {
        // A test may cut the relay itself before the destructor does so again. The exchange lets
        // only the first call through; a second would join a finished thread and close the
        // descriptors twice.
        if (stopped_.exchange(true)) return;
        // links_ has no lock and belongs to the relay thread while that runs, so the thread must
        // have ended before the sockets are closed here.
        thread_.join();
        ::close(listen_);
        for (int fd : links_) {
            // Lingering switched on with a time of zero makes close() reset the connection instead
            // of ending it in the normal way, so the client sees a broken link.
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
    }

private:
    // Returns a connected socket that the caller must close, or -1 with nothing left open.
    int dial() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        return -1;
    }

    // links_ holds pairs: [2k] the client's end, [2k + 1] the server's.
    void run() {
        while (!stopped_) {
            // The list is rebuilt each round: entry 0 is the listener and entry i stands for
            // links_[i - 1].
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (int fd : links_) fds.push_back({fd, POLLIN, 0});
            // The 20 ms limit lets the loop notice stopped_ even when no data comes, so cut() does
            // not wait long in its join.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int client = ::accept(listen_, nullptr, nullptr);
                int server = client >= 0 ? dial() : -1;
                // Both ends are added together or not at all. A client whose server cannot be
                // reached is closed, because a single entry would shift the pairs after it.
                if (server >= 0) {
                    links_.push_back(client);
                    links_.push_back(server);
                } else if (client >= 0) {
                    ::close(client);
                }
            }
            // The bound is the size of fds, not of links_: a pair accepted in this round has no
            // poll result until the next one.
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const size_t k = i - 1;
                // Flipping the lowest bit finds the partner in a pair: 0 and 1 swap, and so do 2
                // and 3.
                const int to = links_[k ^ 1];
                char buf[65536];
                const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    // A write may take fewer bytes than offered, so the rest is sent from where
                    // the last one stopped.
                    for (ssize_t at = 0; at < got;) {
                        const ssize_t put = ::write(to, buf + at, static_cast<size_t>(got - at));
                        if (put <= 0) break;
                        at += put;
                    }
                } else {
                    ::shutdown(to, SHUT_WR);
                }
            }
        }
    }

    uint16_t target_;
    uint16_t port_ = 0;
    int listen_ = -1;
    std::vector<int> links_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// Expects text that ends in a colon and a number; stoi throws when no digits follow the last
// colon.
uint16_t port_of(const std::string& host) {
    return static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
}

struct MirrorSync : ::testing::Test {
    // The hook is not tied to an Engine, so it would carry over into other tests. The comma
    // operator runs left to right: the former hook is saved before the real one is installed, and
    // TearDown puts it back.
    void SetUp() override { saved = nas::set_mirror_sync(nullptr), nas::install_mirror_sync(); }
    void TearDown() override { nas::set_mirror_sync(saved); }
    nas::MirrorSync saved;
};

TEST_F(MirrorSync, EachMirroredFolderIsSyncedWithProgressAndOthersAreLeftAlone) {
    REQUIRE_SAMBA(server);
    World s;
    TwoFolders two(server, s, "status-a", 'a');
    const auto& [a, b, mirror] = two;
    const auto never = [] { return false; };

    // A successful result holds true when an old mirror had to stand in for a sync. A folder
    // outside the mirror needs no sync, so this gives false and sends no event.
    auto outside = nas::sync_for_scan(*s.engine, {s.dir.path().string()}, never);
    ASSERT_TRUE(outside);
    EXPECT_FALSE(*outside);
    EXPECT_TRUE(s.recorder.named("nas-progress").empty());

    auto r = nas::sync_for_scan(*s.engine, {(mirror / a.nas_path).string(), (mirror / b.nas_path).string()}, never);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << s.log();
    EXPECT_EQ(testsupport::read_file(mirror / a.nas_path / "one.jpg"), std::string(9000, 'a'));
    EXPECT_EQ(testsupport::read_file(mirror / b.nas_path / "two.jpg"), std::string(9000, 'a' + 1));

    auto progress = s.recorder.named("nas-progress");
    std::vector<std::string> texts;
    for (const auto& p : progress) texts.push_back(json::to_string(p));
    // Progress is counted per folder: it runs from 0 to 1 twice instead of once from 0 to 2.
    const std::vector<std::string> expected = {
        R"({"share":"photos","done":0,"total":1,"bytes_done":0,"bytes_total":9000})",
        R"({"share":"photos","done":1,"total":1,"bytes_done":9000,"bytes_total":9000})",
        R"({"share":"photos","done":0,"total":1,"bytes_done":0,"bytes_total":9000})",
        R"({"share":"photos","done":1,"total":1,"bytes_done":9000,"bytes_total":9000})"};
    EXPECT_EQ(texts, expected);
}

TEST_F(MirrorSync, UnreachableOrFailedSyncFallsBackToTheMirrorAndGoesOn) {
    REQUIRE_SAMBA(server);
    World s;
    testsupport::ShareFolder good(server, "photos", "status-good");
    put_photo(good.root / "ok.jpg", 'g');
    Share off{"n1", "Off", server.server(), "", false};
    Share home = guest(server, "n2", "Home");
    s.save({off, home});
    const fs::path off_mirror = s.data / "nas" / "n1" / "photos" / "old";
    // The source is turned off and cannot fill its mirror, so the test puts the earlier copy there
    // by hand.
    put_photo(off_mirror / "kept.jpg", 'k');
    const fs::path home_mirror = s.data / "nas" / "n2";

    // The failing folders come first, one on a source that is off and one that does not exist on
    // the share, so the third is synced only if neither failure ends the loop.
    auto r = nas::sync_for_scan(*s.engine,
                                {off_mirror.string(), (home_mirror / "photos" / "status-missing").string(),
                                 (home_mirror / good.nas_path).string()},
                                [] { return false; });
    ASSERT_TRUE(r) << r.error();
    // One folder that fell back is enough to make the whole result true, although the last one was
    // synced.
    EXPECT_TRUE(*r);
    const std::string log = s.log();
    // The two log texts tell the cases apart. This one says the NAS cannot be reached and the
    // photos of the last sync are used; the next says the sync did not finish and what the mirror
    // already holds is used.
    EXPECT_NE(log.find("NAS 连不上，用本机镜像里上次同步的照片：the NAS \"Off\" is turned off in Settings"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("NAS 同步没完成，用本机镜像里已有的照片："), std::string::npos) << log;
    EXPECT_NE(log.find("Home: "), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(off_mirror / "kept.jpg"));                 // the old mirror stays for the scan
    EXPECT_TRUE(fs::exists(home_mirror / good.nas_path / "ok.jpg"));  // later folders are still synced
}

TEST_F(MirrorSync, AServerGoneMidSessionReadsAsOutOfReachWithWhy) {
    REQUIRE_SAMBA(server);
    World s;
    testsupport::ShareFolder a(server, "photos", "status-gone");
    put_photo(a.root / "one.jpg", 'z');
    Relay relay(port_of(server.server()));
    // The source points at the relay, not at the server, so the later cut hits the session that
    // the first probe opened.
    s.save({Share{"n1", "Home", relay.host(), "", true}});
    const fs::path folder = s.data / "nas" / "n1" / a.nas_path;
    auto r = nas::sync_for_probe(*s.engine, {folder.string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    ASSERT_TRUE(fs::exists(folder / "one.jpg"));

    relay.cut();
    r = nas::sync_for_probe(*s.engine, {folder.string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);                             // the mirror stands in
    EXPECT_TRUE(fs::exists(folder / "one.jpg"));
    // Not "connected" with no error: out of reach, and why.
    auto views = nas::list_with_status(*s.engine);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_FALSE(views[0].connected);
    ASSERT_TRUE(views[0].error.has_value());
    EXPECT_TRUE(views[0].error->starts_with("net:")) << *views[0].error;
}

TEST_F(MirrorSync, CancellingDuringASyncStopsBeforeTheNextFolder) {
    REQUIRE_SAMBA(server);
    World s;
    TwoFolders two(server, s, "status-c", '1');
    const auto& [a, b, mirror] = two;
    auto r = nas::sync_for_scan(*s.engine, {(mirror / a.nas_path).string(), (mirror / b.nas_path).string()},
                                [] { return true; });
    // Cancelling is an error, not a fallback: the result holds no value, and a scan does not go on
    // with the mirror.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_FALSE(fs::exists(mirror / b.nas_path / "two.jpg"));
}

TEST_F(MirrorSync, ProbeIsStoppedOnlyByCancellingEveryScan) {
    REQUIRE_SAMBA(server);
    World s;
    testsupport::ShareFolder a(server, "photos", "status-p");
    put_photo(a.root / "one.jpg", 'p');
    s.save({guest(server, "n1", "Home")});
    const fs::path folder = s.data / "nas" / "n1" / a.nas_path;
    auto first = engine::register_scan(s.engine, std::string("project"));

    // A project's scan replaced while the probe copies: the probe goes on.
    s.recorder.on_event = [&](std::string_view) { engine::register_scan(s.engine, std::string("project")); };
    auto r = nas::sync_for_probe(*s.engine, {folder.string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::exists(folder / "one.jpg"));
    // Shows that the hook really ran during the probe; without this the success above would prove
    // little.
    EXPECT_FALSE(engine::job_still_current(first));

    // Every scan cancelled while it copies: the probe stops.
    fs::remove_all(s.data / "nas");
    s.recorder.on_event = [&](std::string_view) { ++s.engine->cancel_generation; };
    r = nas::sync_for_probe(*s.engine, {folder.string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
}

}  // namespace
