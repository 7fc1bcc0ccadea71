#include "loopback.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

#include "json/json.h"
#include "local_files.h"
#include "loopback_keep.h"
#include "page_server.h"
#include "program.h"
#include "shell/asset_scope.h"
#include "shell/dispatch.h"
#include "shell/quit.h"
#include "socket_churn.h"
#include "child_exit.h"
#include "ending.h"
#include "fifo.h"
#include "stalled_share.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using pagetest::Client;
using pagetest::Program;
using testsupport::TempDir;

// A bare TCP connection to the host, for what a well-behaved client never sends.
class Raw {
public:
    explicit Raw(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw() {
        if (fd_ >= 0) close(fd_);
    }
    Raw(const Raw&) = delete;
    // Sends all of it; false once the host has closed its side.
    bool send(std::string_view bytes) { return churn::send_all(fd_, bytes); }
    // What arrives until the host closes or `wait` passes without a byte; `closed` says which.
    std::string receive(std::chrono::milliseconds wait, bool* closed = nullptr, size_t enough = SIZE_MAX) {
        std::string got;
        if (closed) *closed = false;
        while (got.size() < enough) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // The status of the first answer, 0 when none came in time.
    int status(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        std::string head = receive(wait, nullptr, 12);
        return head.size() >= 12 && head.starts_with("HTTP/1.") ? std::stoi(head.substr(9, 3)) : 0;
    }
    // A whole answer with a length, head and body, read to its end so that the next one on
    // the connection starts clean; empty when none came in time.
    std::string whole(std::chrono::milliseconds wait = std::chrono::milliseconds(10'000)) {
        std::string got;
        for (;;) {
            size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = got.find("Content-Length: ");
                size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
                if (got.size() >= end + 4 + length) return got;
            }
            std::string more = receive(wait, nullptr, 1);
            if (more.empty()) return {};
            got += more;
        }
    }
    // The status of a whole answer (see whole); 0 when none came in time.
    int answer(std::chrono::milliseconds wait = std::chrono::milliseconds(10'000)) {
        std::string got = whole(wait);
        return got.starts_with("HTTP/1.") ? std::stoi(got.substr(9, 3)) : 0;
    }
    bool connected = false;

private:
    int fd_;
};

std::string post_head(uint16_t port, const std::string& token, uint64_t length, std::string extra = {}) {
    std::string head = "POST /invoke/scan_cancel HTTP/1.1\r\nHost: " + pagetest::authority(port) + "\r\n";
    if (!token.empty()) head += "X-Zephlin-Token: " + token + "\r\n";
    return head + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The resident memory of a process in bytes.
uint64_t resident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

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

// The road to the page that puts no secret on a command line: a file only its owner reads,
// which sends the browser on to the address, and is gone when the program ends.
TEST_F(Program, KeepsTheOpeningAddressInAFileOnlyItsOwnerReads) {
    auto v = json::parse(testsupport::read_file(info));
    ASSERT_TRUE(v);
    fs::path file = *testsupport::member(*v, "open_file").get_string();
    EXPECT_EQ(file, dir / "runtime" / "zephlin" / ("open-" + std::to_string(port) + ".html"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string url = *testsupport::member(*v, "url").get_string();
    EXPECT_NE(testsupport::read_file(file).find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"),
              std::string::npos);
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Program, RefusesRequestsWithoutTheTokenOrFromAnotherSite) {
    Client c(port);
    std::string own_origin = "http://" + pagetest::authority(port);
    std::string loopback_origin = "http://127.0.0.1:" + std::to_string(port);
    std::string localhost = "localhost:" + std::to_string(port);
    std::string other_name = "zephlin-" + std::string(32, '0') + ".localhost:" + std::to_string(port);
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
        {"the run's own Origin", token, {{"Origin", own_origin}}, 200},
        // Only this run's origin: one that another program could have served before gets
        // nothing, the plain loopback address included.
        {"loopback Origin", token, {{"Origin", loopback_origin}}, 403},
        {"loopback Host", token, {{"Host", "127.0.0.1:" + std::to_string(port)}}, 403},
        {"localhost Host", token, {{"Host", localhost}}, 403},
        {"another run's name", token, {{"Host", other_name}}, 403},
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

TEST_F(Program, ChecksARequestBeforeReadingItsBody) {
    // Refused on its headers: the client that waits before sending its body is told at once.
    Raw waits(port);
    ASSERT_TRUE(waits.send(post_head(port, "", 768u << 20, "Expect: 100-continue\r\n")));
    EXPECT_EQ(waits.status(), 401);
    Raw too_large(port);
    ASSERT_TRUE(too_large.send(post_head(port, token, 768u << 20, "Expect: 100-continue\r\n")));
    EXPECT_EQ(too_large.status(), 413);

    // One that sends its body anyway is read, and none of it is kept.
    uint64_t before = resident(pid);
    Raw pushes(port);
    ASSERT_TRUE(pushes.send(post_head(port, "", 768u << 20)));
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 256 && pushes.send(block); ++i) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(resident(pid), before + (64u << 20)) << "before: " << before;

    // Two Host lines are a malformed request, even when one of them is right.
    std::string host = "Host: " + pagetest::authority(port) + "\r\n";
    for (std::string second : {host, std::string("Host: evil.example\r\n")}) {
        Raw twice(port);
        ASSERT_TRUE(twice.send(post_head(port, token, 2, second) + "{}"));
        EXPECT_EQ(twice.status(), 400) << second;
    }
    Raw once(port);
    ASSERT_TRUE(once.send(post_head(port, token, 2) + "{}"));
    EXPECT_EQ(once.status(), 200);
}

// The page's cookie as the opening address hands it out ("zl_session=...").
std::string page_cookie(uint16_t port, const std::string& url) {
    Raw opener(port);
    std::string target = url.substr(url.find("/?open="));
    EXPECT_TRUE(opener.send("GET " + target + " HTTP/1.1\r\nHost: " + pagetest::authority(port) +
                            "\r\nConnection: close\r\n\r\n"));
    std::string answer = opener.receive(std::chrono::milliseconds(5000));
    size_t at = answer.find("Set-Cookie: ");
    if (at == std::string::npos) return {};
    at += 12;
    return answer.substr(at, answer.find(';', at) - at);
}

// A process without the token, sending bodies the host has not admitted and holding back
// their last byte: none of those bytes is kept, whatever road the request takes.
TEST_F(Program, KeepsNoBodyOfARequestItHasNotAdmitted) {
    std::string cookie = "Cookie: " + page_cookie(port, *testsupport::member(*json::parse(testsupport::read_file(info)), "url").get_string());
    ASSERT_TRUE(cookie.find("zl_session=") != std::string::npos) << cookie;
    std::string host = "Host: " + pagetest::authority(port) + "\r\n";
    struct Case {
        const char* what;
        std::string head;
        int status;
    };
    const std::vector<Case> cases{
        {"an opening GET with any secret", "GET /?open=x HTTP/1.1\r\n" + host, 400},
        {"a GET of the page with the cookie", "GET / HTTP/1.1\r\n" + host + cookie + "\r\n", 400},
        {"a POST to the page with the cookie", "POST / HTTP/1.1\r\n" + host + cookie + "\r\n", 405},
        {"a GET of a file with the cookie", "GET /asset/x/etc/passwd HTTP/1.1\r\n" + host + cookie + "\r\n", 401},
    };
    // Told at once when it waits before sending its body.
    for (const Case& k : cases) {
        Raw waits(port);
        ASSERT_TRUE(waits.send(k.head + "Expect: 100-continue\r\nContent-Length: 1024\r\n\r\n"));
        EXPECT_EQ(waits.status(), k.status) << k.what;
    }
    constexpr size_t kEach = 16u << 20;
    uint64_t before = resident(pid);
    std::vector<std::unique_ptr<Raw>> held;
    std::vector<std::thread> senders;
    for (const Case& k : cases) {
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<Raw>(port));
            senders.emplace_back([&k, r = held.back().get()] {
                if (!r->send(k.head + "Content-Length: " + std::to_string(kEach) + "\r\n\r\n")) return;
                std::string block(1u << 20, 'x');
                for (size_t sent = 0; sent + block.size() < kEach; sent += block.size()) {
                    if (!r->send(block)) return;
                }
                (void)r->send(std::string(kEach % block.size() ? kEach % block.size() - 1 : block.size() - 1, 'x'));
            });
        }
    }
    for (std::thread& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t during = resident(pid);
    std::printf("resident before the flood %llu MiB, with %zu bodies of %zu MiB held %llu MiB\n",
                static_cast<unsigned long long>(before >> 20), held.size(), kEach >> 20,
                static_cast<unsigned long long>(during >> 20));
    EXPECT_LT(during, before + (32u << 20));
    Client c(port);
    EXPECT_EQ(c.invoke("scan_cancel", "{}", token).status, 200u);
}

// The program with ZL_INVOKE_TRACE=1, its standard error in a file.
class TracingProgram : public Program {
protected:
    std::vector<std::pair<std::string, std::string>> environment() const override {
        return {{"ZL_INVOKE_TRACE", "1"}};
    }
    fs::path error_file() const override { return dir / "errors.txt"; }
};

TEST_F(TracingProgram, WritesEveryCallOfBothRoadsToStandardError) {
    Client c(port);
    EXPECT_EQ(c.invoke("scan_cancel", R"({"key":"over http"})", token).status, 200u);
    ASSERT_TRUE(c.open_ws("?token=" + token)) << c.why;
    ASSERT_TRUE(ws_call(c, "scan_cancel", json::Value(json::Object({{"key", "over the socket"}}))));
    // A secret stays out of the trace.
    (void)ws_call(c, "nas_probe", json::Value(json::Object({{"password", "hunter2"}})));
    std::string errors = testsupport::read_file(dir / "errors.txt");
    EXPECT_NE(errors.find(R"(zephlin: invoke scan_cancel {"key":"over http"})"), std::string::npos) << errors;
    EXPECT_NE(errors.find(R"(zephlin: invoke scan_cancel {"key":"over the socket"})"), std::string::npos) << errors;
    EXPECT_NE(errors.find("zephlin: invoke nas_probe"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("hunter2"), std::string::npos) << errors;
}

// Fewer descriptors than the connections a client opens.
class ProgramWithFewDescriptors : public Program {
protected:
    rlim_t descriptors() const override { return 128; }
};

TEST_F(ProgramWithFewDescriptors, GoesOnAcceptingOnceConnectionsThatExhaustedItClose) {
    {
        std::vector<std::unique_ptr<Raw>> idle;
        for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Raw>(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Client c(port);
    auto r = c.invoke("scan_cancel", "{}", token);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":null})");
}

// A browser opens and closes connections as it goes: each one's descriptor and slot come back
// once its peer has closed it, after its answer or before it asked anything, so that many
// more connections than the program has descriptors are answered one after another.
TEST_F(ProgramWithFewDescriptors, GivesBackTheConnectionsThatTheirPeersClosed) {
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0) Raw silent(port);
        Raw call(port);
        ASSERT_TRUE(call.send(post_head(port, token, 2) + "{}")) << "call " << i;
        ASSERT_EQ(call.answer(), 200) << "call " << i;
    }
}

// A share that has stopped answering under the program's home, mounted once the program
// runs; the desktop's opener is one that does nothing.
class ProgramWithAStalledShare : public Program {
protected:
    void SetUp() override {
        fs::create_directories(dir / "bin");
        testsupport::write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
        Program::SetUp();
        share = std::make_unique<testsupport::StalledShare>(share_point(), std::chrono::minutes(10));
        if (!share->ok()) GTEST_SKIP() << share->why();
    }
    virtual fs::path share_point() const { return dir / "home" / "Share"; }
    void TearDown() override {
        // The share holds until it is released, and the program's threads held there keep its
        // end from being reaped until then.
        if (share) share->release();
        Program::TearDown();
        share.reset();
    }
    std::vector<std::pair<std::string, std::string>> environment() const override {
        const char* path = getenv("PATH");
        return {{"HOME", (dir / "home").string()}, {"PATH", (dir / "bin").string() + ":" + (path ? path : "")}};
    }
    // A request with the token on a connection of its own, sent without waiting for its answer.
    std::unique_ptr<Raw> request(const std::string& method, const std::string& target, const std::string& body = {}) {
        auto raw = std::make_unique<Raw>(port);
        EXPECT_TRUE(raw->send(method + " " + target + " HTTP/1.1\r\nHost: " + pagetest::authority(port) +
                              "\r\nX-Zephlin-Token: " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body));
        return raw;
    }
    std::unique_ptr<Raw> invoke(const std::string& name, json::Value args) {
        return request("POST", "/invoke/" + name, json::to_string(args));
    }
    static std::string asset_target(const fs::path& p) {
        return "/asset" + host::asset_url(p).substr(std::string_view("asset://localhost").size());
    }
    static std::string body_of(const std::string& answer) {
        size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? "" : answer.substr(end + 4);
    }
    std::unique_ptr<testsupport::StalledShare> share;
};

// Calls and files that touch a path on a share that has stopped answering wait for it away
// from the thread that answers: meanwhile other calls, the page's files, new WebSockets and
// files elsewhere are answered at once, and the waiting ones are answered when the share is
// back; the calls that only look at a path are told within a few seconds that the share
// does not answer, and nothing more. The share holds until it is released, so whatever is
// answered before that did not wait on it.
TEST_F(ProgramWithAStalledShare, WaitsForTheShareAwayFromTheThreadThatAnswers) {
    const fs::path typed = share->path() / "typed" / "photo.jpg";
    const fs::path dropped = share->path() / "dropped" / "photo.jpg";
    auto args = [](std::initializer_list<json::Member> members) {
        return json::Value(json::Object(members));
    };
    const auto sent = std::chrono::steady_clock::now();
    std::unique_ptr<Raw> looks[] = {
        invoke("typed_path", args({{"path", typed.string()}, {"kind", "file"}})),
        invoke("dropped_folders", args({{"paths", json::Array{json::Value(dropped.string())}}})),
    };
    std::unique_ptr<Raw> waiting[] = {
        invoke("reveal", args({{"path", (share->path() / "revealed" / "photo.jpg").string()}})),
        request("GET", asset_target(share->path() / "shown" / "photo.jpg")),
    };
    // Each reaches the share: a host that waits on the first never asks for the others.
    EXPECT_TRUE(share->held(std::size(looks) + std::size(waiting), std::chrono::seconds(60)));

    using std::chrono::milliseconds;
    const auto prompt = milliseconds(60'000);  // a last resort: what waits on the share never comes
    EXPECT_EQ(invoke("diagnostics_dir", json::Value(json::Object()))->answer(prompt), 200);
    EXPECT_EQ(request("GET", "/index.html")->answer(prompt), 200);
    fs::path elsewhere = dir / "home" / "Pictures" / "here.jpg";
    fs::create_directories(elsewhere.parent_path());
    testsupport::write_file(elsewhere, "a photo on this machine");
    std::string here = request("GET", asset_target(elsewhere))->whole(prompt);
    EXPECT_TRUE(here.starts_with("HTTP/1.1 200")) << here.substr(0, 40);
    EXPECT_EQ(body_of(here), "a photo on this machine");
    {
        Client c(port);
        ASSERT_TRUE(c.open_ws("?token=" + token)) << c.why;
        auto info = ws_call(c, "machine_info", json::Value(json::Object()));
        EXPECT_TRUE(info && info->find("cores")) << (info ? json::to_string(*info) : info.error());
    }

    const std::string stalled = json::to_string(args({{"error", "stalled:" + share->path().string()}}));
    for (auto& look : looks) EXPECT_EQ(body_of(look->whole(prompt)), stalled);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, lib::kLookBound);
    for (auto& raw : waiting) EXPECT_EQ(raw->status(milliseconds(100)), 0) << "answered before the share was back";

    share->release();
    std::string answers[std::size(waiting)];
    for (size_t i = 0; i < std::size(waiting); ++i) answers[i] = waiting[i]->whole(prompt);
    EXPECT_EQ(body_of(answers[0]), R"({"ok":null})");
    EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 200")) << answers[1].substr(0, 40);
    EXPECT_EQ(body_of(answers[1]), testsupport::StalledShare::kPhoto);
    // The looks' own answers, which came once the share was back, went nowhere.
    for (auto& look : looks) EXPECT_EQ(look->receive(milliseconds(300)), "");
}

// A look that says it waits is not told as stalled: it is answered with what it looked at
// once the share answers, however late. Which shares paths lie on is answered at once,
// from the mount table and through the home's "~" too, without asking the share.
TEST_F(ProgramWithAStalledShare, ALookThatWaitsIsAnsweredOnceTheShareAnswers) {
    const fs::path folder = share->path() / "Trip" / "Shoot";
    auto args = [](std::initializer_list<json::Member> members) {
        return json::Value(json::Object(members));
    };
    auto list = [](std::initializer_list<std::string> texts) {
        json::Array out;
        for (const auto& t : texts) out.push_back(json::Value(t));
        return json::Value(std::move(out));
    };
    auto dropped = invoke("dropped_folders", args({{"paths", list({(folder / "IMG_1.jpg").string()})}, {"wait", true}}));
    auto typed = invoke("typed_path", args({{"path", "~/Share/Tour/Day"}, {"kind", "folder"}, {"wait", true}}));
    ASSERT_TRUE(share->held(2, std::chrono::seconds(60)));

    using std::chrono::milliseconds;
    // Answered while the share holds, which it does until released: nothing asked it.
    const auto prompt = milliseconds(60'000);
    const std::string shares =
        body_of(invoke("path_shares", args({{"paths", list({"~/Share/Trip", (dir / "home").string(), folder.string()})}}))
                    ->whole(prompt));
    EXPECT_EQ(shares, json::to_string(args({{"ok", list({share->path().string()})}})));
    EXPECT_EQ(body_of(invoke("path_shares", args({{"paths", list({(dir / "home" / "Pictures").string()})}}))
                          ->whole(prompt)),
              R"({"ok":[]})");

    // Well past the bound of a look neither is answered; once the share is back both are.
    EXPECT_EQ(dropped->status(lib::kLookBound + milliseconds(2000)), 0);
    EXPECT_EQ(typed->status(milliseconds(100)), 0);
    share->release();
    EXPECT_EQ(body_of(dropped->whole()), json::to_string(args({{"ok", list({folder.string()})}})));
    const std::string typed_body = body_of(typed->whole());
    auto answer = json::parse(typed_body);
    ASSERT_TRUE(answer && answer->find("ok")) << typed_body;
    const json::Value& got = *answer->find("ok");
    EXPECT_EQ(*testsupport::member(got, "path").get_string(), (share->path() / "Tour" / "Day").string());
    EXPECT_TRUE(testsupport::member(got, "problem").is_null()) << json::to_string(got);
}

// Whether the process has ended but for threads held in the kernel: its main thread is
// gone (within a minute).
bool ended_but_held(pid_t pid) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;) {
        const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// 16 calls held on the share, as many as it runs at once; the first copy's end then leaves
// them in the kernel, where nothing ends them before the share answers.
class ProgramWithCallsHeldOnTheShare : public ProgramWithAStalledShare {
protected:
    void SetUp() override {
        ProgramWithAStalledShare::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (int i = 0; i < 16; ++i) {
            const fs::path photo = share->path() / ("held" + std::to_string(i)) / "photo.jpg";
            held.push_back(invoke("photo_info", json::Value(json::Object({{"path", photo.string()}}))));
        }
        ASSERT_TRUE(share->held(16, std::chrono::seconds(60)));
        first = pid;
        first_port = port;
    }
    void TearDown() override {
        // The first copy ends once the share answers.
        share->release();
        if (first > 0) {
            kill(first, SIGKILL);
            waitpid(first, nullptr, 0);
        }
        ProgramWithAStalledShare::TearDown();
    }
    fs::path error_file() const override { return dir / "errors.txt"; }
    // Starts the program again on the same folders; how long it took to run.
    std::chrono::steady_clock::duration start_again() {
        auto began = std::chrono::steady_clock::now();
        start();
        return std::chrono::steady_clock::now() - began;
    }
    std::vector<std::unique_ptr<Raw>> held;
    pid_t first = -1;
    uint16_t first_port = 0;
};

// The quit lets go of the lock, the port and every connection before the process ends,
// which its held threads keep from ending: a start meanwhile runs while the share still
// holds them, before the 30 s a start waits for a copy's answer, on the same port, and the
// held calls' clients learn that their answers will not come.
TEST_F(ProgramWithCallsHeldOnTheShare, AQuitLetsGoOfWhatTheNextStartNeeds) {
    kill(first, SIGTERM);
    // A start before the copy has handled the signal is rightly handed over to it.
    ASSERT_TRUE(ending::says_ending(dir / "data" / "com.zephlin.app", first));
    auto took = start_again();
    ASSERT_FALSE(HasFatalFailure()) << testsupport::read_file(dir / "errors.txt");
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(port, first_port) << "the page's address changed";
    EXPECT_TRUE(ended_but_held(first)) << "the first copy did not end, or its held threads did too";
    Client c(port);
    EXPECT_EQ(c.invoke("scan_cancel", "{}", token).status, 200u);
    for (auto& raw : held) {
        bool closed = false;
        EXPECT_EQ(raw->receive(std::chrono::milliseconds(60'000), &closed), "");
        EXPECT_TRUE(closed);
    }
}

// Killed, the first copy lets go of nothing: a start that finds it ended but held by the
// share says so and runs in its place, under a lock file of its own, which a third start
// finds held by the second copy.
TEST_F(ProgramWithCallsHeldOnTheShare, AStartAfterACopyKilledWhileTheShareHoldsItRunsInItsPlace) {
    kill(first, SIGKILL);
    ASSERT_TRUE(ended_but_held(first));
    auto took = start_again();
    const std::string said = testsupport::read_file(dir / "errors.txt");
    ASSERT_FALSE(HasFatalFailure()) << said;
    EXPECT_LT(took, std::chrono::seconds(30));  // before the 30 s a start waits for a copy's answer
    EXPECT_NE(said.find("another copy of Zephlin (process " + std::to_string(first) + ") holds this data folder (" +
                        (dir / "data" / "com.zephlin.app").string() +
                        "), but it has ended and is held by a share that does not answer"),
              std::string::npos)
        << said;
    Client c(port);
    EXPECT_EQ(c.invoke("scan_cancel", "{}", token).status, 200u);
    // The third start is handed to the second copy and ends.
    pid_t third = fork();
    if (third == 0) {
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("PATH", ((dir / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
        std::string exe = (testsupport::bin_dir() / "zephlin").string();
        execl(exe.c_str(), exe.c_str(), "--loopback", nullptr);
        _exit(127);
    }
    auto status = testsupport::wait_exit(third, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the third start did not end";
    EXPECT_EQ(*status, 0);
}

// The same share mounted outside the home and reached through a link in it, as a NAS
// mount often is; the program starts in a folder with a link of its own to the share.
class ProgramWithAStalledShareThroughALink : public ProgramWithAStalledShare {
protected:
    void SetUp() override {
        fs::create_directories(dir / "home");
        fs::create_directory_symlink(share_point(), dir / "home" / "NAS");
        fs::create_directories(dir / "work");
        fs::create_directory_symlink("../home/NAS", dir / "work" / "Far");
        ProgramWithAStalledShare::SetUp();
        here = dir / "home" / "Pictures" / "here.jpg";
        fs::create_directories(here.parent_path());
        testsupport::write_file(here, "a photo on this machine");
    }
    fs::path share_point() const override { return dir / "mnt" / "share"; }
    fs::path working_folder() const override { return dir / "work"; }
    // The program's threads now.
    size_t threads() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
        }
        return 0;
    }
    fs::path here;
};

// The volume of a file is the one its path leads to: files through the link wait on the
// share's own few workers, and a photo of this machine is served meanwhile.
TEST_F(ProgramWithAStalledShareThroughALink, FilesThroughTheLinkWaitOnTheSharesWorkers) {
    std::vector<std::unique_ptr<Raw>> waiting;
    for (int i = 0; i < 24; ++i) {
        waiting.push_back(
            request("GET", asset_target(dir / "home" / "NAS" / ("shown" + std::to_string(i)) / "photo.jpg")));
    }
    EXPECT_TRUE(share->held(16, std::chrono::seconds(60)));
    std::string local = request("GET", asset_target(here))->whole(std::chrono::milliseconds(60'000));
    EXPECT_TRUE(local.starts_with("HTTP/1.1 200")) << "a photo of this machine waited on the share";
    EXPECT_EQ(body_of(local), "a photo on this machine");
    share->release();
    for (auto& raw : waiting) EXPECT_NE(raw->status(std::chrono::milliseconds(10'000)), 0);
}

// A path typed as "~/..." counts on the volume it leads to: the calls on the stalled share
// hold a few threads and the rest of them wait, up to a bound past which they are refused,
// while a call on this machine's disk is answered.
TEST_F(ProgramWithAStalledShareThroughALink, TypedPathsThroughTheHomeHoldFewThreads) {
    const size_t before = threads();
    // The calls wait as long as the share does, as the page's do: a look answered at its
    // bound would otherwise be told as stalled among the refusals, on a machine slow enough
    // that the first calls' bound runs out before the last calls have been taken in.
    auto typed = [&](const std::string& path) {
        return invoke("typed_path", json::Value(json::Object({{"path", path}, {"kind", "file"}, {"wait", json::Value(true)}})));
    };
    std::vector<std::unique_ptr<Raw>> waiting;
    for (int i = 0; i < 300; ++i) waiting.push_back(typed("~/NAS/typed" + std::to_string(i) + "/photo.jpg"));
    EXPECT_TRUE(share->held(16, std::chrono::seconds(60)));
    std::string local = typed("~/Pictures/here.jpg")->whole(std::chrono::milliseconds(60'000));
    EXPECT_TRUE(local.starts_with("HTTP/1.1 200")) << "a call on this machine waited on the share";
    // The calls past the bound are answered at once; the others wait.
    size_t refused = 0;
    const size_t past_the_bound = 300 - 16 - 256;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         refused < past_the_bound && std::chrono::steady_clock::now() < deadline;) {
        for (auto& raw : waiting) {
            if (!raw) continue;
            std::string answer = raw->whole(std::chrono::milliseconds(1));
            if (answer.empty()) continue;
            EXPECT_NE(answer.find("too many calls are waiting on this volume"), std::string::npos) << answer;
            ++refused;
            raw.reset();
        }
    }
    EXPECT_EQ(refused, past_the_bound);
    EXPECT_LT(threads(), before + 48) << "a thread for each call that waits on the share";
    share->release();
}

// A call held on the share holds a place there alone: 16 of them, each naming a path of
// this machine as well (or a relative path, which the working folder leads to the share),
// leave this machine's photos and the projects answered at once.
TEST_F(ProgramWithAStalledShareThroughALink, CallsHeldOnTheShareLeaveThisMachinesCallsAnswered) {
    const fs::path home = dir / "home";
    fs::create_directories(home / "out");
    auto object = [](std::initializer_list<json::Member> members) { return json::Value(json::Object(members)); };
    auto list = [](std::initializer_list<std::string> items) {
        json::Array out;
        for (const std::string& item : items) out.push_back(json::Value(item));
        return json::Value(std::move(out));
    };
    const std::string nas = (home / "NAS").string();
    struct Case {
        const char* name;
        std::function<json::Value(const std::string& folder)> args;
    } cases[] = {
        {"preview_thumbs", [&](const std::string& f) { return object({{"paths", list({here.string(), nas + "/" + f + "/p.jpg"})}}); }},
        {"export_photos",
         [&](const std::string& f) { return object({{"paths", list({here.string()})}, {"dest", nas + "/" + f + "/out"}}); }},
        {"dropped_folders", [&](const std::string& f) { return object({{"paths", list({(home / "out").string(), nas + "/" + f + "/d"})}}); }},
        {"photo_info", [&](const std::string& f) { return object({{"path", "Far/" + f + "/p.jpg"}}); }},
        {"dropped_folders", [&](const std::string& f) { return object({{"paths", list({"Far/" + f + "/d"})}}); }},
    };
    const std::pair<const char*, json::Value> local[] = {
        {"photo_info", object({{"path", here.string()}})},
        {"projects_load", object({})},
        {"projects_save", object({{"json", "[]"}})},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(std::string(cases[c].name) + " " + json::to_string(cases[c].args("f")));
        // A share of its own, which has held nothing yet.
        testsupport::StalledShare stalled(dir / "mnt" / ("case" + std::to_string(c)), std::chrono::minutes(10));
        ASSERT_TRUE(stalled.ok()) << stalled.why();
        fs::remove(home / "NAS");
        fs::create_directory_symlink(stalled.path(), home / "NAS");
        std::vector<std::unique_ptr<Raw>> held;
        for (int i = 0; i < 16; ++i) held.push_back(invoke(cases[c].name, cases[c].args("f" + std::to_string(i))));
        ASSERT_TRUE(stalled.held(16, std::chrono::seconds(60)));
        for (const auto& [name, args] : local) {
            std::string answer = invoke(name, args)->whole(std::chrono::milliseconds(60'000));
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << name << " waited on the share";
            EXPECT_TRUE(body_of(answer).starts_with(R"({"ok":)")) << name << ": " << body_of(answer);
        }
        stalled.release();
        for (auto& raw : held) EXPECT_NE(raw->answer(std::chrono::milliseconds(10'000)), 0);
    }
}

// Telling the volumes of a call's paths is no work for the thread that answers the pages:
// while one call of 5,000 folders through a link that leads to itself is told, the host's
// proof and calls with the key are answered at once.
TEST_F(Program, TellsTheVolumesOfACallAwayFromTheThreadThatAnswers) {
    fs::create_symlink("loop", dir / "loop");
    json::Array paths;
    for (int i = 0; i < 5000; ++i) paths.push_back(json::Value((dir / "loop" / std::to_string(i) / "x.jpg").string()));
    const std::string body = json::to_string(json::Value(json::Object({{"paths", json::Value(std::move(paths))}})));
    Raw big(port);
    ASSERT_TRUE(big.send("POST /invoke/dropped_folders HTTP/1.1\r\nHost: " + pagetest::authority(port) +
                         "\r\nX-Zephlin-Token: " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body));
    const std::string nonce(32, 'a');
    const auto prompt = std::chrono::milliseconds(500);
    // For a while: the call's body may still be on its way when the first asks.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1); std::chrono::steady_clock::now() < until;) {
        Raw hello(port);
        ASSERT_TRUE(hello.send("GET /hello?nonce=" + nonce + " HTTP/1.1\r\nHost: " + pagetest::authority(port) +
                               "\r\n\r\n"));
        ASSERT_EQ(hello.answer(prompt), 200) << "the proof waited";
        Client c(port);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(c.invoke("scan_cancel", "{}", token).status, 200u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, prompt) << "a call with the key waited";
    }
    std::string answer = big.whole(std::chrono::seconds(60));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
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
TEST_F(TracingProgram, EndsAfterThePageAnswersFlushBeforeQuit) {
    Client c(port);
    ASSERT_TRUE(c.open_ws("?token=" + token)) << c.why;
    // The upgrade's answer can reach us before the program has taken the socket in; an
    // answered call shows it has, so the event below has a page to go to.
    c.send(R"({"id":0,"cmd":"scan_cancel","args":{"key":null}})");
    std::string answer = c.next();
    while (answer.starts_with(R"({"event":")")) answer = c.next();
    ASSERT_EQ(answer, R"({"id":0,"ok":null})");
    kill(pid, SIGTERM);
    kill(pid, SIGINT);  // a second request while the first is under way is held back too
    // Events of the start-up (the NAS status) may come first.
    std::string heard = c.next();
    while (heard.starts_with(R"({"event":")") && !heard.starts_with(R"({"event":"flush-before-quit")")) heard = c.next();
    EXPECT_EQ(heard, R"({"event":"flush-before-quit","payload":null})");
    c.send(R"({"id":1,"cmd":"quit_ready","args":{}})");
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The page's quit_ready ended it: the fallback, had it come first, would have said so.
    const std::string said = testsupport::read_file(dir / "errors.txt");
    EXPECT_NE(said.find("zephlin: invoke quit_ready"), std::string::npos) << said;
    EXPECT_EQ(said.find("did not answer"), std::string::npos) << said;
}

TEST(LoopbackHost, EventsFromAnyThreadReachEveryPageInOrder) {
    GMainContext* context = g_main_context_new();
    host::LoopbackHost h([](lib::Call) { return false; }, "", context);
    auto listened = h.listen(0);
    ASSERT_TRUE(listened) << listened.error();
    pagetest::named(h.port(), h.name());
    std::thread loop([&] { h.run(); });
    {
        Client a(h.port()), b(h.port());
        ASSERT_TRUE(a.open_ws("?token=" + h.token())) << a.why;
        ASSERT_TRUE(b.open_ws("?token=" + h.token())) << b.why;
        // The upgrade's answer can come before the host has taken the socket in: an answered
        // call shows each one is registered.
        for (Client* c : {&a, &b}) {
            c->send(R"({"id":0,"cmd":"anything"})");
            ASSERT_EQ(c->next(), R"({"id":0,"error":"Command anything not found"})");
        }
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

// One GET without following redirects: status, the named response headers and the body.
struct Got {
    guint status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

Got get(uint16_t port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
        const char* method = "GET") {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    SoupSession* session = soup_session_new();
    std::string url = "http://" + pagetest::authority(port) + target;
    SoupMessage* msg = soup_message_new(method, url.c_str());
    soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
    for (auto& [k, v] : headers) soup_message_headers_replace(soup_message_get_request_headers(msg), k.c_str(), v.c_str());
    GBytes* bytes = soup_session_send_and_read(session, msg, nullptr, nullptr);
    Got got;
    got.status = soup_message_get_status(msg);
    for (const char* name : {"Set-Cookie", "Location", "Content-Type", "Content-Security-Policy", "Cache-Control",
                             "Content-Range"}) {
        const char* v = soup_message_headers_get_list(soup_message_get_response_headers(msg), name);
        if (v) got.headers[name] = v;
    }
    if (bytes) {
        gsize n = 0;
        const char* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        got.body.assign(d ? d : "", n);
        g_bytes_unref(bytes);
    }
    g_object_unref(msg);
    g_object_unref(session);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return got;
}

// The opening GET's answer (the session's cookie, "zl_session=...", and the one-time code of
// the address it goes on to), and the key and asset path the code is traded for.
struct Opened {
    guint status = 0;
    std::string set_cookie;
    std::string cookie;
    std::string code;
    Got answer;  // the opening GET's
    Got traded;  // the trade's
    std::string key;
    std::string asset;
};

Got trade(uint16_t port, const std::string& cookie, const std::string& code) {
    return get(port, "/session", {{"Cookie", cookie}, {"X-Zephlin-Code", code}}, "POST");
}

// `planted`: cookies the trade carries before the session's own.
// `target` may name the host's origin, as the addresses it hands a page over its socket do.
Opened open_session(uint16_t port, const std::string& target, const std::string& planted = {}) {
    Opened o;
    std::string origin = "http://" + pagetest::authority(port);
    o.answer = get(port, target.starts_with(origin) ? target.substr(origin.size()) : target);
    o.status = o.answer.status;
    o.set_cookie = o.answer.headers["Set-Cookie"];
    o.cookie = o.set_cookie.substr(0, o.set_cookie.find(';'));
    size_t at = o.answer.body.find("url=/#code=");
    if (at == std::string::npos) return o;
    at += 11;
    o.code = o.answer.body.substr(at, o.answer.body.find('"', at) - at);
    o.traded = trade(port, planted + o.cookie, o.code);
    if (auto v = json::parse(o.traded.body); v && v->find("key") && v->find("asset")) {
        o.key = *testsupport::member(*v, "key").get_string();
        o.asset = *testsupport::member(*v, "asset").get_string();
    }
    return o;
}

Opened open_session(const host::LoopbackHost& h, std::string target = {}) {
    return open_session(h.port(), target.empty() ? h.open_url().substr(h.open_url().find("/?open=")) : target);
}

// Opens a page's socket with its session's cookie ("zl_session=...") and key and reads the
// host's first word on it, the resume secret; empty when the socket did not open or heard
// something else first.
std::string page_socket(Client& c, const std::string& cookie, const std::string& key) {
    if (!c.open_ws("", nullptr, {{"Cookie", cookie.c_str()}}, {"zephlin", "zl-session." + key})) return {};
    auto v = json::parse(c.next());
    const json::Value* event = v ? v->find("event") : nullptr;
    if (!event || !event->get_string() || *event->get_string() != "session-resume") return {};
    const std::string* secret = testsupport::member(*v, "payload").get_string();
    return secret ? *secret : std::string();
}

// A host whose every call answers "pong", run on a thread of its own once started.
struct PongHost {
    GMainContext* context = g_main_context_new();
    host::LoopbackHost h{[](lib::Call call) {
                             call.resolver.resolve(json::Value("pong"));
                             return true;
                         },
                         "", context};
    std::thread loop;
    void start() {
        ASSERT_TRUE(h.listen(0));
        pagetest::named(h.port(), h.name());
        loop = std::thread([this] { h.run(); });
    }
    // Started with this long for a page that is let go to save what it had not.
    void start(std::chrono::milliseconds handover) {
        host::Limits limits;
        limits.handover = handover;
        h.set_limits(limits);
        start();
    }
    ~PongHost() {
        h.quit(0);
        if (loop.joinable()) loop.join();
        g_main_context_unref(context);
    }
};

TEST(LoopbackHost, OpensThePageOnceForASessionWhoseCookieAloneOpensOnlyThePage) {
    PongHost pong;
    pong.start();
    host::LoopbackHost& h = pong.h;
    std::string open = h.open_url().substr(h.open_url().find("/?open="));
    ASSERT_EQ(open.size(), std::string("/?open=").size() + 32);
    std::string wrong = open;
    wrong.back() = wrong.back() == '0' ? '1' : '0';

    EXPECT_EQ(get(h.port(), "/").status, 401u);
    EXPECT_EQ(get(h.port(), wrong).status, 401u);
    EXPECT_EQ(get(h.port(), open, {{"Host", "evil.example:" + std::to_string(h.port())}}).status, 403u);
    Opened opened = open_session(h);
    // A page that goes on by itself to the address with the one-time code, which the page
    // trades for the key and the asset path: neither is in an address the browser keeps.
    EXPECT_EQ(opened.status, 200u);
    EXPECT_TRUE(opened.answer.headers["Content-Type"].starts_with("text/html")) << opened.answer.headers["Content-Type"];
    EXPECT_EQ(opened.answer.headers["Cache-Control"], "no-store");
    EXPECT_EQ(opened.code.size(), 32u) << opened.answer.body;
    EXPECT_EQ(opened.traded.status, 200u) << opened.traded.body;
    EXPECT_EQ(opened.traded.headers["Cache-Control"], "no-store");
    EXPECT_EQ(opened.key.size(), 32u) << opened.traded.body;
    EXPECT_EQ(opened.asset.size(), 32u) << opened.traded.body;
    EXPECT_NE(opened.key, opened.asset);
    EXPECT_NE(opened.code, opened.key);
    EXPECT_EQ(opened.answer.body.find(opened.key), std::string::npos);
    EXPECT_EQ(opened.answer.body.find(opened.asset), std::string::npos);
    EXPECT_NE(opened.set_cookie.find("; HttpOnly"), std::string::npos) << opened.set_cookie;
    EXPECT_NE(opened.set_cookie.find("; SameSite=Strict"), std::string::npos) << opened.set_cookie;
    std::string cookie = opened.cookie;
    ASSERT_TRUE(cookie.starts_with("zl_session=")) << cookie;
    EXPECT_EQ(opened.set_cookie.find(opened.key), std::string::npos);
    // The code is traded once, with the session's cookie.
    EXPECT_EQ(trade(h.port(), cookie, opened.code).status, 401u);
    Opened other = open_session(h, wrong);
    EXPECT_EQ(other.status, 401u);
    EXPECT_EQ(trade(h.port(), "zl_session=" + std::string(32, '0'), opened.code).status, 401u);

    Got page = get(h.port(), "/", {{"Cookie", "other=1; " + cookie}});
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(page.headers["Content-Type"].starts_with("text/html")) << page.headers["Content-Type"];
    EXPECT_NE(page.headers["Content-Security-Policy"].find("default-src 'self'"), std::string::npos);
    // Without an update feed, pictures come from the page's own origin only.
    EXPECT_NE(page.headers["Content-Security-Policy"].find("; img-src 'self' data:; "), std::string::npos)
        << page.headers["Content-Security-Policy"];
    EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos) << page.body;
    EXPECT_EQ(get(h.port(), "/index.html", {{"Cookie", cookie}}).body, page.body);
    EXPECT_EQ(get(h.port(), "/assets/none.js", {{"Cookie", cookie}}).status, 404u);
    EXPECT_EQ(get(h.port(), "/", {{"Cookie", "zl_session=" + std::string(32, '0')}}).status, 401u);
    // Every file of the page is served whole, scripts and fonts by their types.
    size_t js = page.body.find("/assets/index-");
    ASSERT_NE(js, std::string::npos);
    std::string script = page.body.substr(js, page.body.find('"', js) - js);
    Got code = get(h.port(), script, {{"Cookie", cookie}});
    EXPECT_EQ(code.status, 200u) << script;
    EXPECT_TRUE(code.headers["Content-Type"].starts_with("text/javascript"));
    EXPECT_GT(code.body.size(), 10000u);

    // Calls need the key with the cookie: the cookie reaches every server of this address,
    // the key only the page.
    Client c(h.port());
    const std::string key = opened.key;
    const std::string zeros(32, '0');
    EXPECT_EQ(c.invoke("ping", "{}", "", {{"Cookie", cookie.c_str()}, {"X-Zephlin-Session", key.c_str()}}).body,
              R"({"ok":"pong"})");
    EXPECT_EQ(c.invoke("ping", "{}", "", {{"Cookie", cookie.c_str()}}).status, 401u);
    EXPECT_EQ(c.invoke("ping", "{}", "", {{"Cookie", cookie.c_str()}, {"X-Zephlin-Session", zeros.c_str()}}).status,
              401u);
    EXPECT_EQ(c.invoke("ping", "{}", "", {{"X-Zephlin-Session", key.c_str()}}).status, 401u);
    EXPECT_EQ(c.invoke("ping", "{}", "", {{"Cookie", "zl_session=x"}, {"X-Zephlin-Session", key.c_str()}}).status,
              401u);
    // The socket likewise, its key offered as a subprotocol; the host answers the page's own.
    Client bare(h.port());
    EXPECT_FALSE(bare.open_ws("", nullptr, {{"Cookie", cookie.c_str()}}));
    Client guessed(h.port());
    EXPECT_FALSE(guessed.open_ws("", nullptr, {{"Cookie", cookie.c_str()}}, {"zephlin", "zl-session." + zeros}));
    Client keyed(h.port());
    ASSERT_EQ(page_socket(keyed, cookie, key).size(), 32u) << keyed.why;
    keyed.send(R"({"id":1,"cmd":"ping"})");
    EXPECT_EQ(keyed.next(), R"({"id":1,"ok":"pong"})");
}

std::string proven_states(uint16_t port, const std::string& key);

// Someone who read the address where it showed (a command's arguments) opens it first: when
// its owner's browser presents it again, the session it opened ends; the browser is told so
// in its language, and the address that works now was made at the first opening.
TEST(LoopbackHost, ASpentSecretPresentedAgainEndsTheSessionItOpened) {
    PongHost pong;
    host::LoopbackHost& h = pong.h;
    h.set_open_file("/run/user/1000/zephlin/open-<1>.html");
    std::vector<bool> told;  // on the host's thread; read once it has answered
    std::vector<std::string> addresses;
    h.on_spent_secret([&](bool ended) { told.push_back(ended); });
    h.on_new_address([&] { addresses.push_back(h.open_url()); });
    pong.start();
    const std::string first = h.open_url().substr(h.open_url().find("/?open="));

    Opened thief = open_session(h);
    ASSERT_EQ(thief.key.size(), 32u);
    // The address was spent: a new one is ready at once.
    const std::string second = h.open_url().substr(h.open_url().find("/?open="));
    ASSERT_NE(second, first);
    EXPECT_EQ(addresses, std::vector<std::string>{h.open_url()});
    std::vector<std::pair<const char*, const char*>> stolen{{"Cookie", thief.cookie.c_str()},
                                                            {"X-Zephlin-Session", thief.key.c_str()}};
    Client watcher(h.port());
    ASSERT_FALSE(page_socket(watcher, thief.cookie, thief.key).empty()) << watcher.why;
    watcher.send(R"({"id":1,"cmd":"ping"})");
    ASSERT_EQ(watcher.next(), R"({"id":1,"ok":"pong"})");

    Got again = get(h.port(), first, {{"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}});
    EXPECT_EQ(again.status, 401u);
    EXPECT_EQ(again.headers["Content-Type"], "text/html; charset=utf-8");
    EXPECT_EQ(again.headers["Set-Cookie"], "");
    EXPECT_NE(again.body.find("<html lang=\"zh-CN\">"), std::string::npos) << again.body;
    EXPECT_NE(again.body.find("此地址已经用过"), std::string::npos) << again.body;
    EXPECT_NE(again.body.find("它打开的页面已被关闭"), std::string::npos) << again.body;
    EXPECT_NE(again.body.find("/run/user/1000/zephlin/open-&lt;1&gt;.html"), std::string::npos) << again.body;
    ASSERT_EQ(told, std::vector<bool>{true});
    // Its page may still save what it showed as done (its owner's marks, most likely) and
    // nothing else; once it lets go, its socket, calls and page are gone.
    EXPECT_EQ(watcher.next(), R"({"event":"session-ended","payload":{"why":"spent","handover":true}})");
    EXPECT_EQ(proven_states(h.port(), thief.key), "ended-spent");
    EXPECT_EQ(Client(h.port()).invoke("projects_save", "{}", "", stolen).status, 401u);
    watcher.send(R"({"id":2,"cmd":"ping"})");
    EXPECT_EQ(watcher.next(), R"({"id":2,"error":"this page's session has ended"})");
    watcher.send(R"({"id":3,"cmd":"projects_save","args":{"json":"{}"}})");
    EXPECT_EQ(watcher.next(), R"({"id":3,"ok":"pong"})");
    watcher.send(R"({"id":4,"cmd":"session_take_back"})");
    EXPECT_EQ(watcher.next(), R"({"id":4,"error":"this page's session has ended"})");
    watcher.send(R"({"id":5,"cmd":"session_release"})");
    EXPECT_EQ(watcher.next(), R"({"id":5,"ok":null})");
    EXPECT_TRUE(watcher.closed());
    EXPECT_EQ(Client(h.port()).invoke("ping", "{}", "", stolen).status, 401u);
    EXPECT_EQ(get(h.port(), "/", {{"Cookie", thief.cookie}}).status, 401u);

    // The address made meanwhile opens a session of its own, which the old one no longer touches.
    EXPECT_EQ(h.open_url().substr(h.open_url().find("/?open=")), second);
    Opened owner = open_session(h);
    ASSERT_EQ(owner.key.size(), 32u);
    Got later = get(h.port(), first, {{"Accept-Language", "en-GB;q=0.9"}});
    EXPECT_EQ(later.status, 401u);
    EXPECT_NE(later.body.find("<html lang=\"en\">"), std::string::npos) << later.body;
    EXPECT_NE(later.body.find("This address has already been used"), std::string::npos) << later.body;
    EXPECT_NE(later.body.find("only while the Zephlin that gave it runs"), std::string::npos) << later.body;
    std::vector<std::pair<const char*, const char*>> owned{{"Cookie", owner.cookie.c_str()},
                                                           {"X-Zephlin-Session", owner.key.c_str()}};
    EXPECT_EQ(Client(h.port()).invoke("ping", "{}", "", owned).body, R"({"ok":"pong"})");
    ASSERT_EQ(told, (std::vector<bool>{true, false}));
    const std::string third = h.open_url().substr(h.open_url().find("/?open="));
    EXPECT_NE(third, second);
    EXPECT_EQ(addresses.size(), 2u);
    // A secret never given is told the same, and changes nothing.
    std::string wrong = third;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    Got guessed = get(h.port(), wrong);
    EXPECT_EQ(guessed.status, 401u);
    EXPECT_NE(guessed.body.find("This address has already been used"), std::string::npos) << guessed.body;
    EXPECT_EQ(told.size(), 2u);
    EXPECT_EQ(h.open_url().substr(h.open_url().find("/?open=")), third);
    EXPECT_EQ(Client(h.port()).invoke("ping", "{}", "", owned).body, R"({"ok":"pong"})");
}

// The states a host proves to a page for a nonce, by the page's key: what the page reads from
// "/hello" when it checks each proof with what it holds.
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

// The states of the proofs in an answer to "/hello?nonce=<kNonce>" that pass for the key.
std::string states_proven(const std::string& body, const std::string& key) {
    auto v = json::parse(body);
    std::string states;
    if (!v || !v->find("proofs")) return "no proofs: " + body;
    for (const json::Value& p : *testsupport::member(*v, "proofs").get_array()) {
        const std::string& state = *testsupport::member(p, "state").get_string();
        if (*testsupport::member(p, "mac").get_string() == host::proof_mac(host::session_mark(key), host::proof_text(kNonce, state))) {
            states += state;
        }
    }
    return states;
}

std::string proven_states(uint16_t port, const std::string& key) {
    return states_proven(get(port, "/hello?nonce=" + std::string(kNonce)).body, key);
}

// A page that waited through a restart wakes its session with the resume secret it held in
// its memory: the session's new cookie ("zl_session=..."), key and asset path, empty when refused.
struct Woken {
    guint status = 0;
    std::string cookie;
    std::string key;
    std::string asset;
    std::string resume;  // the next resume secret, which the wake answers too
};

Woken wake(uint16_t port, const std::string& secret) {
    Got got = get(port, "/session", {{"X-Zephlin-Resume", secret}}, "POST");
    Woken w{got.status, {}, {}, {}, {}};
    const std::string& set = got.headers["Set-Cookie"];
    w.cookie = set.substr(0, set.find(';'));
    if (auto v = json::parse(got.body); v && v->find("key") && v->find("asset")) {
        w.key = *testsupport::member(*v, "key").get_string();
        w.asset = *testsupport::member(*v, "asset").get_string();
        if (const json::Value* next = v->find("resume"); next && next->get_string()) w.resume = *next->get_string();
    }
    return w;
}

// The host's own page for an address of an earlier run: it says that Zephlin started again and
// how to get in, and opens nothing.
void expect_started_again(const Got& got) {
    EXPECT_EQ(got.status, 401u) << got.body;
    EXPECT_EQ(got.headers.count("Set-Cookie"), 0u);
    const std::string type = got.headers.count("Content-Type") ? got.headers.at("Content-Type") : std::string();
    EXPECT_TRUE(type.starts_with("text/html")) << type;
    EXPECT_NE(got.body.find("Zephlin has started again"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("open-"), std::string::npos) << got.body;
}

// The status of a call of the page with its session's cookie ("zl_session=...") and key.
guint call_status(uint16_t port, const std::string& cookie, const std::string& key) {
    return Client(port).invoke("scan_cancel", "{}", "", {{"Cookie", cookie.c_str()}, {"X-Zephlin-Session", key.c_str()}}).status;
}

// The resume secret that the page's socket hears first, the socket closed again; empty when none.
std::string socket_secret(uint16_t port, const Opened& opened) {
    Client page(port);
    return page_socket(page, opened.cookie, opened.key);
}

// The tab that waited reaches a later run only at the earlier run's name, and only for what
// brings it back: the proof, the wake (whose answer holds the next secret, so that a kill before
// its socket strands nothing), its socket and calls, and the hop to this run's origin, which
// opens the same session once more there; never an opening or a local file. The page's own
// settings come back with the hop's opening.
TEST_F(Program, ATabOfAnEarlierRunWakesThereAndMovesToThisRunsOrigin) {
    auto opening = [&] {
        std::string text = testsupport::read_file(dir / "runtime" / "zephlin" / ("open-" + std::to_string(port) + ".html"));
        size_t at = text.find("/?open=");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('"', at) - at);
    };
    const std::string earlier_opening = opening();
    Opened a = open_session(port, opening());
    ASSERT_EQ(a.key.size(), 32u);
    const std::string first = pagetest::authority(port);
    std::string secret;
    {
        Client page(port);
        secret = page_socket(page, a.cookie, a.key);
        ASSERT_EQ(secret.size(), 32u) << page.why;
        auto kept = ws_call(page, "page_store_set", json::Value(json::Object({{"name", json::Value("zl.lang")}, {"value", json::Value("zh-CN")}})));
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_FALSE(ws_call(page, "page_store_set", json::Value(json::Object({{"name", json::Value("other")}, {"value", json::Value("x")}}))));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    start();
    const std::string now = pagetest::authority(port);
    ASSERT_NE(now, first) << "a new origin";
    // The earlier name: the proof and the wake, but no opening and no local file.
    pagetest::host_names()[port] = first.substr(0, first.find(':'));
    EXPECT_EQ(proven_states(port, a.key), "asleep-current");
    // That run's opening address, from the terminal's scroll-back or the history: the host's own
    // page, which opens nothing.
    expect_started_again(get(port, earlier_opening));
    Got reloaded = get(port, "/", {{"Cookie", a.cookie}});
    EXPECT_EQ(reloaded.status, 401u);
    EXPECT_NE(reloaded.body.find("Zephlin has started again"), std::string::npos) << reloaded.body;
    EXPECT_EQ(get(port, "/logo.svg", {{"Cookie", a.cookie}}).status, 403u) << "nothing of the page loads there";
    Woken woken = wake(port, secret);
    ASSERT_EQ(woken.status, 200u);
    ASSERT_EQ(woken.resume.size(), 32u);
    EXPECT_EQ(get(port, "/asset/" + woken.asset + dir.path().string(), {{"Cookie", woken.cookie}}).status, 403u);
    // Killed before the page's socket opened: the secret the wake answered wakes it again.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    start();
    const std::string third = pagetest::authority(port);
    pagetest::host_names()[port] = first.substr(0, first.find(':'));
    EXPECT_EQ(proven_states(port, woken.key), "asleep-current");
    Woken again = wake(port, woken.resume);
    ASSERT_EQ(again.status, 200u);
    std::string hop;
    {
        Client page(port);
        ASSERT_EQ(page_socket(page, again.cookie, again.key).size(), 32u) << page.why;
        auto answered = ws_call(page, "session_hop", json::Value());
        ASSERT_TRUE(answered && answered->get_string()) << (answered ? json::to_string(*answered) : answered.error());
        hop = *answered->get_string();
    }
    EXPECT_TRUE(hop.starts_with("http://" + third + "/?open=")) << hop;
    // At this run's name the hop opens the same session anew, with the settings laid in first.
    pagetest::host_names()[port] = third.substr(0, third.find(':'));
    Opened moved = open_session(port, hop);
    ASSERT_EQ(moved.key.size(), 32u);
    EXPECT_NE(moved.answer.body.find(R"({"zl.lang":"zh-CN"})"), std::string::npos) << moved.answer.body;
    EXPECT_EQ(proven_states(port, moved.key), "current");
    EXPECT_EQ(open_session(port, hop).key, "") << "a hop opens once";
    EXPECT_NE(testsupport::read_file(dir / "data" / "com.zephlin.app" / "loopback-host.json").find(R"("page_store":{"zl.lang":"zh-CN"})"),
              std::string::npos);
    // The hop's address reloaded once its run has stopped: the host's own page, in the browser's
    // language while none was chosen in Zephlin.
    ASSERT_EQ(stop(), 0);
    start();
    pagetest::host_names()[port] = third.substr(0, third.find(':'));
    const std::string at = hop.substr(hop.find("/?open="));
    expect_started_again(get(port, at));
    Got zh = get(port, at, {{"Accept-Language", "zh-CN,zh;q=0.9"}});
    EXPECT_EQ(zh.status, 401u);
    EXPECT_NE(zh.body.find("Zephlin 已经重新启动"), std::string::npos) << zh.body;
}

// A record of the sessions that is damaged (here cut at half its length, in the page's settings)
// is set aside at the next start: the tab of that session, which has nothing left to wake, is
// told so at its name by the proof only the program can make, and gets the host's own page
// there; a session whose mark did not survive the damage is told nothing.
TEST_F(Program, TellsTheTabOfASessionWhoseDamagedRecordWasSetAsideThatItWas) {
    const fs::path file = dir / "data" / "com.zephlin.app" / "loopback-host.json";
    Opened a = open_session(port, url.substr(url.find("/?open=")));
    ASSERT_EQ(a.key.size(), 32u);
    {
        Client page(port);
        ASSERT_EQ(page_socket(page, a.cookie, a.key).size(), 32u) << page.why;
        for (const char* name : {"zl.layout", "zl.widths", "zl.tips"}) {
            json::Object set({{"name", json::Value(name)}, {"value", json::Value(std::string(6000, 'w'))}});
            ASSERT_TRUE(ws_call(page, "page_store_set", json::Value(std::move(set))));
        }
    }
    const std::string first = pagetest::authority(port);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    const std::string whole = testsupport::read_file(file);
    ASSERT_NE(whole.find(host::session_mark(a.key)), std::string::npos) << whole;
    testsupport::write_file(file, whole.substr(0, whole.size() / 2));
    start();
    pagetest::host_names()[port] = first.substr(0, first.find(':'));
    EXPECT_EQ(proven_states(port, a.key), "set-aside");
    EXPECT_EQ(proven_states(port, "0123456789abcdef0123456789abcdef"), "");
    expect_started_again(get(port, "/", {{"Cookie", a.cookie}}));
    EXPECT_EQ(Client(port).invoke("ping", "{}", "", {{"Cookie", a.cookie.c_str()}, {"X-Zephlin-Session", a.key.c_str()}}).status,
              401u);
    // Said once: the record written anew keeps no such session.
    ASSERT_EQ(stop(), 0);
    start();
    pagetest::host_names()[port] = first.substr(0, first.find(':'));
    EXPECT_EQ(proven_states(port, a.key), "");
}

// A record cut short anywhere (a full disk, a crash of the file system) is set aside, and every
// key mark of its sessions reads back wherever one of its runs' names still does, so that the
// tab of each is told that its session was set aside and never that something else answers
// there; the page's settings, the largest part, come last. A record of the version that wrote
// the names and the settings before the sessions still loads, and is read back as far as it goes.
TEST(LoopbackKeep, ACutRecordKeepsEveryKeyMarkWhereverANameIsLeft) {
    TempDir dir;
    const fs::path file = dir.path() / "loopback-host.json";
    host::LoopbackKeep keep;
    keep.port = 4242;
    keep.language = "zh-CN";
    keep.names = {"zephlin-" + std::string(32, 'a') + ".localhost", "zephlin-" + std::string(32, 'b') + ".localhost"};
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        host::KeptSession s;
        s.session = host::SessionMarks::of({"c" + std::to_string(i), "k" + std::to_string(i), "a" + std::to_string(i)});
        s.idle_since = std::chrono::system_clock::now();
        s.current = i == 2;
        keys.push_back(s.session.key);
        if (i == 1) {
            s.woken_by = host::session_mark("w");
            s.woken_key = host::session_mark("old key");
            keys.push_back(s.woken_key);
        }
        keep.sessions.push_back(s);
    }
    keep.ended.push_back({host::session_mark("ended key"), "idle", std::chrono::system_clock::now()});
    for (int i = 0; i < 12; ++i) keep.page_store["zl.setting" + std::to_string(i)] = std::string(4000, 'x');
    ASSERT_TRUE(host::save_loopback_keep(file, keep));
    const std::string whole = testsupport::read_file(file);
    auto sorted = [](std::vector<std::string> v) {
        std::ranges::sort(v);
        return v;
    };
    auto cut_at = [&](const std::string& text, size_t size) {
        testsupport::write_file(file, text.substr(0, size));
        return host::load_loopback_keep(file);
    };
    // Where the issue's tester cut it, and every few bytes from the start to the end.
    std::vector<size_t> cuts{whole.size() / 2, whole.size() * 3 / 4, whole.size() * 9 / 10, whole.size() - 40};
    for (size_t at = 1; at < whole.size(); at += 487) cuts.push_back(at);
    for (size_t at = whole.find("\"names\""); at < whole.find("\"names\"") + 140; at += 3) cuts.push_back(at);
    for (size_t size : cuts) {
        host::LoopbackKeep salvaged = cut_at(whole, size);
        EXPECT_TRUE(salvaged.sessions.empty()) << size;
        EXPECT_TRUE(salvaged.page_store.empty()) << size;
        if (size > std::string_view(R"({"port":4242,)").size()) {
            EXPECT_EQ(salvaged.port, 4242) << size;
        }
        if (!salvaged.names.empty()) {
            EXPECT_EQ(sorted(salvaged.set_aside_keys), sorted(keys)) << "cut at " << size;
        }
        if (size >= whole.size() / 2) {
            EXPECT_EQ(salvaged.names, keep.names) << size;
        }
        EXPECT_EQ(std::ranges::count(salvaged.set_aside_keys, host::session_mark("ended key")), 0) << size;
    }
    // The earlier order, whole and cut just after its first session's key mark.
    const std::string earlier =
        R"({"port":4242,"language":"en","names":[")" + keep.names[0] + R"("],"page_store":{"zl.x":"y"},"sessions":[{"cookie_sha256":")" +
        keep.sessions[0].session.cookie + R"(","key_sha256":")" + keys[0] + R"(","asset_sha256":")" +
        keep.sessions[0].session.asset + R"(","idle_since":)" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()) +
        R"(,"current":true}],"ended":[]})" + "\n";
    testsupport::write_file(file, earlier);
    host::LoopbackKeep loaded = host::load_loopback_keep(file);
    ASSERT_EQ(loaded.sessions.size(), 1u);
    EXPECT_EQ(loaded.sessions[0].session.key, keys[0]);
    EXPECT_TRUE(loaded.sessions[0].current);
    EXPECT_EQ(loaded.names, std::vector<std::string>{keep.names[0]});
    EXPECT_EQ(loaded.language, "en");
    EXPECT_EQ(loaded.page_store.at("zl.x"), "y");
    host::LoopbackKeep cut = cut_at(earlier, earlier.find(keys[0]) + 70);
    EXPECT_EQ(cut.names, std::vector<std::string>{keep.names[0]});
    EXPECT_EQ(cut.set_aside_keys, std::vector<std::string>{keys[0]});
}

// The mark of the resume secret that the first session of the program's record holds, as
// it is on the disk now; empty when none.
std::string kept_resume(const fs::path& file) {
    auto root = json::parse(testsupport::read_file(file));
    const json::Value* sessions = root ? root->find("sessions") : nullptr;
    const json::Array* list = sessions ? sessions->get_array() : nullptr;
    if (!list || list->empty()) return {};
    const json::Value* resume = (*list)[0].find("resume_sha256");
    return resume && resume->get_string() ? *resume->get_string() : std::string();
}

// A page's socket gets a new resume secret, whose record is kept before the page has it: a
// kill in between leaves the page with the one the trade or the wake gave it, which still
// wakes the session, and that page was not reloaded.
TEST_F(Program, AKillBeforeThePageHasItsSocketsNewSecretLeavesTheOneItHeldWaking) {
    const fs::path file = dir / "data" / "com.zephlin.app" / "loopback-host.json";
    auto killed_once_armed = [&](const std::string& cookie, const std::string& key, const std::string& held) {
        ASSERT_EQ(kept_resume(file), host::session_mark(held));
        Client page(port);
        ASSERT_TRUE(page.open_ws("", nullptr, {{"Cookie", cookie.c_str()}}, {"zephlin", "zl-session." + key})) << page.why;
        // The page reads nothing: the kill comes once the socket's secret is on the disk.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (kept_resume(file) == host::session_mark(held) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_NE(kept_resume(file), host::session_mark(held)) << "the socket's secret was kept";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        start();
    };
    Opened opened = open_session(port, url.substr(url.find("/?open=")));
    ASSERT_EQ(opened.key.size(), 32u);
    auto traded = json::parse(opened.traded.body);
    ASSERT_TRUE(traded && traded->find("resume")) << opened.traded.body;
    const std::string from_trade = *testsupport::member(*traded, "resume").get_string();
    killed_once_armed(opened.cookie, opened.key, from_trade);
    Woken woken = wake(port, from_trade);
    ASSERT_EQ(woken.status, 200u) << "the secret the trade gave still wakes it";
    ASSERT_EQ(woken.resume.size(), 32u);
    killed_once_armed(woken.cookie, woken.key, woken.resume);
    EXPECT_EQ(wake(port, from_trade).status, 401u) << "and no more once its page had what that wake answered";
    EXPECT_EQ(proven_states(port, woken.key), "asleep-current");
    Woken again = wake(port, woken.resume);
    ASSERT_EQ(again.status, 200u) << "the secret the wake gave still wakes it";
    Client page(port);
    EXPECT_EQ(page_socket(page, again.cookie, again.key).size(), 32u) << page.why;
}

// The answer to a wake that the program kept can be lost on its way (a kill just after its
// record reached the disk, a connection cut): the page then holds only the secret and the key
// it had, so until it presents what the wake answered, that secret wakes the session again,
// with new parts once more, and the old key's proof says that the session sleeps; across a
// kill too. Once the page has presented the new key, the old secret and key open nothing.
TEST_F(Program, AWakeWhoseAnswerWasLostCanBeMadeAgainWithTheSameSecret) {
    const fs::path file = dir / "data" / "com.zephlin.app" / "loopback-host.json";
    auto killed = [&] {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        start();
    };
    auto answers = [&](const std::string& cookie, const std::string& key) { return call_status(port, cookie, key); };
    Opened opened = open_session(port, url.substr(url.find("/?open=")));
    ASSERT_EQ(opened.key.size(), 32u);
    const std::string secret = socket_secret(port, opened);
    ASSERT_EQ(secret.size(), 32u);
    killed();
    // Lost in this run: the old key's proof still says asleep, and the secret wakes it again.
    Woken lost = wake(port, secret);
    ASSERT_EQ(lost.status, 200u);
    EXPECT_EQ(proven_states(port, opened.key), "asleep-current");
    Woken again = wake(port, secret);
    ASSERT_EQ(again.status, 200u);
    EXPECT_NE(again.key, lost.key);
    EXPECT_EQ(answers(again.cookie, lost.key), 401u) << "the lost answer's parts open nothing";
    // Lost with a kill once its record was kept: the record brings both back.
    EXPECT_NE(testsupport::read_file(file).find(host::session_mark(again.key)), std::string::npos);
    killed();
    EXPECT_EQ(proven_states(port, opened.key), "asleep-current");
    EXPECT_EQ(proven_states(port, again.key), "asleep-current");
    Woken back = wake(port, secret);
    ASSERT_EQ(back.status, 200u);
    EXPECT_EQ(proven_states(port, back.key), "current");
    EXPECT_EQ(answers(back.cookie, back.key), 200u);
    // The page has what the wake answered: what it held before opens nothing, now or after a kill.
    EXPECT_EQ(proven_states(port, opened.key), "");
    EXPECT_EQ(wake(port, secret).status, 401u);
    killed();
    EXPECT_EQ(proven_states(port, opened.key), "");
    EXPECT_EQ(wake(port, secret).status, 401u);
    EXPECT_EQ(proven_states(port, back.key), "asleep-current");
    Woken last = wake(port, back.resume);
    ASSERT_EQ(last.status, 200u) << "the secret the last wake answered wakes it";
    Client page(port);
    EXPECT_EQ(page_socket(page, last.cookie, last.key).size(), 32u) << page.why;
    EXPECT_EQ(proven_states(port, back.key), "");
}

// One page at a time has the program: a new opening takes it, the page that had it is told
// at once over its WebSocket and may save what it had not before the new one goes on; then
// its calls are refused until it takes the program back through an address the host gives it.
TEST(LoopbackHost, OnePageAtATimeHasTheProgram) {
    PongHost pong;
    pong.start(std::chrono::milliseconds(1500));
    host::LoopbackHost& h = pong.h;
    auto socket = [&](Opened& o, Client& c) {
        return !page_socket(c, o.cookie, o.key).empty();
    };
    Opened a = open_session(h);
    Client page_a(h.port());
    ASSERT_TRUE(socket(a, page_a)) << page_a.why;
    EXPECT_EQ(proven_states(h.port(), a.key), "current");
    EXPECT_EQ(proven_states(h.port(), std::string(32, '0')), "");
    // The proof needs a fresh nonce and tells nothing else.
    EXPECT_EQ(get(h.port(), "/hello").status, 400u);
    EXPECT_EQ(get(h.port(), "/hello?nonce=1234").status, 400u);
    EXPECT_EQ(get(h.port(), "/hello?nonce=" + a.key, {{"Cookie", a.cookie}}).body.find(a.key), std::string::npos);

    Opened b = open_session(h);
    ASSERT_EQ(b.key.size(), 32u);
    EXPECT_EQ(page_a.next(), R"({"event":"session-replaced","payload":{"handover":true}})");
    EXPECT_EQ(proven_states(h.port(), a.key), "replaced");
    EXPECT_EQ(proven_states(h.port(), b.key), "current");
    Client page_b(h.port());
    ASSERT_TRUE(socket(b, page_b)) << page_b.why;
    page_b.send(R"({"id":1,"cmd":"ping"})");
    // The new page waits while the old one saves what it has not yet.
    EXPECT_EQ(page_b.next(std::chrono::milliseconds(300)), "");
    page_a.send(R"({"id":7,"cmd":"ping"})");
    EXPECT_EQ(page_a.next(), R"({"id":7,"ok":"pong"})");
    page_a.send(R"({"id":8,"cmd":"session_release"})");
    EXPECT_EQ(page_a.next(), R"({"id":8,"ok":null})");
    EXPECT_EQ(page_b.next(), R"({"id":1,"ok":"pong"})");
    // From now on the old page takes nothing, by its socket or by a call.
    page_a.send(R"({"id":9,"cmd":"ping"})");
    EXPECT_EQ(page_a.next(), R"({"id":9,"error":"another page has taken Zephlin"})");
    EXPECT_EQ(Client(h.port()).invoke("ping", "{}", "", {{"Cookie", a.cookie.c_str()}, {"X-Zephlin-Session", a.key.c_str()}}).body,
              R"({"error":"another page has taken Zephlin"})");
    // Nor hears the program's events.
    h.emit("tick", "1");
    EXPECT_EQ(page_b.next(), R"({"event":"tick","payload":1})");
    // A socket it opens again hears at once that it was replaced.
    Client again_a(h.port());
    ASSERT_TRUE(socket(a, again_a));
    EXPECT_EQ(again_a.next(), R"({"event":"session-replaced","payload":{"handover":false}})");
    // And its first socket, as a copy of the tab would, that the secret it held wakes nothing now.
    EXPECT_EQ(page_a.next(), R"({"event":"session-twin","payload":null})");

    // It takes the program back through the address the host gives it, which opens it anew.
    page_a.send(R"({"id":10,"cmd":"session_take_back"})");
    std::string back = page_a.next();
    const std::string address = h.open_url().substr(h.open_url().find("/?open="));
    EXPECT_EQ(back, R"({"id":10,"ok":")" + h.origin() + address + R"("})");
    Opened a2 = open_session(h, address);
    ASSERT_EQ(a2.key.size(), 32u);
    EXPECT_EQ(page_b.next(), R"({"event":"session-replaced","payload":{"handover":true}})");
    // A page that does not hand over in time is passed by.
    Client page_a2(h.port());
    ASSERT_TRUE(socket(a2, page_a2));
    auto asked = std::chrono::steady_clock::now();
    page_a2.send(R"({"id":1,"cmd":"ping"})");
    EXPECT_EQ(page_a2.next(), R"({"id":1,"ok":"pong"})");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
    page_b.send(R"({"id":2,"cmd":"ping"})");
    EXPECT_EQ(page_b.next(), R"({"id":2,"error":"another page has taken Zephlin"})");
    EXPECT_EQ(proven_states(h.port(), b.key), "replaced");
    EXPECT_EQ(proven_states(h.port(), a2.key), "current");
}

// The first message of the socket that `is` takes, the others before it passed over; empty
// when none comes within 10 s.
std::string next_that(Client& c, const std::function<bool(const std::string&)>& is) {
    for (std::string m = c.next(); !m.empty(); m = c.next()) {
        if (is(m)) return m;
    }
    return {};
}

// The proofs "/hello" answers now.
size_t proofs_answered(uint16_t port) {
    auto v = json::parse(get(port, "/hello?nonce=" + std::string(32, 'f')).body);
    const json::Value* proofs = v ? v->find("proofs") : nullptr;
    return proofs && proofs->get_array() ? proofs->get_array()->size() : SIZE_MAX;
}

// Each opening of the file adds a session, which ends only 10 minutes after its last socket
// closed and never while its tab holds one: of a long day's openings the host keeps the newest
// (those whose tabs hold a socket before the others) and proves to each open tab its own state,
// no more proofs than a page reads; a tab whose session ended for newer ones is told why.
TEST(LoopbackHost, OfManyOpeningsKeepsTheNewestAndProvesEachOpenTabItsOwn) {
    PongHost pong;
    pong.start(std::chrono::milliseconds(100));
    host::LoopbackHost& h = pong.h;
    struct Tab {
        Opened opened;
        std::unique_ptr<Client> page;
    };
    auto open_tab = [&](const Opened& o) {
        Tab tab{o, std::make_unique<Client>(h.port())};
        EXPECT_EQ(page_socket(*tab.page, o.cookie, o.key).size(), 32u) << tab.page->why;
        return tab;
    };
    // A churn of openings with at most 6 tabs open: most are closed at once.
    std::deque<Tab> open;
    for (int i = 0; i < 500; ++i) {
        Opened o = open_session(h);
        ASSERT_EQ(o.key.size(), 32u) << i;
        ASSERT_EQ(proven_states(h.port(), o.key), "current") << "opening " << i;
        if (i % 7 != 0) continue;
        open.push_back(open_tab(o));
        if (open.size() > 6) open.pop_front();
    }
    for (Tab& tab : open) EXPECT_EQ(proven_states(h.port(), tab.opened.key), "replaced");
    EXPECT_LE(proofs_answered(h.port()), host::kMaxProofs);
    EXPECT_EQ(h.page_sessions().kept().size(), host::kKeptSessions);
    // More tabs that hold their sockets than the host keeps: the oldest of them end.
    std::vector<Tab> newer;
    for (size_t i = 0; i < host::kKeptSessions; ++i) newer.push_back(open_tab(open_session(h)));
    for (Tab& tab : open) {
        EXPECT_EQ(next_that(*tab.page, [](const std::string& m) { return m.find("session-ended") != std::string::npos; }),
                  R"({"event":"session-ended","payload":{"why":"crowded","handover":false}})");
        EXPECT_TRUE(tab.page->closed());
        EXPECT_EQ(proven_states(h.port(), tab.opened.key), "ended-crowded");
    }
    for (size_t i = 0; i < newer.size(); ++i) {
        EXPECT_EQ(proven_states(h.port(), newer[i].opened.key), i + 1 == newer.size() ? "current" : "replaced") << i;
    }
    EXPECT_LE(proofs_answered(h.port()), host::kMaxProofs);
}

// A page whose session ends while it does not let go in time loses its socket all the same.
TEST(LoopbackHost, AnEndedPageThatDoesNotLetGoIsClosedWhenItsTimeIsUp) {
    PongHost pong;
    pong.start(std::chrono::milliseconds(600));
    host::LoopbackHost& h = pong.h;
    const std::string address = h.open_url().substr(h.open_url().find("/?open="));
    Opened o = open_session(h, address);
    Client page(h.port());
    ASSERT_FALSE(page_socket(page, o.cookie, o.key).empty()) << page.why;
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(get(h.port(), address).status, 401u);
    EXPECT_EQ(page.next(), R"({"event":"session-ended","payload":{"why":"spent","handover":true}})");
    page.send(R"({"id":2,"cmd":"projects_save","args":{"json":"{}"}})");
    EXPECT_EQ(page.next(), R"({"id":2,"ok":"pong"})");
    EXPECT_TRUE(page.closed());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(550));
    // A page without a socket as its session ends learns why from the host's proof.
    const std::string next = h.open_url().substr(h.open_url().find("/?open="));
    Opened quiet = open_session(h, next);
    EXPECT_EQ(get(h.port(), next).status, 401u);
    EXPECT_EQ(proven_states(h.port(), quiet.key), "ended-spent");
}

// The connections a host holds, read on its own thread.
size_t open_connections(host::LoopbackHost& h, GMainContext* context) {
    struct Ask {
        host::LoopbackHost* h;
        std::atomic<long> open{-1};
    } ask{&h};
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
            auto* a = static_cast<Ask*>(data);
            a->open = static_cast<long>(a->h->connections());
            return G_SOURCE_REMOVE;
        },
        &ask);
    while (ask.open < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return static_cast<size_t>(ask.open.load());
}

// A reload, a closed tab, the hop and every restart close a WebSocket, the page's own among
// them: four clients at once open and close thousands, the page's own (its cookie and key) and
// plain ones, ending each with a close frame as a browser does, or dropping or resetting the
// connection; the host goes on answering, and keeps nothing of them.
TEST(LoopbackHost, ThousandsOfWebSocketsOpenedAndClosedAtOnceLeaveItAnswering) {
    PongHost pong;
    pong.start();
    host::LoopbackHost& h = pong.h;
    Opened o = open_session(h);
    ASSERT_EQ(o.key.size(), 32u);
    auto upgrade = [&](bool page) {
        std::string head = "GET /ws" + (page ? std::string() : "?token=" + h.token()) + " HTTP/1.1\r\nHost: " +
                           pagetest::authority(h.port()) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (page) head += "Cookie: " + o.cookie + "\r\nSec-WebSocket-Protocol: zephlin, zl-session." + o.key + "\r\n";
        return head + "\r\n";
    };
    const std::string page_head = upgrade(true), plain_head = upgrade(false);
    int failed = churn::run(4, 600, [&](int client, int round) {
        std::string id = std::to_string(client * 1000 + round);
        return churn::websocket_round(h.port(), round % 2 ? plain_head : page_head,
                                      R"({"id":)" + id + R"(,"cmd":"ping"})", R"({"id":)" + id + R"(,"ok":"pong"})",
                                      churn::ending_of(round / 2));
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Client(h.port()).invoke("ping", "{}", h.token()).body, R"({"ok":"pong"})");
    {
        Client page(h.port());
        EXPECT_FALSE(page_socket(page, o.cookie, o.key).empty()) << page.why;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((open_connections(h, pong.context) > 0 || h.live_connections() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(open_connections(h, pong.context), 0u);
    EXPECT_EQ(h.live_connections(), 0u);
}

// Cookies do not keep ports apart: a page of any port of this address can set session
// cookies with longer paths, which the browser sends before the page's own. Each one counts,
// so that none of them stands in for the page's own, whichever session it names, and those
// that name none are cleared.
TEST(LoopbackHost, EverySessionCookieOfARequestCountsSoThatNoneSetElsewhereShadowsThePagesOwn) {
    PongHost pong;
    pong.start();
    host::LoopbackHost& h = pong.h;
    Opened a = open_session(h);
    ASSERT_EQ(a.key.size(), 32u);
    const std::string junk = "zl_session=" + std::string(32, '0') + "; ";
    Opened b = open_session(h.port(), h.open_url().substr(h.open_url().find("/?open=")), junk + a.cookie + "; ");
    ASSERT_EQ(b.traded.status, 200u) << b.traded.body;
    ASSERT_EQ(b.key.size(), 32u);
    // As the browser sends them: the longer paths' first, the page's own ("/") last.
    const std::string all = junk + a.cookie + "; other=1; " + b.cookie;
    auto call = [&](const std::string& cookies, const std::string& key) {
        return Client(h.port()).invoke("ping", "{}", "", {{"Cookie", cookies.c_str()}, {"X-Zephlin-Session", key.c_str()}}).body;
    };
    EXPECT_EQ(call(all, b.key), R"({"ok":"pong"})");
    // The key names its own session among them: the page that was replaced is told so.
    EXPECT_EQ(call(all, a.key), R"({"error":"another page has taken Zephlin"})");
    // One browser keeps one cookie for all its tabs, that of the page opened last: a key goes
    // with the cookie of any live session, never without one.
    EXPECT_EQ(call(junk + a.cookie, b.key), R"({"ok":"pong"})");
    EXPECT_EQ(call(junk, b.key).find("pong"), std::string::npos);
    EXPECT_EQ(get(h.port(), "/", {{"Cookie", all}}).status, 200u);
    EXPECT_EQ(get(h.port(), "/", {{"Cookie", junk + "zl_session=1"}}).status, 401u);
    // Past the asset path's gate (and then outside what the page may show) with its own
    // session's asset path only.
    EXPECT_EQ(get(h.port(), "/asset/" + b.asset + "/nowhere", {{"Cookie", all}}).status, 403u);
    EXPECT_EQ(get(h.port(), "/asset/" + b.asset + "/nowhere", {{"Cookie", junk}}).status, 401u);
    EXPECT_EQ(get(h.port(), "/asset/" + a.key + "/nowhere", {{"Cookie", all}}).status, 401u);
    Client page(h.port());
    ASSERT_FALSE(page_socket(page, all, b.key).empty()) << page.why;
    page.send(R"({"id":1,"cmd":"ping"})");
    EXPECT_EQ(page.next(), R"({"id":1,"ok":"pong"})");

    // A cookie of no session is cleared where it may have been set: at the request's path and
    // those above it, never at "/", where the page's own is.
    Got cleared = get(h.port(), "/invoke/ping", {{"Cookie", all}, {"X-Zephlin-Session", b.key}}, "POST");
    EXPECT_EQ(cleared.status, 200u);
    EXPECT_EQ(cleared.headers["Set-Cookie"],
              "zl_session=; Path=/invoke; Max-Age=0, zl_session=; Path=/invoke/; Max-Age=0, "
              "zl_session=; Path=/invoke/ping; Max-Age=0");
    EXPECT_EQ(get(h.port(), "/invoke/ping", {{"Cookie", a.cookie + "; " + b.cookie}, {"X-Zephlin-Session", b.key}}, "POST")
                  .headers["Set-Cookie"],
              "");
    for (auto [path, clearing] : std::initializer_list<std::pair<std::string_view, std::vector<std::string>>>{
             {"/", {}},
             {"/ws", {"zl_session=; Path=/ws; Max-Age=0"}},
             {"/a/b/c/d",
              {"zl_session=; Path=/a; Max-Age=0", "zl_session=; Path=/a/; Max-Age=0", "zl_session=; Path=/a/b; Max-Age=0",
               "zl_session=; Path=/a/b/; Max-Age=0", "zl_session=; Path=/a/b/c; Max-Age=0",
               "zl_session=; Path=/a/b/c/; Max-Age=0"}},
             {"/x;y/z", {"zl_session=; Path=/x; Max-Age=0"}},
             {"//x", {"zl_session=; Path=//; Max-Age=0", "zl_session=; Path=//x; Max-Age=0"}},
             {"///", {"zl_session=; Path=//; Max-Age=0", "zl_session=; Path=//; Max-Age=0", "zl_session=; Path=///; Max-Age=0"}},
         }) {
        EXPECT_EQ(host::stray_cookie_clearing(path), clearing) << path;
    }
    // Whatever the path, as it comes over the wire, the page's own cookie stays.
    Raw doubled(h.port());
    ASSERT_TRUE(doubled.send("GET //x HTTP/1.1\r\nHost: " + pagetest::authority(h.port()) + "\r\nCookie: " + all +
                             "\r\n\r\n"));
    std::string answer = doubled.whole();
    EXPECT_NE(answer.find("Path=//x;"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Path=/;"), std::string::npos) << answer;
}

// A tab on the plain address (a bookmark, the history) or of a session that has ended gets
// the host's own page that says how to get in, in the language the program's page chose, else
// in the browser's.
TEST(LoopbackHost, ThePlainAddressSaysHowToGetIn) {
    PongHost pong;
    pong.h.set_open_file("/run/user/1000/zephlin/open-1.html");
    pong.start();
    host::LoopbackHost& h = pong.h;
    for (auto [language, heading] : {std::pair{"en-US,en;q=0.9", "This page is not connected to Zephlin"},
                                     std::pair{"zh-CN,zh;q=0.9", "这个页面没有连到 Zephlin"}}) {
        for (const char* path : {"/", "/index.html"}) {
            Got plain = get(h.port(), path, {{"Accept-Language", language}, {"Cookie", "zl_session=" + std::string(32, '1')}});
            EXPECT_EQ(plain.status, 401u);
            EXPECT_EQ(plain.headers["Content-Type"], "text/html; charset=utf-8");
            EXPECT_NE(plain.body.find(heading), std::string::npos) << plain.body;
            EXPECT_NE(plain.body.find("/run/user/1000/zephlin/open-1.html"), std::string::npos) << plain.body;
        }
    }
    h.set_language("zh-CN");
    Got chosen = get(h.port(), "/", {{"Accept-Language", "en-US,en;q=0.9"}});
    EXPECT_NE(chosen.body.find("这个页面没有连到 Zephlin"), std::string::npos) << chosen.body;
    EXPECT_NE(get(h.port(), "/?open=" + std::string(32, '0'), {{"Accept-Language", "en-US"}}).body.find("此地址已经用过"),
              std::string::npos);
    h.set_language("en");
    EXPECT_NE(get(h.port(), "/", {{"Accept-Language", "zh-CN"}}).body.find("This page is not connected to Zephlin"),
              std::string::npos);
    // Anything else is refused plainly.
    EXPECT_EQ(get(h.port(), "/assets/x.js").headers["Content-Type"], "application/json");
}

// While the window holds the data folder, the port that the loopback host kept tells a tab that
// waits there so, by the proof only the program can make, and a page loaded there what to do.
TEST(LoopbackHost, AtItsPortTheWindowTellsAWaitingTabThatItHoldsTheDataFolder) {
    GMainContext* context = g_main_context_new();
    {
        host::LoopbackHost h([](lib::Call) { return false; }, "", context);
        const std::string key(32, 'k');
        const std::string name = "zephlin-" + std::string(32, 'a') + ".localhost";
        ASSERT_TRUE(h.listen_for_window(0, {host::session_mark(key)}, {name}));
        pagetest::named(h.port(), name);
        std::thread loop([&] { h.run(); });
        EXPECT_EQ(proven_states(h.port(), key), "window");
        EXPECT_EQ(proven_states(h.port(), std::string(32, '0')), "");
        for (auto [language, heading] : {std::pair{"en-US,en;q=0.9", "The Zephlin window has this data folder"},
                                         std::pair{"zh-CN,zh;q=0.9", "Zephlin 窗口正在使用这个数据文件夹"}}) {
            Got page = get(h.port(), "/", {{"Accept-Language", language}});
            EXPECT_EQ(page.status, 401u);
            EXPECT_NE(page.body.find(heading), std::string::npos) << page.body;
            EXPECT_NE(page.body.find("<code>zephlin --loopback</code>"), std::string::npos) << page.body;
        }
        EXPECT_EQ(get(h.port(), "/session", {{"X-Zephlin-Resume", std::string(32, '1')}}, "POST").status, 405u);
        h.quit(0);
        loop.join();
    }
    g_main_context_unref(context);
}

// The window's listener and the one at the port the program moved from answer the page's GET and
// the proof, and refuse every call of the bridge, whatever its method: none reaches a
// dispatcher, which has nothing for it there.
TEST(LoopbackHost, AtAPortItOnlyTellsAboutItRefusesEveryCallOfTheBridge) {
    for (uint16_t to : {uint16_t(0), uint16_t(4321)}) {
        GMainContext* context = g_main_context_new();
        {
            std::atomic<int> dispatched = 0;
            host::LoopbackHost h(
                [&](lib::Call) {
                    ++dispatched;
                    return false;
                },
                "", context);
            const std::string key(32, 'k');
            const std::string name = "zephlin-" + std::string(32, 'a') + ".localhost";
            ASSERT_TRUE(to ? h.listen_moved(0, to, {host::session_mark(key)}, {name})
                           : h.listen_for_window(0, {host::session_mark(key)}, {name}));
            pagetest::named(h.port(), name);
            std::thread loop([&] { h.run(); });
            EXPECT_EQ(proven_states(h.port(), key), to ? "moved-4321" : "window");
            EXPECT_EQ(get(h.port(), "/").status, 401u);
            for (auto [method, path, status] :
                 {std::tuple{"GET", "/invoke/ping", 410u}, std::tuple{"HEAD", "/invoke/ping", 410u},
                  std::tuple{"POST", "/invoke/ping", 405u}, std::tuple{"GET", "/invoke", 410u},
                  std::tuple{"GET", "/session", 410u}, std::tuple{"GET", "/ws", 410u}}) {
                Got got = get(h.port(), path, {{"X-Zephlin-Session", key}}, method);
                EXPECT_EQ(got.status, status) << method << " " << path << " " << got.body;
                EXPECT_EQ(got.body.find("not found"), std::string::npos) << got.body;
            }
            EXPECT_EQ(dispatched, 0);
            h.quit(0);
            loop.join();
        }
        g_main_context_unref(context);
    }
}

// A page's session lives while it has a WebSocket, and a short while after the last one.
TEST(LoopbackHost, EndsASessionThatHasHadNoWebSocketForAWhile) {
    PongHost pong;
    host::LoopbackHost& h = pong.h;
    host::Limits limits;
    limits.session_idle = std::chrono::milliseconds(400);
    h.set_limits(limits);
    pong.start();
    Opened opened = open_session(h);
    ASSERT_EQ(opened.key.size(), 32u);
    std::vector<std::pair<const char*, const char*>> session{{"Cookie", opened.cookie.c_str()},
                                                             {"X-Zephlin-Session", opened.key.c_str()}};
    auto call = [&] { return Client(h.port()).invoke("ping", "{}", "", session).status; };
    {
        Client page(h.port());
        ASSERT_FALSE(page_socket(page, opened.cookie, opened.key).empty()) << page.why;
        page.send(R"({"id":1,"cmd":"ping"})");
        ASSERT_EQ(page.next(), R"({"id":1,"ok":"pong"})");
        // Long past the idle time, the open socket keeps the session.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(call(), 200u);
        EXPECT_EQ(get(h.port(), "/", {{"Cookie", opened.cookie}}).status, 200u);
    }
    // The socket is gone: once the idle time has passed, so is the session.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (call() == 200u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(call(), 401u);
    EXPECT_EQ(get(h.port(), "/", {{"Cookie", opened.cookie}}).status, 401u);
    Client late(h.port());
    EXPECT_FALSE(late.open_ws("", nullptr, {{"Cookie", opened.cookie.c_str()}}, {"zephlin", "zl-session." + opened.key}));
}

// A socket bound to 127.0.0.1 (with AF_INET6, ::1 only) at the port as the host binds (the
// last run's connections may still linger there); -1 when it cannot.
// The address of the port on the family's loopback address (AF_INET: 127.0.0.1, AF_INET6: ::1),
// or with `any` on its every address; answers its size.
socklen_t address_at(int family, uint16_t port, sockaddr_storage& address, bool any = false) {
    address = {};
    if (family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&address);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        six->sin6_addr = any ? in6addr_any : in6addr_loopback;
        return sizeof(sockaddr_in6);
    }
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    four->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
}

int bound_at(uint16_t port, int family = AF_INET) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage address;
    const socklen_t size = address_at(family, port, address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener of another program at the port on 127.0.0.1, as one takes it while this one is
// down; -1 when it cannot.
int listening_at(uint16_t port) {
    int fd = bound_at(port);
    if (fd >= 0 && ::listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A tab stays with the program across a restart: the same address (so the same storage
// of the browser), and the page that waited wakes its session with what it held in memory.
// Another program on the old port moves the host to a free one, where the old session
// opens nothing.
TEST_F(Program, ComesBackOnTheSamePortWithThePagesSessionAfterARestart) {
    Opened opened = open_session(port, url.substr(url.find("/?open=")));
    ASSERT_EQ(opened.key.size(), 32u);
    const std::string cookie = opened.cookie;
    const std::string key = opened.key;
    std::vector<std::pair<const char*, const char*>> session{{"Cookie", cookie.c_str()}, {"X-Zephlin-Session", key.c_str()}};
    auto answers = [&](uint16_t at) { return Client(at).invoke("scan_cancel", "{}", "", session).status == 200u; };
    const uint16_t first = port;
    // Below the ports the system hands to outgoing connections, which could take it meanwhile.
    unsigned ephemeral = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
    if (ephemeral > 10100) EXPECT_LT(first, ephemeral);
    std::string secret;
    {
        Client page(port);
        ASSERT_TRUE(page.open_ws("", nullptr, {{"Cookie", cookie.c_str()}}, {"zephlin", "zl-session." + key})) << page.why;
        ASSERT_TRUE(ws_call(page, "scan_cancel", json::Value(json::Object())));
        ASSERT_EQ(events["session-resume"].size(), 1u);
        secret = *events["session-resume"][0].get_string();
        // Ended without a word, with the page's socket open.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    fs::path kept = dir / "data" / "com.zephlin.app" / "loopback-host.json";
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // What it keeps opens nothing by itself: no part of the session is in it.
    std::string kept_text = testsupport::read_file(kept);
    EXPECT_NE(kept_text.find(host::session_mark(key)), std::string::npos) << kept_text;
    for (const std::string& part : {cookie, key, opened.asset, secret}) {
        EXPECT_EQ(kept_text.find(part), std::string::npos) << part;
    }
    start();
    EXPECT_EQ(port, first);
    EXPECT_FALSE(answers(port));
    EXPECT_EQ(get(port, "/", {{"Cookie", cookie}}).status, 200u);
    Woken woken = wake(port, secret);
    ASSERT_EQ(woken.status, 200u);
    EXPECT_TRUE(Client(port)
                    .invoke("scan_cancel", "{}", "", {{"Cookie", woken.cookie.c_str()}, {"X-Zephlin-Session", woken.key.c_str()}})
                    .status == 200u);
    EXPECT_EQ(stop(), 0);

    int squatter = listening_at(first);
    ASSERT_GE(squatter, 0) << strerror(errno);
    start();
    close(squatter);
    EXPECT_NE(port, first);
    EXPECT_FALSE(answers(port));
    // Once the program that listened there quits, a tab left on the old port is told where this
    // one went, rather than meeting nothing there.
    std::string told;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         told != "moved-" + std::to_string(port) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        told = proven_states(first, woken.key);
    }
    EXPECT_EQ(told, "moved-" + std::to_string(port));
    EXPECT_EQ(Client(port).invoke("scan_cancel", "{}", token).status, 200u);
    EXPECT_NE(testsupport::read_file(kept).find("\"port\":" + std::to_string(port)), std::string::npos)
        << testsupport::read_file(kept);

    // The language chosen in the page holds for the host's own pages after a restart too, until
    // the page follows the system's again.
    const std::vector<std::pair<std::string, std::string>> english{{"Accept-Language", "en-US"}};
    EXPECT_EQ(Client(port).invoke("set_locale", R"({"locale":"zh-CN","choice":"zh-CN"})", token).status, 200u);
    EXPECT_EQ(stop(), 0);
    start();
    EXPECT_NE(get(port, "/", english).body.find("这个页面没有连到 Zephlin"), std::string::npos);
    EXPECT_EQ(Client(port).invoke("set_locale", R"({"locale":"en","choice":"system"})", token).status, 200u);
    // A choice that is none of the page's own is refused, not kept.
    const std::string long_choice(1 << 20, 'x');
    for (const std::string& choice : {long_choice, std::string("de"), std::string("")}) {
        auto refused = Client(port).invoke("set_locale", R"({"locale":"en","choice":")" + choice + R"("})", token);
        EXPECT_NE(refused.body.find("\"error\""), std::string::npos) << refused.body.substr(0, 200);
    }
    EXPECT_LT(fs::file_size(kept), 4096u);
    EXPECT_EQ(stop(), 0);
    start();
    EXPECT_NE(get(port, "/", english).body.find("This page is not connected to Zephlin"), std::string::npos);
}

// Another account may take the port while the program is down, accept the connections a
// tab knocks with, let the port go when the program starts and keep those connections: a
// browser then goes on sending that tab's requests, and a new tab's, over them. The program
// takes no port where another process holds such a connection.
TEST_F(Program, TakesNoPortOnWhichAnotherProgramHoldsAConnectionItAccepted) {
    const uint16_t first = port;
    Opened opened = open_session(port, url.substr(url.find("/?open=")));
    ASSERT_EQ(opened.key.size(), 32u);
    EXPECT_EQ(stop(), 0);
    int listener = listening_at(first);
    ASSERT_GE(listener, 0) << strerror(errno);
    Raw tab(first);
    ASSERT_TRUE(tab.connected);
    int held = accept(listener, nullptr, nullptr);
    ASSERT_GE(held, 0);
    close(listener);

    EXPECT_FALSE(host::port_free(first));
    {
        host::LoopbackHost asked([](lib::Call) { return false; });
        auto listened = asked.listen(first);
        ASSERT_FALSE(listened);
        EXPECT_NE(listened.error().find("holds a connection that it accepted there from one of yours"),
                  std::string::npos)
            << listened.error();
        host::LoopbackHost any([](lib::Call) { return false; });
        ASSERT_TRUE(any.listen(first, host::IfTaken::any_free));
        EXPECT_NE(any.port(), first);
    }
    start();
    EXPECT_NE(port, first);
    EXPECT_EQ(Client(port).invoke("scan_cancel", "{}", token).status, 200u);
    // A tab left on the old port, whose knocks come on a fresh connection, is told where the
    // program went, by a proof that only the program can make; its session opens nothing there.
    EXPECT_EQ(proven_states(first, opened.key), "moved-" + std::to_string(port));
    EXPECT_EQ(proven_states(first, std::string(32, '0')), "");
    Got left = get(first, "/", {{"Cookie", opened.cookie}, {"Accept-Language", "zh-CN"}});
    EXPECT_NE(left.body.find("Zephlin 现在在端口 " + std::to_string(port) + " 上运行"), std::string::npos) << left.body;
    EXPECT_NE(left.body.find("open-" + std::to_string(port) + ".html"), std::string::npos) << left.body;
    EXPECT_EQ(get(first, "/session", {{"Cookie", opened.cookie}, {"X-Zephlin-Code", opened.code}}, "POST").status, 405u);
    EXPECT_EQ(Client(first).invoke("scan_cancel", "{}", token).status, 405u);
    // Only the names its tabs were opened at hear where it went: a page of another site that
    // its own name leads here (a rebinding), the plain address and a foreign Origin get nothing.
    const std::string at = ":" + std::to_string(first);
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> strangers{
        {"a rebinding name", {{"Host", "rebind.example.com" + at}}},
        {"the plain address", {{"Host", "127.0.0.1" + at}}},
        {"a name of no run kept", {{"Host", "zephlin-" + std::string(32, '0') + ".localhost" + at}}},
        {"a foreign Origin", {{"Origin", "http://rebind.example.com" + at}}},
    };
    for (const auto& [what, headers] : strangers) {
        for (const char* target : {"/", "/hello?nonce=0123456789abcdef0123456789abcdef", "/ws"}) {
            Got refused = get(first, target, headers);
            EXPECT_EQ(refused.status, 403u) << what << " " << target;
            EXPECT_EQ(refused.body, R"({"error":"request refused"})") << what << " " << target;
        }
    }
    EXPECT_EQ(get(first, "/", {{"Origin", "http://" + pagetest::authority(first)}}).status, 401u) << "its own Origin";
    EXPECT_EQ(stop(), 0);

    // Once it lets the connection go, the port is the program's again.
    close(held);
    EXPECT_TRUE(host::port_free(first));

    // A listener for IPv6 that takes IPv4 connections too holds them as well.
    int six = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1, off = 0;
    setsockopt(six, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(six, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(first);
    any6.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(six, reinterpret_cast<sockaddr*>(&any6), sizeof any6), 0) << strerror(errno);
    ASSERT_EQ(::listen(six, 1), 0);
    Raw mapped(first);
    ASSERT_TRUE(mapped.connected);
    held = accept(six, nullptr, nullptr);
    ASSERT_GE(held, 0);
    close(six);
    EXPECT_FALSE(host::port_free(first));
    close(held);
}

// The listener of a copy killed while the share holds it stays with that copy until the share
// answers: a start says so and waits at another port, but keeps the page's port for later runs
// and takes it back once it is free, so that a tab left there learns where the page went; the
// start after it is on that port again, where the tab's session waited.
TEST_F(ProgramWithCallsHeldOnTheShare, AStartKeepsThePortThatTheCopyKilledWhileTheShareHoldsItHolds) {
    Opened opened = open_session(port, url.substr(url.find("/?open=")), "");
    ASSERT_EQ(opened.key.size(), 32u);
    kill(first, SIGKILL);
    ASSERT_TRUE(ended_but_held(first));
    start_again();
    const std::string said = testsupport::read_file(dir / "errors.txt");
    ASSERT_FALSE(HasFatalFailure()) << said;
    ASSERT_NE(port, first_port) << said;
    EXPECT_NE(said.find("port " + std::to_string(first_port) + " is still held by the copy of Zephlin that ran before (process " +
                        std::to_string(first) + "), which a share that does not answer keeps from ending"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("held by another program"), std::string::npos) << said;
    const fs::path kept = dir / "data" / "com.zephlin.app" / "loopback-host.json";
    EXPECT_NE(testsupport::read_file(kept).find("\"port\":" + std::to_string(first_port) + ","), std::string::npos)
        << testsupport::read_file(kept);
    EXPECT_NE(testsupport::read_file(kept).find(host::session_mark(opened.key)), std::string::npos);
    EXPECT_EQ(Client(port).invoke("scan_cancel", "{}", token).status, 200u);

    // The share answers, the killed copy ends, and its port comes back.
    share->release();
    EXPECT_TRUE(testsupport::wait_exit(first, std::chrono::seconds(10)));
    first = -1;
    std::string states;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); std::chrono::steady_clock::now() < until;) {
        states = proven_states(first_port, opened.key);
        if (states == "moved-" + std::to_string(port)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(states, "moved-" + std::to_string(port));
    EXPECT_NE(testsupport::read_file(dir / "errors.txt").find("port " + std::to_string(first_port) + " is free again"),
              std::string::npos);
    Got left = get(first_port, "/", {{"Cookie", opened.cookie}});
    EXPECT_NE(left.body.find("or by a copy of Zephlin that had not ended yet), so Zephlin runs at port " +
                             std::to_string(port) + " now"),
              std::string::npos)
        << left.body;
    EXPECT_EQ(stop(), 0);
    start();
    EXPECT_EQ(port, first_port) << testsupport::read_file(dir / "errors.txt");
    EXPECT_EQ(proven_states(port, opened.key), "asleep-current");
}

// The states a host proves at the port on one loopback address (AF_INET: 127.0.0.1, AF_INET6:
// ::1), asked for the name the tab's address has there: what a browser's knock there reads.
std::string proven_on(int family, uint16_t port, const std::string& name, const std::string& key) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A listener that accepts nothing (a copy held by a share) never answers.
    timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_storage address;
    const socklen_t size = address_at(family, port, address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        close(fd);
        return "nothing listens";
    }
    const std::string request = "GET /hello?nonce=" + std::string(kNonce) + " HTTP/1.1\r\nHost: " + name + ":" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    const size_t head = answer.find("\r\n\r\n");
    return states_proven(head == std::string::npos ? answer : answer.substr(head + 4), key);
}

// The name of the run that served the page at the port, as the tests know it.
std::string name_at(uint16_t port) {
    const std::string authority = pagetest::authority(port);
    return authority.substr(0, authority.rfind(':'));
}

// Waits for the states that the port proves to the key on both loopback addresses to be
// `wanted` (up to 20 s); answers what they were last.
std::string proven_on_both(uint16_t port, const std::string& name, const std::string& key, const std::string& wanted) {
    std::string states;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
        states = proven_on(AF_INET, port, name, key) + " " + proven_on(AF_INET6, port, name, key);
        if (states == wanted + " " + wanted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return states;
}

// Whether a socket binds the port and listens there in any of the ways a program binds one: on
// the loopback or every address of either family, with SO_REUSEADDR, SO_REUSEPORT or neither
// (without `sharing`, never SO_REUSEPORT, with which this user's socket binds beside this
// user's).
bool binds_anywhere(uint16_t port, bool sharing) {
    bool got = false;
    for (int family : {AF_INET, AF_INET6}) {
        for (bool any : {false, true}) {
            for (int flags = 0; flags < (sharing ? 4 : 2); ++flags) {
                int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int on = 1;
                if (flags & 1) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                if (flags & 2) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
                if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
                sockaddr_storage address;
                const socklen_t size = address_at(family, port, address, any);
                got = (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 1) == 0) || got;
                close(fd);
            }
        }
    }
    return got;
}

// Another account where the tests may take one (else this user's, without sharing): whether
// it bound the port in any way (binds_anywhere).
bool another_binds(uint16_t port) {
    const bool other_account = geteuid() == 0;
    pid_t other = fork();
    if (other == 0) {
        if (other_account && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        _exit(binds_anywhere(port, other_account) ? 1 : 0);
    }
    int status = 0;
    waitpid(other, &status, 0);
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// The listeners of an earlier copy let this user's claim bind beside them: from the moment that
// copy's process ends (its pidfd readable) until the claim listens, nobody else binds the port,
// and the claim then listens on both loopback addresses. Round after round, each with an
// earlier copy whose listeners a process of its own holds until it ends.
TEST(LoopbackHost, AClaimBesideAnEarlierCopysListenersHoldsThePortFromTheMomentThatCopyEnds) {
    const std::string key(32, 'k');
    const std::string name = "zephlin-" + std::string(32, 'a') + ".localhost";
    for (int round = 0; round < 48; ++round) {
        SCOPED_TRACE(round);
        GMainContext* context = g_main_context_new();
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        pid_t earlier = -1;
        uint16_t port = 0;
        {
            host::LoopbackHost copy([](lib::Call) { return false; }, "", context);
            ASSERT_TRUE(copy.listen(0));
            port = copy.port();
            // Holds the copy's listeners, inherited, until told to end.
            earlier = fork();
            ASSERT_GE(earlier, 0);
            if (earlier == 0) {
                close(go[1]);
                char c;
                (void)!read(go[0], &c, 1);
                _exit(0);
            }
        }
        close(go[0]);
        EXPECT_FALSE(host::listeners_at(port).empty());
        host::PortClaim claim(port);
        ASSERT_TRUE(claim.any());
        EXPECT_FALSE(another_binds(port)) << "beside the copy's listeners";
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, earlier, 0));
        ASSERT_GE(pidfd, 0) << strerror(errno);
        close(go[1]);
        pollfd ended{pidfd, POLLIN, 0};
        ASSERT_EQ(poll(&ended, 1, 20'000), 1);
        close(pidfd);
        EXPECT_TRUE(host::listeners_at(port).empty());
        EXPECT_FALSE(another_binds(port)) << "once the copy ended";
        {
            host::LoopbackHost moved([](lib::Call) { return false; }, "", context);
            ASSERT_TRUE(moved.listen_moved(port, 4242, {host::session_mark(key)}, {name}, false, &claim));
            EXPECT_EQ(moved.taken_address(), "");
            std::thread loop([&] { moved.run(); });
            EXPECT_EQ(proven_on(AF_INET, port, name, key) + " " + proven_on(AF_INET6, port, name, key),
                      "moved-4242 moved-4242");
            moved.quit(0);
            loop.join();
        }
        waitpid(earlier, nullptr, 0);
        g_main_context_unref(context);
    }
}

// Where another program listens on one loopback address of the port that the program moved
// from, the tab is told where the page is on the other, and the host says which was taken.
TEST(LoopbackHost, AtAPortItMovedFromItAnswersOnTheLoopbackAddressThatAnotherProgramLeftFree) {
    const std::string key(32, 'k');
    const std::string name = "zephlin-" + std::string(32, 'a') + ".localhost";
    for (int taken : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(taken);
        GMainContext* context = g_main_context_new();
        {
            // A port free on both, then another program's listener on one of them.
            uint16_t port = 0;
            {
                host::LoopbackHost probe([](lib::Call) { return false; }, "", context);
                ASSERT_TRUE(probe.listen(0));
                port = probe.port();
            }
            int other = bound_at(port, taken);
            ASSERT_GE(other, 0) << strerror(errno);
            ASSERT_EQ(::listen(other, 1), 0);
            host::LoopbackHost h([](lib::Call) { return false; }, "", context);
            ASSERT_TRUE(h.listen_moved(port, 4242, {host::session_mark(key)}, {name}));
            EXPECT_EQ(h.taken_address(), taken == AF_INET ? "127.0.0.1" : "::1");
            std::thread loop([&] { h.run(); });
            EXPECT_EQ(proven_on(taken == AF_INET ? AF_INET6 : AF_INET, port, name, key), "moved-4242");
            h.quit(0);
            loop.join();
            close(other);
        }
        g_main_context_unref(context);
    }
}

// A tab opened in a run that stood in for the kept port is at that run's port: a later run
// that stands in again does so at that port, where the tab wakes; the run back at the kept
// port tells the tab there that the page is back at its own address, and says so to a GET.
TEST_F(ProgramWithCallsHeldOnTheShare, ATabOpenedInARunThatStoodInLearnsWhereThePageIsAfterTheNextStart) {
    kill(first, SIGKILL);
    ASSERT_TRUE(ended_but_held(first));
    start_again();
    ASSERT_FALSE(HasFatalFailure()) << testsupport::read_file(dir / "errors.txt");
    const uint16_t stand_in = port;
    ASSERT_NE(stand_in, first_port);
    Opened opened = open_session(port, url.substr(url.find("/?open=")), "");
    ASSERT_EQ(opened.key.size(), 32u);
    {
        Client page(port);
        EXPECT_FALSE(page_socket(page, opened.cookie, opened.key).empty());
    }
    EXPECT_EQ(stop(), 0);

    // The copy still held, the next start stands in at the same port, where the tab wakes.
    start_again();
    ASSERT_FALSE(HasFatalFailure()) << testsupport::read_file(dir / "errors.txt");
    EXPECT_EQ(port, stand_in);
    EXPECT_EQ(proven_states(port, opened.key), "asleep-current");
    EXPECT_EQ(stop(), 0);

    share->release();
    ASSERT_TRUE(testsupport::wait_exit(first, std::chrono::seconds(20)));
    first = -1;
    start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(port, first_port);
    const std::string back = "back-" + std::to_string(first_port);
    EXPECT_EQ(proven_on_both(stand_in, name_at(stand_in), opened.key, back), back + " " + back);
    Got page = get(stand_in, "/", {{"Cookie", opened.cookie}});
    EXPECT_NE(page.body.find("This address stood in for Zephlin's own for one run, while a copy of Zephlin that had "
                             "not ended yet still held that one; Zephlin runs at its own port " +
                             std::to_string(first_port) + " again."),
              std::string::npos)
        << page.body;
    // Nothing of the session opens here.
    EXPECT_EQ(proven_states(port, opened.key), "");
    // Within the session's time, the run after that tells the tab too.
    EXPECT_EQ(stop(), 0);
    start();
    EXPECT_EQ(proven_on_both(stand_in, name_at(stand_in), opened.key, back), back + " " + back);
}

// The run that stands in binds beside the listeners of the copy that a share holds, so that
// the kept port is its own the moment that copy ends: another account that tries to bind it
// there over and over, on either loopback address or every address, never gets it, and the
// tab left there is told on both where the page is.
TEST_F(ProgramWithCallsHeldOnTheShare, TheRunThatStandsInTakesTheKeptPortTheMomentTheHeldCopyEnds) {
    Opened opened = open_session(port, url.substr(url.find("/?open=")), "");
    ASSERT_EQ(opened.key.size(), 32u);
    const std::string name = name_at(first_port);
    kill(first, SIGKILL);
    ASSERT_TRUE(ended_but_held(first));
    start_again();
    ASSERT_FALSE(HasFatalFailure()) << testsupport::read_file(dir / "errors.txt");
    ASSERT_NE(port, first_port);
    // Another account where the tests may take one; else this user's, which binds as any
    // program does, without sharing the port.
    const bool other_account = geteuid() == 0;
    int ready[2], done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC | O_NONBLOCK), 0);
    const uint16_t wanted = first_port;
    pid_t binder = fork();
    ASSERT_GE(binder, 0);
    if (binder == 0) {
        close(ready[0]);
        close(done[1]);
        if (other_account && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        bool got = false;
        for (uint64_t round = 0;; ++round) {
            got = binds_anywhere(wanted, other_account) || got;
            if (round == 0 && write(ready[1], "r", 1) != 1) _exit(2);
            char c;
            if (read(done[0], &c, 1) >= 0) break;
        }
        _exit(got ? 1 : 0);
    }
    // Ends it whatever the test's outcome.
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaped{binder};
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');

    share->release();
    ASSERT_TRUE(testsupport::wait_exit(first, std::chrono::seconds(20)));
    first = -1;
    const std::string moved = "moved-" + std::to_string(port);
    EXPECT_EQ(proven_on_both(first_port, name, opened.key, moved), moved + " " + moved);
    ASSERT_EQ(write(done[1], "s", 1), 1);
    int status = 0;
    waitpid(binder, &status, 0);
    reaped.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program bound the kept port";
    close(ready[0]);
    close(done[1]);
    const std::string said = testsupport::read_file(dir / "errors.txt");
    EXPECT_NE(said.find("port " + std::to_string(first_port) + " is free again"), std::string::npos) << said;
    EXPECT_EQ(said.find("another program took"), std::string::npos) << said;
    EXPECT_EQ(stop(), 0);
    start();
    EXPECT_EQ(port, first_port) << testsupport::read_file(dir / "errors.txt");
    EXPECT_EQ(proven_states(port, opened.key), "asleep-current");
}

// A listener of another program at the port on ::1 only keeps the program from it as one on
// 127.0.0.1 does (the page is served on both): it moves to a port that stays free, in the
// range of lasting ports, free on both families, and keeps that one for later runs.
TEST_F(Program, MovesToALastingPortWhereAnotherProgramListensOnlyOnTheIPv6Loopback) {
    const uint16_t first = port;
    EXPECT_EQ(stop(), 0);
    int six = bound_at(first, AF_INET6);
    if (six < 0) GTEST_SKIP() << "no ::1 here: " << strerror(errno);
    ASSERT_EQ(::listen(six, 1), 0);
    EXPECT_FALSE(host::port_free(first));
    EXPECT_FALSE(host::nothing_listens(first));
    start();
    close(six);
    EXPECT_NE(port, first);
    unsigned low = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    EXPECT_GE(port, 10000u);
    EXPECT_LT(port, std::min(low, 20000u)) << "a port the system hands out for outgoing connections";
    EXPECT_EQ(Client(port).invoke("scan_cancel", "{}", token).status, 200u);
    const fs::path kept = dir / "data" / "com.zephlin.app" / "loopback-host.json";
    EXPECT_NE(testsupport::read_file(kept).find("\"port\":" + std::to_string(port) + ","), std::string::npos)
        << testsupport::read_file(kept);
}

// A client socket bound to 127.0.0.1 at the port, as a program of this user's or another
// account's (then with its own server's listener closed) can bind and connect elsewhere,
// carries no browser's requests: the program keeps its port.
TEST_F(Program, KeepsItsPortWhereAnotherProgramOnlyBoundAClientSocketThere) {
    const uint16_t first = port;
    EXPECT_EQ(stop(), 0);
    // Bound at `at` and connected to a listener of its own, which it closes when `alone`.
    auto bound_client = [](uint16_t at, bool alone, int* kept) {
        int server = listening_at(0);
        sockaddr_in a{};
        socklen_t size = sizeof a;
        if (server < 0 || getsockname(server, reinterpret_cast<sockaddr*>(&a), &size) != 0) return -1;
        int client = bound_at(at);
        if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        *kept = accept(server, nullptr, nullptr);
        if (alone) close(server);
        return alone ? client : server;
    };
    int accepted = -1;
    int server = bound_client(first, false, &accepted);
    ASSERT_GE(server, 0) << strerror(errno);
    EXPECT_TRUE(host::port_free(first));
    {
        host::LoopbackHost asked([](lib::Call) { return false; });
        EXPECT_TRUE(asked.listen(first));
    }
    close(accepted);
    close(server);

    // Another account's, when the tests may take one.
    if (geteuid() != 0) GTEST_SKIP() << "another account's sockets need root";
    int ready[2], done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(ready[0]);
        close(done[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int client = bound_client(first, true, &accepted);
        char c = client >= 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        (void)read(done[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(host::port_free(first));
    start();
    EXPECT_EQ(port, first);
    EXPECT_EQ(Client(port).invoke("scan_cancel", "{}", token).status, 200u);
    close(done[1]);
    close(ready[0]);
    waitpid(other, nullptr, 0);
}

// What a tab keeps in the browser's storage, and its cookie, any page of the address can
// read, also one that another program serves there while Zephlin is down: after a restart
// they open nothing but the page's files until the page that waited wakes its session with
// the secret it held in its memory only, for new parts. One browser keeps one cookie, that of
// the page opened or woken last, for all its tabs: a session is known by its key, and the
// page that another one had replaced wakes as replaced and takes the program back.
TEST_F(Program, AKeptSessionOpensNothingUntilItsPageWakesItWithWhatOnlyItsMemoryHeld) {
    // The address that opens the page now, from the file that holds it.
    auto opening = [&] {
        std::string text = testsupport::read_file(dir / "runtime" / "zephlin" / ("open-" + std::to_string(port) + ".html"));
        size_t at = text.find("/?open=");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('"', at) - at);
    };
    for (int signal : {SIGTERM, SIGKILL}) {
        Opened a = open_session(port, opening());
        std::string secret_a;
        std::string secret_b;
        Opened b;
        {
            Client page_a(port);
            secret_a = page_socket(page_a, a.cookie, a.key);
            ASSERT_EQ(secret_a.size(), 32u) << page_a.why;
            b = open_session(port, opening());
            Client page_b(port);
            secret_b = page_socket(page_b, b.cookie, b.key);
            ASSERT_EQ(secret_b.size(), 32u) << page_b.why;
            EXPECT_EQ(page_a.next(), R"({"event":"session-replaced","payload":{"handover":true}})");
            kill(pid, signal);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        start();
        EXPECT_EQ(proven_states(port, a.key), "asleep-replaced") << signal;
        EXPECT_EQ(proven_states(port, b.key), "asleep-current") << signal;
        auto answers = [&](const std::string& cookie, const std::string& key) { return call_status(port, cookie, key); };
        EXPECT_EQ(answers(b.cookie, b.key), 401u);
        EXPECT_EQ(get(port, "/asset/" + b.asset + dir.path().string(), {{"Cookie", b.cookie}}).status, 401u);
        Client stale(port);
        EXPECT_EQ(page_socket(stale, b.cookie, b.key), "");
        EXPECT_EQ(get(port, "/", {{"Cookie", b.cookie}}).status, 200u);
        EXPECT_EQ(wake(port, std::string(32, '0')).status, 401u);

        Woken woken_a = wake(port, secret_a);
        ASSERT_EQ(woken_a.status, 200u);
        EXPECT_TRUE(woken_a.cookie.starts_with("zl_session=")) << woken_a.cookie;
        for (const std::string& old : {a.cookie, a.key, a.asset}) {
            EXPECT_EQ((woken_a.cookie + woken_a.key + woken_a.asset).find(old.substr(old.find('=') + 1)), std::string::npos);
        }
        EXPECT_EQ(proven_states(port, woken_a.key), "replaced");
        EXPECT_EQ(answers(woken_a.cookie, a.key), 401u);
        // A replaced page's call is refused, but it shows that the wake's answer reached it.
        EXPECT_EQ(answers(woken_a.cookie, woken_a.key), 200u);
        EXPECT_EQ(wake(port, secret_a).status, 401u) << "a secret wakes once its page has what it answered";
        Woken woken_b = wake(port, secret_b);
        ASSERT_EQ(woken_b.status, 200u);
        const std::string& cookie = woken_b.cookie;  // the browser's one cookie from now on
        EXPECT_EQ(answers(cookie, woken_b.key), 200u);
        EXPECT_EQ(answers(b.cookie, woken_b.key), 401u);

        Client page_a(port);
        EXPECT_EQ(page_socket(page_a, cookie, woken_a.key).size(), 32u) << page_a.why;
        EXPECT_EQ(page_a.next(), R"({"event":"session-replaced","payload":{"handover":false}})");
        auto back = ws_call(page_a, "session_take_back", json::Value());
        ASSERT_TRUE(back && back->get_string()) << (back ? json::to_string(*back) : back.error());
        Opened taken = open_session(port, *back->get_string());
        ASSERT_EQ(taken.key.size(), 32u) << signal;
        EXPECT_EQ(proven_states(port, taken.key), "current");
        EXPECT_EQ(proven_states(port, woken_b.key), "replaced");
    }
}

// Takes every byte left on the volume of `folder`; removing its "filler" gives them back.
void fill_volume(const fs::path& folder) {
    std::ofstream filler(folder / "filler", std::ios::binary | std::ios::app);
    const std::string block(64u << 10, 'f');
    for (size_t size : {block.size(), size_t(1)}) {
        while (filler.write(block.data(), static_cast<std::streamsize>(size)) && filler.flush()) {
        }
        filler.clear();
    }
}

// The program with its data folder on a small volume of its own, which a test fills.
class ProgramOnASmallDisk : public Program {
protected:
    void SetUp() override {
        if (!disk.ok()) GTEST_SKIP() << disk.why();
        Program::SetUp();
    }
    std::vector<std::pair<std::string, std::string>> environment() const override {
        return {{"XDG_DATA_HOME", disk.path().string()}};
    }
    void fill() { fill_volume(disk.path()); }
    void unfill() { fs::remove(disk.path() / "filler"); }
    fs::path kept() const { return disk.path() / "com.zephlin.app" / "loopback-host.json"; }
    testsupport::SmallTmpfs disk{64u << 20};
};

// A wake or a new resume secret counts only once its record is on the disk: on a full one the
// page is told why, and the secret it holds still wakes its session once there is room.
TEST_F(ProgramOnASmallDisk, AWakeThatTheDiskCannotKeepLeavesTheSessionAsleepWithItsSecret) {
    Opened opened = open_session(port, url.substr(url.find("/?open=")));
    ASSERT_EQ(opened.key.size(), 32u);
    const std::string secret = socket_secret(port, opened);
    ASSERT_EQ(secret.size(), 32u);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    start();
    const std::string before = testsupport::read_file(kept());
    fill();
    Got refused = get(port, "/session", {{"X-Zephlin-Resume", secret}}, "POST");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_NE(refused.body.find(R"({"error":"space:)"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.headers["Set-Cookie"], "");
    EXPECT_EQ(testsupport::read_file(kept()), before);
    EXPECT_EQ(proven_states(port, opened.key), "asleep-current");
    unfill();
    Woken woken = wake(port, secret);
    ASSERT_EQ(woken.status, 200u);
    EXPECT_NE(testsupport::read_file(kept()), before);

    // The woken page's socket gets no secret that the disk cannot keep, and hears why.
    fill();
    const std::string awake = testsupport::read_file(kept());
    Client page(port);
    ASSERT_TRUE(page.open_ws("", nullptr, {{"Cookie", woken.cookie.c_str()}}, {"zephlin", "zl-session." + woken.key}))
        << page.why;
    auto told = json::parse(page.next());
    ASSERT_TRUE(told);
    EXPECT_EQ(*testsupport::member(*told, "event").get_string(), "session-resume-unkept");
    EXPECT_TRUE(testsupport::member(*told, "payload").get_string()->starts_with("space:")) << json::to_string(*told);
    EXPECT_EQ(testsupport::read_file(kept()), awake);
    unfill();
}

// The trade of a code on a full disk gives the session, which works in this run, but no
// resume secret that the disk could not keep: its answer says why, and so does the socket,
// which gives one once there is room.
TEST_F(ProgramOnASmallDisk, ATradeThatTheDiskCannotKeepHandsOutNoResumeSecret) {
    const std::string before = testsupport::read_file(kept());
    fill();
    Opened opened = open_session(port, url.substr(url.find("/?open=")));
    ASSERT_EQ(opened.key.size(), 32u) << opened.traded.body;
    EXPECT_EQ(opened.traded.status, 200u);
    auto traded = json::parse(opened.traded.body);
    ASSERT_TRUE(traded) << opened.traded.body;
    EXPECT_EQ(traded->find("resume"), nullptr) << opened.traded.body;
    const json::Value* unkept = traded->find("unkept");
    ASSERT_TRUE(unkept && unkept->get_string()) << opened.traded.body;
    EXPECT_TRUE(unkept->get_string()->starts_with("space:")) << opened.traded.body;
    EXPECT_EQ(testsupport::read_file(kept()), before);
    {
        Client page(port);
        ASSERT_TRUE(page.open_ws("", nullptr, {{"Cookie", opened.cookie.c_str()}}, {"zephlin", "zl-session." + opened.key}))
            << page.why;
        auto told = json::parse(page.next());
        ASSERT_TRUE(told);
        EXPECT_EQ(*testsupport::member(*told, "event").get_string(), "session-resume-unkept");
    }
    unfill();
    Client page(port);
    const std::string secret = page_socket(page, opened.cookie, opened.key);
    ASSERT_EQ(secret.size(), 32u) << page.why;
    EXPECT_NE(testsupport::read_file(kept()).find(host::session_mark(secret)), std::string::npos);
}

// A setting the disk does not take is answered with the full disk's folder and figures and is
// not the page's setting: the disk's file and the next opening keep the one before, and
// standard error says that it was the page's settings that could not be kept.
class ProgramOnASmallDiskTellingErrors : public ProgramOnASmallDisk {
protected:
    fs::path error_file() const override { return dir.path() / "errors.log"; }
};

TEST_F(ProgramOnASmallDiskTellingErrors, ASettingTheDiskCannotKeepIsRefusedAndTheOneBeforeStays) {
    auto setting = [](const char* name, json::Value value) {
        return json::Value(json::Object({{"name", json::Value(name)}, {"value", std::move(value)}}));
    };
    auto opening = [&] {
        std::string text = testsupport::read_file(dir / "runtime" / "zephlin" / ("open-" + std::to_string(port) + ".html"));
        size_t at = text.find("/?open=");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('"', at) - at);
    };
    Opened opened = open_session(port, url.substr(url.find("/?open=")));
    ASSERT_EQ(opened.key.size(), 32u);
    Client page(port);
    ASSERT_EQ(page_socket(page, opened.cookie, opened.key).size(), 32u) << page.why;
    auto first = ws_call(page, "page_store_set", setting("zl.theme", json::Value("light")));
    ASSERT_TRUE(first) << first.error();
    const std::string before = testsupport::read_file(kept());
    fill();
    const std::string folder = (disk.path() / "com.zephlin.app").string();
    struct Case {
        const char* what;
        json::Value args;
    };
    const Case cases[] = {
        {"a new value of a kept setting", setting("zl.theme", json::Value("dark"))},
        {"a new setting", setting("zl.layout", json::Value("grid"))},
        {"a setting removed", setting("zl.theme", json::Value())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = ws_call(page, "page_store_set", c.args);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("space:" + folder + ": ")) << refused.error();
        EXPECT_EQ(testsupport::read_file(kept()), before);
    }
    const std::string errors = testsupport::read_file(error_file());
    EXPECT_NE(errors.find("cannot keep the page's settings in " + kept().string() + ": space:"), std::string::npos)
        << errors;
    unfill();
    // What the next opening lays into the page's storage is what the disk holds.
    Opened next = open_session(port, opening());
    ASSERT_EQ(next.key.size(), 32u);
    EXPECT_NE(next.answer.body.find(R"({"zl.theme":"light"})"), std::string::npos) << next.answer.body;
}

// The program with its runtime folder on a small volume of its own, full from the start when
// the test says so.
class ProgramWithASmallRuntime : public Program {
protected:
    virtual bool full_at_start() const { return false; }
    void SetUp() override {
        if (!runtime.ok()) GTEST_SKIP() << runtime.why();
        fs::create_directory(runtime.path() / "zephlin");
        fs::permissions(runtime.path() / "zephlin", fs::perms::owner_all);
        if (full_at_start()) fill_volume(runtime.path());
        Program::SetUp();
    }
    std::vector<std::pair<std::string, std::string>> environment() const override {
        return {{"XDG_RUNTIME_DIR", runtime.path().string()}};
    }
    fs::path error_file() const override { return dir.path() / "errors.log"; }
    fs::path file_in(const fs::path& folder) const { return folder / ("open-" + std::to_string(port) + ".html"); }
    fs::path runtime_file() const { return file_in(runtime.path() / "zephlin"); }
    fs::path fallback_file() const { return file_in(dir.path() / "cache" / ".zephlin-scratch"); }
    // The opening address a file holds.
    static std::string opening_in(const fs::path& file) {
        std::string text = testsupport::read_file(file);
        size_t at = text.find("/?open=");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('"', at) - at);
    }
    testsupport::SmallTmpfs runtime{256u << 10};
};

class ProgramWithAFullRuntime : public ProgramWithASmallRuntime {
protected:
    bool full_at_start() const override { return true; }
};

// When the next opening address cannot reach the opening file, it goes where the scratch
// folder falls back to, and the reason is said; until then the user's own second opening of the
// file is not taken for someone else's, and the page it opened stays.
TEST_F(ProgramWithASmallRuntime, AnOpeningWhoseNextAddressTheRuntimeFolderCannotTakeClosesNothing) {
    const std::string first = opening_in(runtime_file());
    ASSERT_FALSE(first.empty());
    fill_volume(runtime.path());
    Opened opened = open_session(port, first);
    ASSERT_EQ(opened.key.size(), 32u) << opened.answer.body;
    // Written before the opening is answered.
    ASSERT_TRUE(fs::exists(fallback_file())) << testsupport::read_file(error_file());
    EXPECT_EQ(opening_in(runtime_file()), first);
    const std::string next = opening_in(fallback_file());
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, first);
    const std::string errors = testsupport::read_file(error_file());
    EXPECT_NE(errors.find("cannot write " + runtime_file().string() + ": No space left on device"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("the opening file is " + fallback_file().string() + " instead"), std::string::npos) << errors;

    for (const char* language : {"en-US", "zh-CN"}) {
        Got again = get(port, first, {{"Accept-Language", language}});
        EXPECT_EQ(again.status, 401u);
        EXPECT_NE(again.body.find(language == std::string("en-US") ? "The opening file could not be updated" : "打开文件未能更新"),
                  std::string::npos)
            << again.body;
        EXPECT_NE(again.body.find(fallback_file().string()), std::string::npos) << again.body;
    }
    EXPECT_EQ(proven_states(port, opened.key), "current");
    EXPECT_EQ(testsupport::read_file(error_file()).find("used again"), std::string::npos);

    // Once there is room, the file the user opened gets the next address at its next use.
    fs::remove(runtime.path() / "filler");
    Got updated = get(port, first);
    EXPECT_NE(updated.body.find("It holds a new address now: open it again."), std::string::npos) << updated.body;
    Opened reopened = open_session(port, opening_in(runtime_file()));
    EXPECT_EQ(reopened.key.size(), 32u) << reopened.answer.body;
}

TEST_F(ProgramWithAFullRuntime, AStartWithTheRuntimeFolderFullWritesTheOpeningFileWhereTheScratchFolderFallsBack) {
    auto info_file = json::parse(testsupport::read_file(info));
    ASSERT_TRUE(info_file);
    const json::Value* open_file = info_file->find("open_file");
    ASSERT_TRUE(open_file && open_file->get_string()) << json::to_string(*info_file);
    EXPECT_EQ(*open_file->get_string(), fallback_file().string());
    EXPECT_FALSE(fs::exists(runtime_file()));
    Opened opened = open_session(port, opening_in(fallback_file()));
    EXPECT_EQ(opened.key.size(), 32u) << opened.answer.body;
    EXPECT_NE(testsupport::read_file(error_file()).find("No space left on device"), std::string::npos);
}

// What an opening changes and the disk does not take is said in the opening and tried again at
// each beat until it is kept, with no page's socket open too: a session that its address used
// again has ended must not come back after a restart.
TEST(PageSessions, AnOpeningTheDiskDidNotKeepIsToldAndTriedAgainAtEachBeat) {
    host::PageSessions sessions;
    int saves = 0;
    bool full = false;
    const std::string why = "space:/data: 4096:0";
    sessions.on_change([&]() -> Result<void> {
        ++saves;
        if (full) return fail(why);
        return {};
    });
    const std::string secret = sessions.open_secret();
    auto opened = sessions.open(secret);
    ASSERT_EQ(opened.kind, host::PageSessions::Opening::Kind::opened);
    EXPECT_EQ(opened.unkept, "");
    sessions.beat();
    EXPECT_EQ(saves, 1) << "a beat with nothing to keep writes nothing";
    full = true;
    auto again = sessions.open(sessions.open_secret());
    ASSERT_EQ(again.kind, host::PageSessions::Opening::Kind::opened);
    EXPECT_EQ(again.unkept, why);
    auto spent = sessions.open(secret);
    ASSERT_EQ(spent.kind, host::PageSessions::Opening::Kind::spent);
    ASSERT_TRUE(spent.ended);
    EXPECT_EQ(spent.unkept, why);
    EXPECT_EQ(saves, 3);
    sessions.beat();
    EXPECT_EQ(saves, 4) << "tried again while the disk is full";
    full = false;
    sessions.beat();
    EXPECT_EQ(saves, 5);
    sessions.beat();
    EXPECT_EQ(saves, 5) << "kept: nothing more to write";
}

// A kept session goes on counting its idle time from when its last WebSocket closed; a
// record that does not say when is not taken back, and one past its time is told as ended.
TEST(PageSessions, RestoredSessionsCountTheirIdleTimeFromTheirLastWebSocket) {
    using std::chrono::system_clock;
    host::PageSessions sessions;
    sessions.set_idle(std::chrono::milliseconds(2000));
    auto now = system_clock::now();
    using host::SessionMarks;
    sessions.restore({
        {SessionMarks::of({"c-untimed", "k1", "a1"}), std::nullopt, true},
        {SessionMarks::of({"c-idle", "k2", "a2"}), now - std::chrono::milliseconds(1000), false},
        {SessionMarks::of({"c-gone", "k3", "a3"}), now - std::chrono::seconds(5), false},
        {SessionMarks{"", "k4", "a4"}, now, false},
    });
    auto has = [&](const char* cookie) {
        bool asleep = false;
        return sessions.find(("zl_session=" + std::string(cookie)).c_str(), &asleep).has_value() && asleep;
    };
    EXPECT_FALSE(has("c-untimed"));
    EXPECT_TRUE(has("c-idle"));
    EXPECT_FALSE(has("c-gone"));
    EXPECT_EQ(sessions.kept().size(), 1u);
    const std::string nonce(32, 'a');
    auto proven = [&](const char* key) {
        std::string states;
        for (const auto& [state, mac] : sessions.proofs(nonce)) {
            if (mac == host::proof_mac(host::session_mark(key), host::proof_text(nonce, state))) states += state;
        }
        return states;
    };
    EXPECT_EQ(proven("k2"), "asleep-replaced");
    EXPECT_EQ(proven("k3"), "ended-idle");
    EXPECT_EQ(proven("k1"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(has("c-idle"));
    EXPECT_EQ(proven("k2"), "ended-idle");
    // The ended ones are kept too, for the next run.
    EXPECT_EQ(sessions.ended().size(), 2u);
}

// A record of an earlier version kept every session opened within the idle time: the host takes
// back the one that had the program and the newest others, and tells the latest of the rest
// why they ended.
TEST(PageSessions, TakesBackTheNewestOfARecordThatKeptMoreSessionsThanItKeeps) {
    using host::SessionMarks;
    host::PageSessions sessions;
    const auto now = std::chrono::system_clock::now();
    std::vector<host::KeptSession> kept;
    auto part = [](const char* what, int i) { return what + std::to_string(i); };
    for (int i = 0; i < 120; ++i) {
        host::KeptSession k;
        k.session = SessionMarks::of({part("c", i), part("k", i), part("a", i)});
        k.idle_since = now;
        k.current = i == 10;
        kept.push_back(k);
    }
    sessions.restore(kept);
    const std::vector<host::KeptSession> now_kept = sessions.kept();
    ASSERT_EQ(now_kept.size(), host::kKeptSessions);
    EXPECT_TRUE(now_kept.front().current);
    const std::string nonce(32, 'b');
    const auto proofs = sessions.proofs(nonce);
    EXPECT_LE(proofs.size(), host::kMaxProofs);
    auto proven = [&](int i) {
        std::string states;
        for (const auto& [state, mac] : proofs) {
            if (mac == host::proof_mac(host::session_mark(part("k", i)), host::proof_text(nonce, state))) states += state;
        }
        return states;
    };
    // The current one, then the 31 newest; of the 88 before them the 32 latest are told.
    EXPECT_EQ(proven(10), "asleep-current");
    EXPECT_EQ(proven(119), "asleep-replaced");
    EXPECT_EQ(proven(89), "asleep-replaced");
    EXPECT_EQ(proven(88), "ended-crowded");
    EXPECT_EQ(proven(57), "ended-crowded");
    EXPECT_EQ(proven(56), "");
    EXPECT_EQ(proven(0), "");
    EXPECT_EQ(proofs.front().second, host::proof_mac(host::session_mark("k119"), host::proof_text(nonce, "asleep-replaced")))
        << "the newest first";
}

// The kept record says when a page's WebSocket was last seen open, also when the program
// ended without a word with the socket open: after a downtime past the idle time (the
// record's times set back stand for it) the session is not taken back, and the host proves
// to the page that it ended.
TEST_F(Program, TakesBackAKeptSessionOnlyWithinItsTimeAcrossTheDowntime) {
    const fs::path kept = dir / "data" / "com.zephlin.app" / "loopback-host.json";
    // Sets every time the record holds back by `by`, as if that long had passed meanwhile.
    auto set_back = [&](std::chrono::minutes by, bool just_closed) {
        auto v = json::parse(testsupport::read_file(kept), json::Order::insertion);
        ASSERT_TRUE(v);
        for (json::Value& entry : *v->get_object()->find("sessions")->get_array()) {
            const json::Value* idle = entry.find("idle_since");
            ASSERT_TRUE(idle && idle->get_i64()) << testsupport::read_file(kept);
            auto ms = *idle->get_i64();
            auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::milliseconds(ms);
            if (just_closed) EXPECT_LT(age, std::chrono::seconds(30)) << "noted as the socket closed";
            entry.get_object()->set("idle_since", static_cast<int64_t>(ms - std::chrono::milliseconds(by).count()));
        }
        testsupport::write_file(kept, json::to_string(*v));
    };
    for (bool quietly : {false, true}) {
        Opened opened = open_session(port, url.substr(url.find("/?open=")));
        ASSERT_EQ(opened.key.size(), 32u);
        auto answers = [&](const std::string& cookie, const std::string& key) { return call_status(port, cookie, key) == 200u; };
        std::string secret;
        {
            Client page(port);
            ASSERT_TRUE(page.open_ws("", nullptr, {{"Cookie", opened.cookie.c_str()}}, {"zephlin", "zl-session." + opened.key}))
                << page.why;
            ASSERT_TRUE(ws_call(page, "scan_cancel", json::Value(json::Object())));
            ASSERT_FALSE(events["session-resume"].empty());
            secret = *events["session-resume"].back().get_string();
            if (quietly) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
            } else {
                EXPECT_EQ(stop(), 0);
            }
        }
        // Within its time it comes back; past it, it does not.
        set_back(std::chrono::minutes(9), true);
        start();
        Woken woken = wake(port, secret);
        EXPECT_EQ(woken.status, 200u) << quietly;
        EXPECT_TRUE(answers(woken.cookie, woken.key)) << quietly;
        EXPECT_EQ(stop(), 0);
        set_back(std::chrono::minutes(2), false);
        start();
        EXPECT_FALSE(answers(woken.cookie, woken.key)) << quietly;
        EXPECT_EQ(get(port, "/", {{"Cookie", woken.cookie}}).status, 401u);
        const std::string nonce(64, '7');
        Got hello = get(port, "/hello?nonce=" + nonce);
        EXPECT_EQ(hello.status, 200u);
        std::string mac = host::proof_mac(host::session_mark(woken.key), host::proof_text(nonce, "ended-idle"));
        EXPECT_NE(hello.body.find("\"mac\":\"" + mac + "\""), std::string::npos) << hello.body;
    }
}

// The page in a browser loads photos and previews through "/asset/<path>", under the same
// scope as the window's protocol and only with the run's token or session cookie.
TEST(LoopbackHost, ServesLocalFilesThePageMayShowToItsOwnClientOnly) {
    TempDir dir;
    fs::create_directories(dir / "shoot 1%");
    fs::create_directories(dir / "private");
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7);
    std::ofstream(dir / "shoot 1%" / "a b.jpg", std::ios::binary) << bytes;
    std::ofstream(dir / "private" / "secret.txt") << "no";
    std::ofstream(dir / "shoot 1%" / ".hidden.jpg") << "no";
    fs::create_symlink(dir / "private" / "secret.txt", dir / "shoot 1%" / "link.jpg");
    lib::ScopeFolders folders;
    folders.home = dir.path();
    lib::AssetScope saved = lib::asset_scope();
    lib::asset_scope() = lib::AssetScope({"$HOME/shoot*/**"}, {}, folders);

    GMainContext* context = g_main_context_new();
    host::LoopbackHost h(
        [](lib::Call call) {
            call.resolver.resolve(json::Value());
            return true;
        },
        "", context);
    ASSERT_TRUE(h.listen(0));
    pagetest::named(h.port(), h.name());
    std::thread loop([&] { h.run(); });
    // The address the page builds: the window's protocol, on the loopback host's route.
    auto url = [](const fs::path& p) { return "/asset" + host::asset_url(p).substr(std::string_view("asset://localhost").size()); };
    std::pair<std::string, std::string> token{"X-Zephlin-Token", h.token()};
    std::string photo = url(dir / "shoot 1%" / "a b.jpg");

    Got whole = get(h.port(), photo, {token});
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.headers["Content-Type"], "image/jpeg");
    EXPECT_EQ(whole.body, bytes);
    // The token in the query does as well as in the header.
    Got queried = get(h.port(), photo + "?token=" + h.token());
    EXPECT_EQ(queried.status, 200u);
    EXPECT_EQ(queried.body, bytes);
    EXPECT_EQ(get(h.port(), photo + "?token=" + std::string(32, '0')).status, 401u);
    Got part = get(h.port(), photo, {token, {"Range", "bytes=100-199"}});
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.headers["Content-Range"], "bytes 100-199/5000");
    EXPECT_EQ(part.body, bytes.substr(100, 100));
    EXPECT_EQ(get(h.port(), photo, {token, {"Range", "bytes=9000-"}}).status, 416u);

    // A page's session: its cookie with its asset path before the file's.
    Opened opened = open_session(h);
    ASSERT_EQ(opened.asset.size(), 32u);
    std::pair<std::string, std::string> cookie{"Cookie", opened.cookie};
    std::string scoped = "/asset/" + opened.asset + photo.substr(std::string_view("/asset").size());
    Got shown = get(h.port(), scoped, {cookie});
    EXPECT_EQ(shown.status, 200u);
    EXPECT_EQ(shown.body, bytes);
    EXPECT_EQ(get(h.port(), scoped, {cookie, {"Range", "bytes=4990-"}}).body, bytes.substr(4990));
    // The cookie, which every server of this address receives, does not do without the path.
    EXPECT_EQ(get(h.port(), photo, {cookie}).status, 401u);
    EXPECT_EQ(get(h.port(), "/asset/" + std::string(32, '0') + photo.substr(6), {cookie}).status, 401u);
    EXPECT_EQ(get(h.port(), scoped).status, 401u);

    // Another client on this machine, or a page of another site, gets nothing.
    EXPECT_EQ(get(h.port(), photo).status, 401u);
    EXPECT_EQ(get(h.port(), photo, {{"X-Zephlin-Token", std::string(32, '0')}}).status, 401u);
    EXPECT_EQ(get(h.port(), photo, {token, {"Origin", "http://evil.example"}}).status, 403u);
    // Nothing outside the scope, however the path is spelt or linked.
    const std::string refused[] = {
        url(dir / "private" / "secret.txt"),
        url(dir / "shoot 1%" / ".hidden.jpg"),
        url(dir / "shoot 1%" / "link.jpg"),
        url(dir / "shoot 1%") + "/../private/secret.txt",
        url(dir / "shoot 1%") + "/%2E%2E/private/secret.txt",
        url(dir / "shoot 1%") + "/a%20b.jpg%00.txt",
        "/asset/etc/passwd",
        url(dir / "shoot 1%" / "missing.jpg"),
    };
    for (const std::string& target : refused) {
        Got got = get(h.port(), target, {token});
        EXPECT_TRUE(got.status == 403u || got.status == 404u || got.status == 400u) << target << " " << got.status;
        EXPECT_TRUE(got.body.empty() || got.body == "forbidden" || got.body == "not found") << target;
    }
    // A FIFO where a photo is expected is refused while nothing writes to it, and the host goes
    // on answering.
    {
        testsupport::Fifo fifo(dir / "shoot 1%" / "pipe.jpg");
        ASSERT_TRUE(fifo.made);
        Got got = get(h.port(), url(fifo.path()), {token});
        EXPECT_EQ(got.status, 404u);
        EXPECT_EQ(get(h.port(), photo, {token}).body, bytes);
    }
    // A part larger than the host sends at once comes in pieces.
    fs::path large = dir / "shoot 1%" / "large.mov";
    testsupport::write_file(large, "");
    fs::resize_file(large, 40u << 20);
    Got first = get(h.port(), url(large), {token, {"Range", "bytes=0-"}});
    EXPECT_EQ(first.status, 206u);
    EXPECT_EQ(first.headers["Content-Range"], "bytes 0-" + std::to_string((16u << 20) - 1) + "/" + std::to_string(40u << 20));
    EXPECT_EQ(first.body.size(), 16u << 20);
    h.quit(0);
    loop.join();
    g_main_context_unref(context);
    lib::asset_scope() = saved;
}

// A host on a thread of its own with small limits, and a dispatcher that counts calls.
class SmallHost : public ::testing::Test {
protected:
    void SetUp() override {
        context = g_main_context_new();
        h = std::make_unique<host::LoopbackHost>(
            [this](lib::Call call) {
                ++calls;
                call.resolver.answer(json::Value(static_cast<unsigned>(calls.load())));
                return true;
            },
            "", context);
        host::Limits limits;
        limits.max_connections = 4;
        limits.request_deadline = request_deadline();
        limits.max_message = 1u << 20;
        adjust(limits);
        h->set_limits(limits);
        auto listened = h->listen(0);
        ASSERT_TRUE(listened) << listened.error();
        pagetest::named(h->port(), h->name());
        loop = std::thread([this] { h->run(); });
    }
    void TearDown() override {
        h->quit(0);
        if (loop.joinable()) loop.join();
        h.reset();
        g_main_context_unref(context);
    }
    virtual std::chrono::milliseconds request_deadline() const { return std::chrono::milliseconds(300); }
    virtual void adjust(host::Limits&) const {}
    // The connections the host holds, read on its own thread; waits up to 10 s for `want`.
    bool holds(size_t want) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (open_connections(*h, context) == want) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string upgrade() {
        return "GET /ws?token=" + h->token() + " HTTP/1.1\r\nHost: " + pagetest::authority(h->port()) +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n";
    }

    GMainContext* context = nullptr;
    std::unique_ptr<host::LoopbackHost> h;
    std::thread loop;
    std::atomic<int> calls{0};
};

std::string frame(bool fin, uint8_t opcode, std::string_view payload) {
    return churn::Conn::masked(opcode, payload, fin);
}

TEST_F(SmallHost, CutsConnectionsThatSendNoWholeRequestInTime) {
    struct Case {
        const char* what;
        std::string sent;
    };
    std::string start = "POST /invoke/x HTTP/1.1\r\nHost: " + pagetest::authority(h->port()) + "\r\n";
    for (const Case& k : std::vector<Case>{{"nothing", ""},
                                          {"half a head", start},
                                          {"half a body", start + "X-Zephlin-Token: " + h->token() +
                                                              "\r\nContent-Length: 10\r\n\r\n{}"}}) {
        Raw r(h->port());
        ASSERT_TRUE(r.send(k.sent));
        bool closed = false;
        r.receive(std::chrono::milliseconds(3000), &closed);
        EXPECT_TRUE(closed) << k.what;
    }
    // The deadline runs again after an answer: a kept-alive connection left idle goes too.
    Raw kept(h->port());
    ASSERT_TRUE(kept.send(post_head(h->port(), h->token(), 2) + "{}"));
    EXPECT_EQ(kept.status(), 200);
    bool closed = false;
    kept.receive(std::chrono::milliseconds(3000), &closed);
    EXPECT_TRUE(closed);
}

// Idle connections that the request deadline leaves alone while the test runs.
class SmallPatientHost : public SmallHost {
protected:
    std::chrono::milliseconds request_deadline() const override { return std::chrono::seconds(60); }
};

TEST_F(SmallPatientHost, ClosesConnectionsPastTheCapOfAdmittedOnesAndServesOnceTheyEnd) {
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Raw>(h->port()));
        ASSERT_TRUE(held.back()->send(post_head(h->port(), h->token(), 2) + "{}"));
        ASSERT_EQ(held.back()->answer(), 200);
    }
    ASSERT_TRUE(holds(4));
    // A whole request on the extra connection: admitted, it would be answered. (The host may
    // have closed it before it is sent.)
    Raw extra(h->port());
    (void)extra.send(post_head(h->port(), h->token(), 2) + "{}");
    bool closed = false;
    std::string got = extra.receive(std::chrono::milliseconds(10'000), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_EQ(calls.load(), 4);
    // Their last calls end them.
    for (auto& r : held) {
        ASSERT_TRUE(r->send(post_head(h->port(), h->token(), 2, "Connection: close\r\n") + "{}"));
        EXPECT_EQ(r->answer(), 200);
    }
    ASSERT_TRUE(holds(0));
    Raw later(h->port());
    ASSERT_TRUE(later.send(post_head(h->port(), h->token(), 2) + "{}"));
    EXPECT_EQ(later.status(), 200);
}

// Room for 16 connections, 8 of them strangers with a short while for their first request.
class SmallCrowdedHost : public SmallHost {
protected:
    std::chrono::milliseconds request_deadline() const override { return std::chrono::seconds(60); }
    void adjust(host::Limits& limits) const override {
        limits.max_connections = 16;
        limits.max_strangers = 8;
        limits.first_request_deadline = std::chrono::milliseconds(500);
    }
};

TEST_F(SmallCrowdedHost, AFloodOfIdleStrangersLeavesTheCallsWorking) {
    // A process without the token opens idle connections again and again.
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread flood([&] {
        std::deque<std::unique_ptr<Raw>> idle;
        while (!stop) {
            idle.push_back(std::make_unique<Raw>(h->port()));
            ++opened;
            if (idle.size() > 64) idle.pop_front();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    while (opened < 64) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Admitted connections kept alive past the strangers' deadline keep their slots.
    std::vector<std::unique_ptr<Raw>> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<Raw>(h->port()));
        ASSERT_TRUE(kept.back()->send(post_head(h->port(), h->token(), 2) + "{}"));
        ASSERT_EQ(kept.back()->answer(), 200) << "kept " << i;
    }
    // One-off calls, each on a connection of its own.
    int answered = 0;
    for (int i = 0; i < 30; ++i) {
        Raw call(h->port());
        if (call.send(post_head(h->port(), h->token(), 2, "Connection: close\r\n") + "{}") && call.answer() == 200) {
            ++answered;
        }
    }
    EXPECT_EQ(answered, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_TRUE(kept[i]->send(post_head(h->port(), h->token(), 2) + "{}"));
        EXPECT_EQ(kept[i]->answer(), 200) << "kept " << i;
    }
    stop = true;
    flood.join();
    // An idle stranger alone is cut after its short while.
    Raw idle(h->port());
    bool closed = false;
    idle.receive(std::chrono::milliseconds(10'000), &closed);
    EXPECT_TRUE(closed);
}

// The page's cookie reaches every server of this address: a connection that has shown only
// the cookie is still a stranger, and makes way like one.
TEST_F(SmallCrowdedHost, TheCookieAloneKeepsNoSlot) {
    Opened opened = open_session(*h);
    ASSERT_EQ(opened.key.size(), 32u);
    std::string page = "GET / HTTP/1.1\r\nHost: " + pagetest::authority(h->port()) + "\r\nCookie: " +
                       opened.cookie + "\r\n\r\n";
    std::vector<std::unique_ptr<Raw>> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(std::make_unique<Raw>(h->port()));
        ASSERT_TRUE(files.back()->send(page));
        ASSERT_EQ(files.back()->answer(), 200) << i;
    }
    Raw newcomer(h->port());
    bool closed = false;
    files.front()->receive(std::chrono::milliseconds(10'000), &closed);
    EXPECT_TRUE(closed);
    // A call with the session's key keeps its connection's slot.
    Raw call(h->port());
    ASSERT_TRUE(call.send(post_head(h->port(), "", 2, "Cookie: " + opened.cookie + "\r\nX-Zephlin-Session: " +
                                                       opened.key + "\r\n") +
                          "{}"));
    EXPECT_EQ(call.answer(), 200);
    std::vector<std::unique_ptr<Raw>> more;
    for (int i = 0; i < 8; ++i) more.push_back(std::make_unique<Raw>(h->port()));
    ASSERT_TRUE(call.send(post_head(h->port(), "", 2, "Cookie: " + opened.cookie + "\r\nX-Zephlin-Session: " +
                                                       opened.key + "\r\n") +
                          "{}"));
    EXPECT_EQ(call.answer(), 200);
}

// Strangers whose request heads may read 8 KiB each and 24 KiB together, and whose
// deadline for a first request is far away.
class SmallFrugalHost : public SmallHost {
protected:
    std::chrono::milliseconds request_deadline() const override { return std::chrono::seconds(60); }
    void adjust(host::Limits& limits) const override {
        limits.max_connections = 16;
        limits.max_strangers = 8;
        limits.first_request_deadline = std::chrono::seconds(60);
        limits.stranger_request = 8u << 10;
        limits.stranger_bytes = 24u << 10;
    }
};

TEST_F(SmallFrugalHost, CapsTheBytesThatStrangersHoldEachAndInAll) {
    std::string start = "GET / HTTP/1.1\r\nHost: " + pagetest::authority(h->port()) + "\r\n";
    auto pad = [](size_t bytes) {
        std::string lines;
        for (int i = 0; lines.size() < bytes; ++i) lines += "X-Pad-" + std::to_string(i) + ": " + std::string(90, 'p') + "\r\n";
        return lines;
    };
    // One head past a stranger's share is answered at once, long before its deadline, with a
    // page that says what to do and the browser asked to delete its cookies (which another
    // page may have set for every port), then closed without a reset; the opening address it
    // carried is not spent.
    for (bool cookies : {false, true}) {
        Raw large(h->port());
        std::string opening = h->open_url().substr(h->open_url().find("/?open="));
        std::string head = "GET " + opening + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h->port()) + "\r\n";
        if (cookies) {
            head += "Cookie: ";
            for (int i = 0; i < 12; ++i) head += "planted" + std::to_string(i) + "=" + std::string(3000, 'c') + "; ";
            head += "zl_session=" + std::string(32, '0') + "\r\n";
        } else {
            head += pad(16u << 10);
        }
        (void)large.send(head + "\r\n");
        bool closed = false;
        std::string answer = large.receive(std::chrono::milliseconds(5000), &closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 200);
        EXPECT_NE(answer.find("\r\nClear-Site-Data: \"cookies\"\r\n"), std::string::npos) << answer;
        size_t body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(answer.size() - body - 4, std::stoul(answer.substr(answer.find("Content-Length: ") + 16)));
        EXPECT_NE(answer.find("Your browser sends Zephlin too many cookies"), std::string::npos);
        EXPECT_NE(answer.find("浏览器发给 Zephlin 的 Cookie 太多"), std::string::npos);
        EXPECT_EQ(h->open_url().substr(h->open_url().find("/?open=")), opening);
    }
    h->set_language("zh-CN");
    {
        Raw large(h->port());
        (void)large.send(start + pad(16u << 10));
        std::string answer = large.receive(std::chrono::milliseconds(5000));
        EXPECT_NE(answer.find("浏览器发给 Zephlin 的 Cookie 太多"), std::string::npos);
        EXPECT_EQ(answer.find("Your browser sends"), std::string::npos);
    }
    // Heads of 7 KiB each, never finished: the fourth takes the strangers past their
    // share together and pushes out the oldest one, which alone is cut.
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<Raw>(h->port()));
        ASSERT_TRUE(slow.back()->send(start + pad(7u << 10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (size_t i = 0; i < slow.size(); ++i) {
        bool closed = false;
        slow[i]->receive(std::chrono::milliseconds(i == 0 ? 3000 : 300), &closed);
        EXPECT_EQ(closed, i == 0) << i;
    }
    // A call with the token goes through, and so does the rest of a stranger's request.
    Raw call(h->port());
    ASSERT_TRUE(call.send(post_head(h->port(), h->token(), 2) + "{}"));
    EXPECT_EQ(call.answer(), 200);
    ASSERT_TRUE(slow[1]->send("\r\n"));
    EXPECT_EQ(slow[1]->status(), 401);
}

TEST_F(SmallHost, RefusesBodiesPastTheCapHoweverTheyAreSent) {
    Raw declared(h->port());
    ASSERT_TRUE(declared.send(post_head(h->port(), h->token(), (1u << 20) + 1, "Expect: 100-continue\r\n")));
    EXPECT_EQ(declared.status(), 413);

    Raw chunked(h->port());
    std::string head = "POST /invoke/x HTTP/1.1\r\nHost: " + pagetest::authority(h->port()) +
                       "\r\nX-Zephlin-Token: " + h->token() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(chunked.send(head));
    std::string piece(64u << 10, ' ');
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(chunked.send(size + piece + "\r\n"));
    ASSERT_TRUE(chunked.send("2\r\n{}\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked.status(), 413);
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(SmallHost, ClosesAWebSocketWhoseFragmentsOutgrowTheCap) {
    Raw ws(h->port());
    ASSERT_TRUE(ws.send(upgrade()));
    ASSERT_TRUE(ws.receive(std::chrono::milliseconds(2000), nullptr, 12).starts_with("HTTP/1.1 101"));
    // Small messages pass, however many.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(ws.send(frame(true, 1, R"({"id":1,"cmd":"x","args":{"pad":")" + std::string(60000, 'p') + "\"}}")));
    }
    // One message of 2 MiB in 32 fragments, each far below the frame limit.
    std::string part(64u << 10, 'y');
    bool sent = ws.send(frame(false, 1, R"({"id":2,"cmd":"x","args":{"pad":")" + part));
    for (int i = 0; i < 30 && sent; ++i) sent = ws.send(frame(false, 0, part));
    if (sent) ws.send(frame(true, 0, "\"}}"));
    bool closed = false;
    ws.receive(std::chrono::milliseconds(3000), &closed);
    EXPECT_TRUE(closed);
    // The small ones are still read and answered; the large one never reaches a command.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() < 40 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.load(), 40);
}

}  // namespace
