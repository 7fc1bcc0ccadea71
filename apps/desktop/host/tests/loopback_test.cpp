#include "loopback.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include "json/json.h"
#include "program.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using pagetest::Client;
using pagetest::Program;
using testsupport::TempDir;

TEST_F(Program, AnswersCallsOverHttpWithTheToken) {
    EXPECT_EQ(fs::status(info).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(token.size(), 32u);
    Client c(port);
    auto logs = c.invoke("diagnostics_dir", "{}", token);
    EXPECT_EQ(logs.status, 200u);
    EXPECT_EQ(
        logs.body,
        json::to_string(json::Value(json::Object({{"ok", (dir / "data" / "com.zephlin.app" / "logs").string()}}))));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "com.zephlin.app" / "logs"));
    EXPECT_EQ(c.invoke("Diagnostics_dir", "", token).body, R"({"error":"Command Diagnostics_dir not found"})");
    EXPECT_EQ(
        c.invoke("scan_cancel", R"({"key":5})", token).body,
        R"({"error":"invalid args `key` for command `scan_cancel`: invalid type: integer `5`, expected a string"})");
    EXPECT_EQ(c.invoke("scan_cancel", "", token).body, R"({"ok":null})");
    EXPECT_EQ(c.invoke("scan_cancel", "{not json", token).status, 400u);
    EXPECT_EQ(stop(), 0);
}

TEST_F(Program, RefusesRequestsWithoutTheTokenOrFromAnotherSite) {
    Client c(port);
    std::string loopback_origin = "http://127.0.0.1:" + std::to_string(port);
    std::string localhost = "localhost:" + std::to_string(port);
    std::string wrong = token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string token;
        std::vector<std::pair<std::string, std::string>> headers;
        guint status;
    };
    std::vector<Case> cases{
        {"no token", "", {}, 401},
        {"wrong token", wrong, {}, 401},
        {"short token", token.substr(0, 31), {}, 401},
        {"foreign Host", token, {{"Host", "evil.example"}}, 403},
        {"foreign Host with the port", token, {{"Host", "evil.example:" + std::to_string(port)}}, 403},
        {"foreign Origin", token, {{"Origin", "http://evil.example"}}, 403},
        {"null Origin", token, {{"Origin", "null"}}, 403},
        {"loopback Origin", token, {{"Origin", loopback_origin}}, 200},
        {"localhost Host", token, {{"Host", localhost}}, 200},
    };
    for (auto& k : cases) {
        std::vector<std::pair<const char*, const char*>> headers;
        for (auto& [name, value] : k.headers) headers.emplace_back(name.c_str(), value.c_str());
        auto r = c.invoke("scan_cancel", "{}", k.token, headers);
        EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
        if (k.status != 200) {
            EXPECT_EQ(r.body, R"({"error":"request refused"})") << k.what;
        }
    }
    EXPECT_EQ(c.invoke("scan_cancel", "", token, {}, "GET").status, 405u);
}

TEST_F(Program, AnswersCallsOverTheWebSocketByTheirIds) {
    {
        Client refused(port);
        EXPECT_FALSE(refused.open_ws(""));
        EXPECT_FALSE(refused.open_ws("?token=" + token, "http://evil.example"));
    }
    Client c(port);
    ASSERT_TRUE(c.open_ws("?token=" + token)) << c.why;
    c.send(R"({"id":1,"cmd":"diagnostics_dir","args":{}})");
    c.send(R"({"id":"two","cmd":"no_such_command"})");
    c.send(R"({"id":3,"cmd":"scan_cancel","args":{"key":null}})");
    c.send(R"({"id":4})");
    c.send("not json");
    std::string logs = json::to_string(json::Value((dir / "data" / "com.zephlin.app" / "logs").string()));
    EXPECT_EQ(c.next(), R"({"id":1,"ok":)" + logs + "}");
    EXPECT_EQ(c.next(), R"({"id":"two","error":"Command no_such_command not found"})");
    EXPECT_EQ(c.next(), R"({"id":3,"ok":null})");
    EXPECT_EQ(c.next(), R"({"id":4,"error":"a call needs \"cmd\""})");
    auto bad = c.next();
    EXPECT_TRUE(bad.starts_with(R"({"id":null,"error":")")) << bad;
}

// The system's request to end goes through the quit handshake: the page hears
// "flush-before-quit" once, and its quit_ready ends the program with 0 at once.
TEST_F(Program, EndsAfterThePageAnswersFlushBeforeQuit) {
    Client c(port);
    ASSERT_TRUE(c.open_ws("?token=" + token)) << c.why;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGTERM);
    kill(pid, SIGINT);  // a second request while the first is under way is held back too
    EXPECT_EQ(c.next(), R"({"event":"flush-before-quit","payload":null})");
    auto asked = std::chrono::steady_clock::now();
    c.send(R"({"id":1,"cmd":"quit_ready","args":{}})");
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LoopbackHost, EventsFromAnyThreadReachEveryPageInOrder) {
    GMainContext* context = g_main_context_new();
    host::LoopbackHost h([](lib::Call) { return false; }, "", context);
    auto listened = h.listen(0);
    ASSERT_TRUE(listened) << listened.error();
    std::thread loop([&] { h.run(); });
    {
        Client a(h.port()), b(h.port());
        ASSERT_TRUE(a.open_ws("?token=" + h.token())) << a.why;
        ASSERT_TRUE(b.open_ws("?token=" + h.token())) << b.why;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both sockets registered on the host
        std::thread emitter([&] {
            for (int i = 0; i < 20; ++i) h.emit("scan-progress", R"({"done":)" + std::to_string(i) + "}");
            h.emit("menu", R"("undo")");
        });
        emitter.join();
        for (Client* c : {&a, &b}) {
            for (int i = 0; i < 20; ++i) {
                EXPECT_EQ(c->next(), R"({"event":"scan-progress","payload":{"done":)" + std::to_string(i) + "}}");
            }
            EXPECT_EQ(c->next(), R"({"event":"menu","payload":"undo"})");
        }
        // An unknown command is rejected by the host itself.
        a.send(R"({"id":9,"cmd":"anything"})");
        EXPECT_EQ(a.next(), R"({"id":9,"error":"Command anything not found"})");
        // Large arguments (a whole project list) pass in one message.
        a.send(R"({"id":10,"cmd":"projects_save","args":{"json":")" + std::string(2 << 20, 'x') + R"("}})");
        EXPECT_EQ(a.next(), R"({"id":10,"error":"Command projects_save not found"})");
    }
    h.quit(0);
    loop.join();
    g_main_context_unref(context);
}

}  // namespace
