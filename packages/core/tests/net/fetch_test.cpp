// The HTTP agent: proxy or direct per destination (decided, and seen on a real
// loopback proxy), address ranges, the IPv4-first lookup, redirects, time-outs,
// cancelling, and the source probe against a real loopback server.
#include "net/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/applog.h"
#include "engine/engine.h"
#include "httpserver.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

// Sets the proxy override and the bypass record for one test, then clears both.
class ScopedProxy {
public:
    explicit ScopedProxy(std::optional<std::string> proxy, std::vector<std::string> exceptions = {},
                         bool exclude_simple = false) {
        engine::set_proxy(std::move(proxy));
        fetch::set_proxy_bypass(std::move(exceptions), exclude_simple);
    }
    ~ScopedProxy() {
        engine::set_proxy(std::nullopt);
        fetch::set_proxy_bypass({}, false);
    }
};

HttpReply reply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

HttpReply redirect(int status, std::string to) {
    return reply(status, {}, {{"Location", std::move(to)}});
}

HttpReply typed(std::string type, std::string body) {
    return reply(200, std::move(body), {{"Content-Type", std::move(type)}});
}

uint32_t ip(const char* text) {
    return *fetch::parse_ipv4(text);
}

bool proxied(std::string_view url) {
    return fetch::agent(url, 1s, 1s).proxy.has_value();
}

TEST(FetchHost, TakesTheHostOutOfAnyAddress) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://Models.Example.COM/a/b?c#d", "models.example.com"},
        {"http://user:pw@10.0.0.1:8080/x", "10.0.0.1"},
        {"http://[::1]:9000/x", "::1"},
        {"http://[FE80::1]/", "fe80::1"},
        {"host.lan:443", "host.lan"},
        {"plainhost", "plainhost"},
        {"http://a@b@c.example/p", "c.example"},
    };
    for (auto [url, host] : cases) EXPECT_EQ(fetch::host_of(url), host) << url;
}

TEST(FetchCidr, MatchesRangesAndRefusesMalformedOnes) {
    struct Case {
        const char* address;
        std::string_view range;
        bool inside;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1/16", true},
        {"10.2.0.1", "10.1/16", false},
        {"172.31.255.255", "172.16.0.0/12", true},
        {"172.32.0.1", "172.16.0.0/12", false},
        {"8.8.8.8", "0.0.0.0/0", true},
        {"8.8.8.8", "1.2.3.4/+0", true},
        {"192.168.1.1", "192.168.1.1/32", true},
        {"192.168.1.2", "192.168.1.1/32", false},
        {"10.0.0.1", "10/8", true},
        {"10.0.0.1", "10.0.0.0/33", false},
        {"10.0.0.1", "10.0.0.0/x", false},
        {"10.0.0.1", "10.0.0.0.0/8", false},
        {"10.0.0.1", "10.0.0.256/8", false},
        {"10.0.0.1", "10.0.0.0", false},
        {"10.0.0.1", "10..0/8", false},
        {"10.0.0.1", "10.0.0.0/-8", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch::parse_cidr(ip(c.address), c.range), c.inside) << c.range;
}

TEST(FetchProxy, LocalAndPrivateDestinationsGoDirect) {
    ScopedProxy proxy("http://127.0.0.1:3128");
    const std::pair<std::string_view, bool> cases[] = {
        {"http://192.168.1.20/x", false},
        {"http://172.31.255.255/x", false},
        {"http://172.32.0.1/x", true},
        {"http://10.9.8.7:8080/x", false},
        {"http://169.254.1.1/x", false},
        {"http://127.0.0.1:8000/x", false},
        {"http://nas.local/x", false},
        {"http://.local/x", false},
        {"http://localhost:9000/x", false},
        {"http://[::1]:9000/x", false},
        {"https://models.example.com/f", true},
        {"https://notlocal/f", true},
        {"https://8.8.8.8/f", true},
    };
    for (auto [url, through] : cases) EXPECT_EQ(proxied(url), through) << url;
}

TEST(FetchProxy, NoOverrideMeansNoProxyWhateverTheEnvironmentSays) {
    HttpServer origin([](const HttpRequest&) { return reply(200, "origin"); });
    HttpServer proxy_server([](const HttpRequest& r) { return reply(200, "via proxy " + r.target); });
    ScopedProxy proxy(std::nullopt);
    testsupport::ScopedEnv http("http_proxy", proxy_server.url(""));
    testsupport::ScopedEnv https("https_proxy", proxy_server.url(""));
    testsupport::ScopedEnv all("ALL_PROXY", proxy_server.url(""));
    EXPECT_FALSE(proxied("https://models.example.com/f"));
    auto direct = fetch::send(fetch::agent(origin.url("/x"), 2s, 2s), {});
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->body, "origin");
    EXPECT_TRUE(proxy_server.requests().empty());
}

TEST(FetchProxy, ExceptionsAndSimpleNames) {
    {
        ScopedProxy proxy("http://127.0.0.1:3128", {}, true);
        EXPECT_FALSE(proxied("http://fileserver/x"));
        EXPECT_TRUE(proxied("http://fileserver.example/x"));
        EXPECT_TRUE(proxied("http://8.8.4.4/x"));
    }
    {
        ScopedProxy proxy("http://127.0.0.1:3128", {"*.Example.com", ".corp", "10.1/16", "exact.host", ""});
        EXPECT_EQ(fetch::proxy_bypass().exceptions,
                  (std::vector<std::string>{"*.example.com", ".corp", "10.1/16", "exact.host"}));
        const std::pair<std::string_view, bool> cases[] = {
            {"https://example.com/", false}, {"https://a.b.example.com/", false}, {"https://badexample.com/", true},
            {"https://corp/", false},        {"https://x.corp/", false},          {"https://xcorp/", true},
            {"https://exact.host/", false},  {"https://sub.exact.host/", true},   {"https://8.8.8.8/", true},
        };
        for (auto [url, through] : cases) EXPECT_EQ(proxied(url), through) << url;
    }
    {
        ScopedProxy proxy("http://127.0.0.1:3128", {"8.8.0.0/16"});
        EXPECT_FALSE(proxied("https://8.8.8.8/"));
        EXPECT_TRUE(proxied("https://8.9.8.8/"));
    }
    {
        ScopedProxy proxy("http://127.0.0.1:3128", {"*"});
        EXPECT_FALSE(proxied("https://anything.example/"));
    }
}

TEST(FetchProxy, AnUnusableOverrideIsLoggedOncePerAgentWithoutItsPassword) {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs(dir.path());
    ScopedProxy proxy("ftp://user:secret@proxy.example:21");
    EXPECT_FALSE(proxied("https://models.example.com/a"));
    EXPECT_FALSE(proxied("https://models.example.com/b"));
    std::string log = testsupport::read_file(dir / "app.log");
    size_t first = log.find("proxy ftp://***@proxy.example:21 ignored: ");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("proxy ftp://***@proxy.example:21 ignored: ", first + 1), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_TRUE(fetch::proxy_problem("http://[bad").has_value());
    EXPECT_FALSE(fetch::proxy_problem("proxy.example:3128").has_value());
    EXPECT_FALSE(fetch::proxy_problem("socks5h://127.0.0.1:1080").has_value());
}

TEST(FetchProxy, RequestsTravelThroughARealProxyUnlessTheyBypassIt) {
    HttpServer origin([](const HttpRequest&) { return reply(200, "origin"); });
    HttpServer origin6([](const HttpRequest&) { return reply(200, "origin6"); }, testsupport::Loopback::ipv6);
    HttpServer proxy_server([](const HttpRequest& r) { return reply(200, "via proxy " + r.target); });
    ScopedProxy proxy(proxy_server.url(""));
    // The environment's exceptions do not count either.
    testsupport::ScopedEnv no_proxy("no_proxy", "*");
    testsupport::ScopedEnv no_proxy_upper("NO_PROXY", "*");

    auto through = fetch::send(fetch::agent("http://models.example.test/file.bin", 2s, 2s), {});
    ASSERT_TRUE(through) << through.error();
    EXPECT_EQ(through->body, "via proxy http://models.example.test/file.bin");

    auto direct = fetch::send(fetch::agent(origin.url("/x"), 2s, 2s), {});
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->body, "origin");
    auto direct6 = fetch::send(fetch::agent(origin6.url("/x"), 2s, 2s), {});
    ASSERT_TRUE(direct6) << direct6.error();
    EXPECT_EQ(direct6->body, "origin6");
    EXPECT_EQ(proxy_server.requests().size(), 1u);
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST(FetchProxy, HttpsTravelsThroughTheProxysTunnelWithItsNameChecked) {
    testsupport::TempDir dir;
    auto tls = testsupport::make_test_certificate(dir.path().string(), {"models.example.test"});
    HttpServer origin([](const HttpRequest& r) { return reply(200, "tunnelled " + r.target); }, tls);
    HttpServer proxy_server([&](const HttpRequest& r) {
        if (r.method != "CONNECT") return reply(405);
        // Every name lives on the loopback here.
        HttpReply open = reply(200);
        open.tunnel = static_cast<uint16_t>(std::stoi(r.target.substr(r.target.rfind(':') + 1)));
        return open;
    });
    ScopedProxy proxy(proxy_server.url(""));
    fetch::Agent agent = fetch::agent("https://models.example.test:" + std::to_string(origin.port()) + "/m", 2s, 2s);
    ASSERT_TRUE(agent.proxy);
    agent.ca_file = tls.cert;
    auto through = fetch::send(agent, {});
    ASSERT_TRUE(through) << through.error();
    EXPECT_EQ(through->body, "tunnelled /m");
    auto seen = proxy_server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, "models.example.test:" + std::to_string(origin.port()));
}

fetch::SocketAddress address_of(int family, const char* text) {
    fetch::SocketAddress a;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text, &in->sin_addr);
        a.length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6->sin6_addr);
        a.length = sizeof *in6;
    }
    return a;
}

TEST(FetchResolve, PutsIpv4FirstAndKeepsTheResolverOrderWithinEachFamily) {
    std::vector<fetch::SocketAddress> list = {address_of(AF_INET6, "2001:db8::1"), address_of(AF_INET, "192.0.2.1"),
                                              address_of(AF_INET6, "2001:db8::2"), address_of(AF_INET, "192.0.2.2")};
    fetch::order_ipv4_first(list);
    std::vector<std::string> texts;
    for (const auto& a : list) texts.push_back(a.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}));

    auto local = fetch::resolve_ipv4_first("localhost", 80);
    ASSERT_TRUE(local) << local.error();
    ASSERT_FALSE(local->empty());
    EXPECT_EQ(local->front().family(), AF_INET);
}

TEST(FetchPerform, ReachesANamedHostOverIpv4) {
    HttpServer server([](const HttpRequest&) { return reply(200, "hello"); });
    auto reply = fetch::send(fetch::agent("http://localhost:" + std::to_string(server.port()) + "/", 2s, 2s), {});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "hello");
}

// A signed request redirected to another server must not hand it the credentials; the
// same server keeps them.
TEST(FetchPerform, CredentialsStayWithTheirOrigin) {
    HttpServer other([](const HttpRequest&) { return typed("text/plain", "elsewhere"); });
    HttpServer origin([&](const HttpRequest& r) {
        if (r.target == "/away") return redirect(302, other.url("/x"));
        if (r.target == "/near") return redirect(302, "/x");
        return typed("text/plain", "here");
    });
    fetch::Request request;
    request.headers = {{"Authorization", "AWS4-HMAC-SHA256 secret"}, {"Cookie", "c=1"}, {"X-Kept", "1"}};
    for (const char* start : {"/away", "/near"}) {
        auto reply = fetch::send(fetch::agent(origin.url(start), 2s, 2s), request);
        ASSERT_TRUE(reply) << reply.error();
    }
    auto seen = other.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_FALSE(seen[0].header("Cookie"));
    EXPECT_EQ(seen[0].header("X-Kept"), "1");
    auto mine = origin.requests();
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[2].header("Authorization"), "AWS4-HMAC-SHA256 secret");
}

TEST(FetchPerform, FollowsRedirectsButNotForeverAndOnlyToHttp) {
    HttpServer server([](const HttpRequest& r) {
        if (r.target == "/start") return redirect(302, "/hop");
        if (r.target == "/hop") return redirect(301, "/file");
        if (r.target == "/loop") return redirect(302, "/loop");
        if (r.target == "/file-scheme") return redirect(302, "file:///etc/passwd");
        return typed("application/octet-stream", "payload");
    });
    auto reply = fetch::send(fetch::agent(server.url("/start"), 2s, 2s), {});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->head.status, 200);
    EXPECT_EQ(reply->body, "payload");
    EXPECT_EQ(reply->head.media_type(), "application/octet-stream");

    auto loop = fetch::send(fetch::agent(server.url("/loop"), 2s, 2s), {});
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().find("too many redirects"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 3u + 6u);

    auto file = fetch::send(fetch::agent(server.url("/file-scheme"), 2s, 2s), {});
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find("unsupported address"), std::string::npos);
}

TEST(FetchPerform, SpeaksTlsAndChecksTheCertificateAndTheName) {
    testsupport::TempDir dir;
    auto tls = testsupport::make_test_certificate(dir.path().string(), {"localhost"});
    HttpServer server([](const HttpRequest&) { return reply(200, "secret"); }, tls);
    std::string named = "https://localhost:" + std::to_string(server.port()) + "/";

    auto untrusted = fetch::send(fetch::agent(named, 2s, 2s), {});
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

    fetch::Agent trusted = fetch::agent(named, 2s, 2s);
    trusted.ca_file = tls.cert;
    auto ok = fetch::send(trusted, {});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->body, "secret");

    // The right root, the wrong name.
    fetch::Agent other_name = fetch::agent(server.url("/"), 2s, 2s);
    other_name.ca_file = tls.cert;
    auto mismatch = fetch::send(other_name, {});
    ASSERT_FALSE(mismatch);
    EXPECT_NE(mismatch.error().find("127.0.0.1"), std::string::npos) << mismatch.error();
}

TEST(FetchPerform, SendsMethodHeadersAndBody) {
    HttpServer server([](const HttpRequest& r) {
        return reply(201, r.method + " " + r.header("X-Test").value_or("-") + " " + r.body + " " +
                              r.header("Content-Type").value_or("none") + " " + r.header("User-Agent").value_or(""));
    });
    fetch::Request request;
    request.method = "PUT";
    request.headers = {{"X-Test", "yes"}};
    request.body = "data";
    auto reply = fetch::send(fetch::agent(server.url("/o"), 2s, 2s), request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->head.status, 201);
    EXPECT_TRUE(reply->body.starts_with("PUT yes data none libcurl/")) << reply->body;
}

// The server answers only when it stops, so that no reply ends a request: the idle one ends by
// its time-out (an error, no head), the other by the cancel (stopped) long before its own.
TEST(FetchPerform, AnIdleConnectionTimesOutAndACancelStopsPromptly) {
    HttpServer server([](const HttpRequest&) {
        HttpReply r = reply(200, std::string(100, 'x'));
        r.delay = 10min;
        return r;
    });
    fetch::Outcome idle = fetch::perform(fetch::agent(server.url("/"), 200ms, 300ms), {}, {});
    ASSERT_TRUE(idle.error);
    EXPECT_FALSE(idle.head);

    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    fetch::Receiver receiver;
    receiver.cancelled = [&] { return cancel.load(); };
    fetch::Outcome stopped = fetch::perform(fetch::agent(server.url("/"), 10min, 10min), {}, receiver);
    stopper.join();
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.head);
}

TEST(FetchPerform, ACutConnectionIsAReadErrorAfterTheHead) {
    HttpServer server([](const HttpRequest&) {
        HttpReply r = reply(200, std::string(200'000, 'x'));
        r.drop_after = 70'000;
        return r;
    });
    uint64_t received = 0;
    fetch::Receiver receiver;
    receiver.body = [&](std::string_view piece) {
        EXPECT_LE(piece.size(), 65'536u);
        received += piece.size();
        return fetch::Flow::proceed;
    };
    fetch::Outcome outcome = fetch::perform(fetch::agent(server.url("/"), 2s, 2s), {}, receiver);
    ASSERT_TRUE(outcome.head);
    EXPECT_EQ(outcome.head->status, 200);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(received, 70'000u);
}

TEST(FetchProbe, SucceedsOnlyOnAnOkAnswerThatIsNotAPage) {
    struct Case {
        const char* path;
        bool failed;
    };
    HttpServer server([](const HttpRequest& r) {
        EXPECT_EQ(r.header("Range").value_or(""), "bytes=0-0");
        if (r.target == "/html") return typed("text/html", "<html>");
        if (r.target == "/html-params") {
            return typed("Text/HTML; charset=utf-8", "<html>");
        }
        if (r.target == "/xhtml") return typed("application/xhtml+xml", "<");
        if (r.target == "/model") return testsupport::serve_bytes(r, "model bytes");
        if (r.target == "/untyped") return reply(200, "x");
        if (r.target == "/redirect") return redirect(302, "/model");
        if (r.target == "/error") return reply(500);
        return reply(404);
    });
    const Case cases[] = {{"/html", true},     {"/html-params", true}, {"/xhtml", true}, {"/model", false},
                          {"/untyped", false}, {"/redirect", false},   {"/error", true}, {"/missing", true}};
    auto channel = std::make_shared<fetch::ProbeChannel>();
    std::vector<std::thread> probes;
    for (unsigned i = 0; i < std::size(cases); ++i) {
        probes.emplace_back(fetch::probe_source, server.url(cases[i].path), i, fetch::ProbeChannel::Sender(channel),
                            fetch::Millis(2000));
    }
    for (auto& t : probes) t.join();
    std::vector<int> failed(std::size(cases), -1);
    while (auto result = channel->receive(0ms)) failed[result->index] = result->failed;
    for (unsigned i = 0; i < std::size(cases); ++i) EXPECT_EQ(failed[i], cases[i].failed) << cases[i].path;
    EXPECT_FALSE(channel->open());
}

TEST(FetchProbe, ARefusedConnectionIsAFailureAndTheChannelClosesWhenProbesEnd) {
    uint16_t port;
    {
        HttpServer gone([](const HttpRequest&) { return reply(200); });
        port = gone.port();
    }
    auto channel = std::make_shared<fetch::ProbeChannel>();
    std::thread(fetch::probe_source, "http://127.0.0.1:" + std::to_string(port) + "/", 7u,
                fetch::ProbeChannel::Sender(channel), fetch::Millis(1000))
        .detach();
    auto result = channel->receive(5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->failed);
    EXPECT_EQ(result->index, 7u);
    EXPECT_FALSE(channel->receive(5s));
}

}  // namespace
