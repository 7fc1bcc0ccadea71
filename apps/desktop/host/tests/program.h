// The page's side of the loopback bridge for tests: plain HTTP calls and one WebSocket
// (Client), and the real zephlin program started with the loopback host in a data
// folder of its own (Program).
#pragma once

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "testsupport.h"

namespace pagetest {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The host's name and port for the port ("<name>.localhost:<port>"), as a host or a
// program started by a test told it (named), else the plain loopback address, which the
// host refuses but for its page without a session.
inline std::map<uint16_t, std::string>& host_names() {
    static std::map<uint16_t, std::string> names;
    return names;
}
inline void named(uint16_t port, const std::string& url_or_name) {
    std::string name = url_or_name;
    if (size_t scheme = name.find("://"); scheme != std::string::npos) name = name.substr(scheme + 3);
    name = name.substr(0, name.find_first_of(":/"));
    host_names()[port] = name;
}
inline std::string authority(uint16_t port) {
    auto it = host_names().find(port);
    return (it == host_names().end() ? std::string("127.0.0.1") : it->second) + ":" + std::to_string(port);
}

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
        std::string url = "http://" + authority(port_) + "/invoke/" + name;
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
    bool open_ws(const std::string& query, const char* origin = nullptr,
                 std::vector<std::pair<const char*, const char*>> headers = {},
                 std::vector<std::string> protocols = {}) {
        Own own(context_);
        std::string url = "ws://" + authority(port_) + "/ws" + query;
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        for (auto& [k, v] : headers) soup_message_headers_replace(soup_message_get_request_headers(msg), k, v);
        std::vector<char*> offered;
        for (std::string& p : protocols) offered.push_back(p.data());
        offered.push_back(nullptr);
        soup_session_websocket_connect_async(
            session_, msg, origin, protocols.empty() ? nullptr : offered.data(), G_PRIORITY_DEFAULT, nullptr,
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
    // The next message of the WebSocket; empty after `wait` without one (by default a minute,
    // a limit only a message that never comes reaches).
    std::string next(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
        spin([&] { return !messages_.empty(); }, wait);
        if (messages_.empty()) return {};
        std::string m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }

    // True once the host has closed the WebSocket (waits up to a minute).
    bool closed() {
        auto gone = [&] { return !ws_ || soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_CLOSED; };
        spin(gone);
        return gone();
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
    void spin(F&& done, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
        Own own(context_);
        auto deadline = std::chrono::steady_clock::now() + wait;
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
    void SetUp() override { start(); }
    // Descriptors the program may open (0: as inherited).
    virtual rlim_t descriptors() const { return 0; }
    // Variables set for the program, beside its folders.
    virtual std::vector<std::pair<std::string, std::string>> environment() const { return {}; }
    // Where its standard error goes (empty: the test's own).
    virtual fs::path error_file() const { return {}; }
    // The folder it starts in (empty: the test's own).
    virtual fs::path working_folder() const { return {}; }
    void start() {
        info = dir / "info.json";
        fs::remove(info);
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        rlim_t limit = descriptors();
        auto env = environment();
        fs::path errors = error_file();
        fs::path working = working_folder();
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (limit) {
                rlimit l{limit, limit};
                setrlimit(RLIMIT_NOFILE, &l);
            }
            // The sanitizer holds freed memory back for a while; memory checks want it returned.
            const char* asan = getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=4").c_str(), 1);
            setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
            setenv("ZL_RESOURCE_DIR", (dir / "resources").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
            for (auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            if (!errors.empty()) freopen(errors.c_str(), "w", stderr);
            if (!working.empty() && chdir(working.c_str()) != 0) _exit(126);
            std::string exe = (testsupport::bin_dir() / "zephlin").string();
            std::string info_arg = "--loopback-info=" + info.string();
            execl(exe.c_str(), exe.c_str(), "--loopback", info_arg.c_str(), nullptr);
            _exit(127);
        }
        // A minute: the sanitizer build starts slowly on a loaded machine.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto text = testsupport::read_file(info);
            if (!text.empty() && text.back() == '\n') {
                auto v = json::parse(text);
                ASSERT_TRUE(v) << text;
                port = static_cast<uint16_t>(*testsupport::member(*v, "port").get_u64());
                token = *testsupport::member(*v, "token").get_string();
                url = *testsupport::member(*v, "url").get_string();
                named(port, url);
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

    // Sends a call over the WebSocket and reads until its answer (the value, or the error
    // text), keeping the events met on the way in `events`.
    Result<json::Value> ws_call(Client& c, const std::string& cmd, json::Value args) {
        const int id = ++last_id;
        json::Object msg(json::Order::insertion);
        msg.set("id", id);
        msg.set("cmd", cmd);
        msg.set("args", std::move(args));
        c.send(json::to_string(json::Value(std::move(msg))));
        for (;;) {
            std::string text = c.next();
            if (text.empty()) return fail(cmd + ": no answer");
            auto v = json::parse(text, json::Order::insertion);
            if (!v) {
                ADD_FAILURE() << "not JSON: " << text.substr(0, 200);
                continue;
            }
            if (const json::Value* event = v->find("event")) {
                events[*event->get_string()].push_back(*v->find("payload"));
                continue;
            }
            if (v->find("id") && testsupport::member(*v, "id").get_u64() == static_cast<uint64_t>(id)) {
                if (const json::Value* error = v->find("error")) {
                    return fail(error->get_string() ? *error->get_string() : json::to_string(*error));
                }
                return *v->find("ok");
            }
        }
    }

    TempDir dir;
    fs::path info;
    pid_t pid = -1;
    uint16_t port = 0;
    std::string token;
    std::string url;  // the address that opens the page, once
    std::map<std::string, std::vector<json::Value>> events;
    int last_id = 0;
};

}  // namespace pagetest
