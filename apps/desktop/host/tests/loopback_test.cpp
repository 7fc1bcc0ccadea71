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
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A page's side of the bridge: plain HTTP calls and one WebSocket, each on a main
// context of its own so that the test thread drives it.
class Client {
public:
    explicit Client(uint16_t port) : port_(port), context_(g_main_context_new()) {
        Own own(context_);
        session_ = soup_session_new();
    }
    ~Client() {
        {
            Own own(context_);
            if (ws_) g_object_unref(ws_);
            g_object_unref(session_);
        }
        g_main_context_unref(context_);
    }

    struct Reply {
        guint status = 0;
        std::string body;
    };
    // POST /invoke/<name>; headers as (name, value), a value of nullptr removes the header.
    Reply invoke(const std::string& name, const std::string& body, const std::string& token,
                 std::vector<std::pair<const char*, const char*>> headers = {}, const char* method = "POST") {
        Own own(context_);
        std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/invoke/" + name;
        SoupMessage* msg = soup_message_new(method, url.c_str());
        SoupMessageHeaders* h = soup_message_get_request_headers(msg);
        if (!token.empty()) soup_message_headers_replace(h, "X-Zephlin-Token", token.c_str());
        for (auto& [k, v] : headers) {
            if (v) soup_message_headers_replace(h, k, v);
        }
        if (std::string_view(method) == "POST") {
            GBytes* b = g_bytes_new(body.data(), body.size());
            soup_message_set_request_body_from_bytes(msg, "application/json", b);
            g_bytes_unref(b);
        }
        GError* error = nullptr;
        GBytes* got = soup_session_send_and_read(session_, msg, nullptr, &error);
        Reply r;
        r.status = soup_message_get_status(msg);
        if (got) {
            gsize n = 0;
            const char* d = static_cast<const char*>(g_bytes_get_data(got, &n));
            r.body.assign(d ? d : "", n);
            g_bytes_unref(got);
        }
        if (error) {
            r.body = error->message;
            g_error_free(error);
        }
        g_object_unref(msg);
        return r;
    }

    // Opens the WebSocket; false with the reason in `why` when the server refused it.
    bool open_ws(const std::string& query, const char* origin = nullptr) {
        Own own(context_);
        std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws" + query;
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        soup_session_websocket_connect_async(
            session_, msg, origin, nullptr, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<Client*>(data);
                GError* error = nullptr;
                self->ws_ = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
                if (error) {
                    self->why = error->message;
                    g_error_free(error);
                }
                self->connect_done_ = true;
            },
            this);
        spin([&] { return connect_done_; });
        g_object_unref(msg);
        if (!ws_) return false;
        g_signal_connect(ws_, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* m, gpointer data) {
                             gsize n = 0;
                             const char* d = static_cast<const char*>(g_bytes_get_data(m, &n));
                             static_cast<Client*>(data)->messages_.emplace_back(d ? d : "", n);
                         }),
                         this);
        return true;
    }
    void send(const std::string& text) {
        Own own(context_);
        soup_websocket_connection_send_text(ws_, text.c_str());
    }
    // The next message of the WebSocket; empty after 10 s without one.
    std::string next() {
        spin([&] { return !messages_.empty(); });
        if (messages_.empty()) return {};
        std::string m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }

    std::string why;

private:
    // Makes the client's context the thread's default while it lives.
    struct Own {
        explicit Own(GMainContext* c) : c(c) { g_main_context_push_thread_default(c); }
        ~Own() { g_main_context_pop_thread_default(c); }
        GMainContext* c;
    };
    template <typename F>
    void spin(F&& done) {
        Own own(context_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context_, FALSE);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(context_, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    uint16_t port_;
    GMainContext* context_;
    SoupSession* session_;
    SoupWebsocketConnection* ws_ = nullptr;
    bool connect_done_ = false;
    std::deque<std::string> messages_;
};

// The real program with the loopback host, in a data folder of its own.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        info = dir / "info.json";
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
            setenv("ZL_RESOURCE_DIR", (dir / "resources").c_str(), 1);
            std::string exe = (testsupport::bin_dir() / "zephlin").string();
            std::string info_arg = "--loopback-info=" + info.string();
            execl(exe.c_str(), exe.c_str(), "--loopback", info_arg.c_str(), nullptr);
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto text = testsupport::read_file(info);
            if (!text.empty() && text.back() == '\n') {
                auto v = json::parse(text);
                ASSERT_TRUE(v) << text;
                port = static_cast<uint16_t>(*v->find("port")->get_u64());
                token = *v->find("token")->get_string();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the program did not start";
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Ends the program with SIGTERM and answers its exit status.
    int stop() {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    TempDir dir;
    fs::path info;
    pid_t pid = -1;
    uint16_t port = 0;
    std::string token;
};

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
