#include <cstdio>
#include <cstdlib>

#include "engine/engine.h"
#include "settings_fixture.h"

namespace {

using settingstest::object;
namespace fs = std::filesystem;

class Proxy : public settingstest::Commands {
protected:
    void SetUp() override {
        // No desktop proxy: the system settings read from an empty environment.
        unsetenv("https_proxy");
        unsetenv("HTTPS_PROXY");
        settingstest::Commands::SetUp();
    }
    void TearDown() override { engine::set_proxy(std::nullopt); }
};

TEST_F(Proxy, TypedTextsBecomeTheManualProxyOrNameWhatIsWrong) {
    struct Case {
        const char* typed;
        const char* answer;  // the manual proxy, or "error: <text>"
    } cases[] = {
        {"127.0.0.1:7890", "http://127.0.0.1:7890"},
        {"  HTTPS://Gateway:8443/ ", "http://Gateway:8443"},
        {"gateway:+8080", "http://gateway:8080"},
        {"gateway:08080", "http://gateway:8080"},
        {"fe80::1:3128", "http://fe80::1:3128"},
        {"socks5://h:1080", "error: unsupported:socks5"},
        {"://h:1080", "error: unsupported:"},
        {"gateway", "error: port"},
        {"gateway:", "error: port"},
        {"gateway:99999", "error: port"},
        {"gateway:+", "error: port"},
        {":8080", "error: host"},
        {"gateway:0", "error: host"},
        {"my proxy:8080", "error: host"},
        {"a/b:80", "error: host"},
        {"http://user:secret@gateway:8080",
         "error: host:a proxy with a user name or password cannot be saved; give only host:port"},
    };
    for (const Case& c : cases) {
        auto r = call("proxy_set", object({{"manual", c.typed}}));
        if (std::string_view(c.answer).starts_with("error: ")) {
            EXPECT_EQ(text(r), c.answer) << c.typed;
            continue;
        }
        ASSERT_TRUE(r) << c.typed << ": " << r.error();
        EXPECT_EQ(text(*r->find("manual")), std::string("\"") + c.answer + "\"") << c.typed;
        EXPECT_EQ(*r->find("active"), *r->find("manual")) << c.typed;
        EXPECT_EQ(testsupport::read_file(data / "proxy.txt"), c.answer) << c.typed;
    }
    // A refused text changed nothing: the last good one stays.
    EXPECT_EQ(testsupport::read_file(data / "proxy.txt"), "http://fe80::1:3128");
    EXPECT_EQ(testsupport::read_file(data / "proxy.txt").find("secret"), std::string::npos);
}

TEST_F(Proxy, ClearingFallsBackToTheSystemProxy) {
    ASSERT_TRUE(call("proxy_set", object({{"manual", "h:1"}})));
    for (auto args : {object({}), object({{"manual", json::Value()}}), object({{"manual", "   "}})}) {
        ASSERT_TRUE(call("proxy_set", object({{"manual", "h:1"}})));
        EXPECT_EQ(text(call("proxy_set", args)),
                  R"({"system":null,"manual":null,"active":null,"exceptions":[],"exclude_simple":false})");
        EXPECT_FALSE(fs::exists(data / "proxy.txt"));
    }
    EXPECT_EQ(text(call("proxy_info")),
              R"({"system":null,"manual":null,"active":null,"exceptions":[],"exclude_simple":false})");
    EXPECT_FALSE(call("proxy_set", object({{"manual", 5}})));
}

// The system's proxy may carry a user name and password for the requests to use; the
// page is shown the address with them hidden, as the diagnostics report shows it.
TEST_F(Proxy, ProxyInfoNeverShowsTheActiveProxysPassword) {
    engine::set_proxy("http://alice:s3cret-PLANTED@gw.lan:3128");
    EXPECT_EQ(text(*call("proxy_info")->find("active")), R"("http://***@gw.lan:3128")");
}

TEST_F(Proxy, ProxyInfoNeverShowsTheSystemProxysPassword) {
    // The system settings are read once per process, so a fresh one (which runs only
    // this test, from its start) reads them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("https_proxy", "http://bob:hunter2-PLANTED@corp.lan:8080", 1);
            engine::set_proxy(std::nullopt);
            auto info = call("proxy_info");
            const std::string shown = info ? text(*info) : info.error();
            std::fprintf(stderr, "%s\n", shown.c_str());
            std::exit(shown.find("PLANTED") == std::string::npos && shown.find("bob") == std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), R"(\{"system":"http://\*\*\*@corp.lan:8080")");
}

}  // namespace
