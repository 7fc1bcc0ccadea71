/*
 * Checks how the proxy is chosen, from the raw texts up to the values the running program uses.
 * The lower tests parse port texts and environment addresses, the middle ones set desktop settings
 * and environment against each other, and the last follows a refresh into engine and fetch. The
 * desktop settings, the environment, the engine's proxy and the bypass rules are shared by the
 * whole process, so the fixture puts back the desktop settings, proxy and rules after each test,
 * while scoped helpers hold the environment changes.
 */
#include "shell/proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.h"
#include "net/fetch.h"
#include "testsupport.h"

namespace {

using lib::SystemProxy;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The desktop settings live in GSettings' in-memory backend for the whole test program.
class ProxyTest : public ::testing::Test {
protected:
    // GSettings picks its backend when it is first used, so this must run before the first
    // g_settings_new. Set later, it would have no effect and the tests would write into the real
    // desktop settings of the user.
    static void SetUpTestSuite() { g_setenv("GSETTINGS_BACKEND", "memory", TRUE); }
    void TearDown() override {
        engine::set_proxy(std::nullopt);
        fetch::set_proxy_bypass({}, false);
        GSettings* settings = g_settings_new("org.gnome.system.proxy");
        g_settings_reset(settings, "mode");
        g_settings_reset(settings, "ignore-hosts");
        // The child is a reference of its own, so both it and its parent are released at the end.
        GSettings* https = g_settings_get_child(settings, "https");
        g_settings_reset(https, "host");
        g_settings_reset(https, "port");
        g_object_unref(https);
        g_object_unref(settings);
    }
    // The list is taken by value because a terminator is added to it. Host and port go to the
    // "https" child alone, so the tests show that this entry is the one read.
    static void set_desktop(const char* mode, const char* host, int port, std::vector<const char*> ignore) {
        GSettings* settings = g_settings_new("org.gnome.system.proxy");
        g_settings_set_string(settings, "mode", mode);
        // g_settings_set_strv needs an array that ends in a null pointer. With an empty list the
        // array is just that null, which stores an empty list and not a missing one.
        ignore.push_back(nullptr);
        g_settings_set_strv(settings, "ignore-hosts", ignore.data());
        GSettings* https = g_settings_get_child(settings, "https");
        g_settings_set_string(https, "host", host);
        g_settings_set_int(https, "port", port);
        g_object_unref(https);
        g_object_unref(settings);
    }
};

TEST_F(ProxyTest, PortTextsOutsideTheRangeOrNotNumbersGive8080) {
    struct Case {
        std::optional<std::string_view> text;
        uint16_t port;
    };
    // The limit is that of 16 bits: 65535 passes and 70000 falls back to 8080. A single leading
    // plus is accepted, nothing is trimmed, and "0" is a number like the others, so it stays 0.
    for (const Case& c : std::vector<Case>{{std::nullopt, 8080},
                                           {"", 8080},
                                           {"70000", 8080},
                                           {"80a", 8080},
                                           {"+3128", 3128},
                                           {"0", 0},
                                           {"65535", 65535},
                                           {"-1", 8080},
                                           {"++1", 8080},
                                           {"+", 8080},
                                           {" 80", 8080}}) {
        EXPECT_EQ(lib::proxy_port(c.text), c.port) << (c.text ? *c.text : "(missing)");
    }
}

TEST_F(ProxyTest, EnvironmentAddressesBecomeHttpHostAndPort) {
    struct Case {
        std::optional<std::string_view> https_proxy;
        std::optional<std::string> proxy;
    };
    // Whatever scheme is given, the result starts with http, and a missing port becomes 8080 even
    // after https. Colons inside square brackets belong to the IPv6 address, so only one after the
    // closing bracket starts a port.
    for (const Case& c : std::vector<Case>{
             {"http://proxy.lan:3128/", "http://proxy.lan:3128"},
             {"proxy.lan:3128", "http://proxy.lan:3128"},
             {"https://proxy.lan", "http://proxy.lan:8080"},
             {"proxy.lan:80a", "http://proxy.lan:8080"},
             {"[fd00::1]:3128", "http://[fd00::1]:3128"},
             {"[fd00::1]", "http://[fd00::1]:8080"},
             {"  ", std::nullopt},
             {"http://", std::nullopt},
             {std::nullopt, std::nullopt},
         }) {
        // The list is split at commas, each piece is trimmed and blank pieces are dropped, which
        // leaves two of the three. Letter case is kept at this stage.
        SystemProxy got = lib::proxy_from_env(c.https_proxy, " *.LAN , ,10.0.0.0/8");
        EXPECT_EQ(got.proxy, c.proxy) << (c.https_proxy ? *c.https_proxy : "(unset)");
        std::vector<std::string> exceptions;
        // Without a proxy there is nothing to make exceptions from, so the list is dropped as
        // well.
        if (c.proxy) exceptions = {"*.LAN", "10.0.0.0/8"};
        EXPECT_EQ(got.exceptions, exceptions);
        EXPECT_FALSE(got.exclude_simple);
    }
}

// The lists' "<local>" is the switch for simple host names, not a host.
TEST_F(ProxyTest, LocalInAnExceptionListBypassesSimpleHostNames) {
    // The marker is found in any letter case and with spaces around it. It sets the third field
    // and leaves the list, so no host pattern of that name remains.
    SystemProxy env = lib::proxy_from_env("proxy.lan:3128", "*.lan, <LOCAL> ,10.0.0.0/8");
    EXPECT_EQ(env, (SystemProxy{"http://proxy.lan:3128", {"*.lan", "10.0.0.0/8"}, true}));
    set_desktop("manual", "desk.proxy", 3128, {"<local>", "*.local"});
    EXPECT_EQ(lib::system_proxy(), (SystemProxy{"http://desk.proxy:3128", {"*.local"}, true}));
}

TEST_F(ProxyTest, DesktopManualProxyWinsOverTheEnvironment) {
    ScopedEnv env("https_proxy", "http://env.proxy:1111");
    ScopedEnv no("no_proxy", "env.only");
    set_desktop("manual", "desk.proxy", 3128, {" *.local ", "", "169.254/16"});
    // The two sources are not merged: "env.only" must not show up beside the desktop's own
    // exceptions.
    EXPECT_EQ(lib::system_proxy(), (SystemProxy{"http://desk.proxy:3128", {"*.local", "169.254/16"}, false}));

    // A desktop port of 0 counts as not set and gives 8080, while proxy_port keeps a written "0".
    set_desktop("manual", "desk.proxy", 0, {});
    EXPECT_EQ(lib::system_proxy().proxy, "http://desk.proxy:8080");
}

TEST_F(ProxyTest, WithoutADesktopProxyTheEnvironmentDecides) {
    // Clears the upper-case spellings so that a proxy set on the machine running the tests cannot
    // slip into the results.
    ScopedEnv upper("HTTPS_PROXY", std::nullopt);
    ScopedEnv no_upper("NO_PROXY", std::nullopt);
    {
        ScopedEnv env("https_proxy", std::nullopt);
        ScopedEnv no("no_proxy", "*.lan");
        // An exception list without an address yields a wholly empty result.
        EXPECT_EQ(lib::system_proxy(), SystemProxy{});
    }
    set_desktop("manual", "", 3128, {"*.local"});  // a manual mode without a host names no proxy
    ScopedEnv env("https_proxy", "http://env.proxy:1111");
    ScopedEnv no("no_proxy", "*.lan");
    // Exceptions come from the same source as the proxy, so the desktop's "*.local" is gone too.
    EXPECT_EQ(lib::system_proxy(), (SystemProxy{"http://env.proxy:1111", {"*.lan"}, false}));
    // Here the host is filled in but the mode is "none": the mode decides, not the leftover host.
    set_desktop("none", "desk.proxy", 3128, {"*.local"});
    EXPECT_EQ(lib::system_proxy(), (SystemProxy{"http://env.proxy:1111", {"*.lan"}, false}));
}

TEST_F(ProxyTest, OverrideFileIsTrimmedAndBlankOrInvalidMeansNone) {
    TempDir dir;
    EXPECT_EQ(lib::proxy_override(dir.path()), std::nullopt);
    struct Case {
        std::string content;
        std::optional<std::string> override_text;
    };
    // Trimming covers Unicode spaces such as U+3000, not just ASCII ones. Bytes that are not UTF-8
    // void the whole text, even if a readable address follows. What remains is passed on as
    // written, with no scheme or port added.
    for (const Case& c : std::vector<Case>{{"  host:1080 \n", "host:1080"},
                                           {" \n\t\r\n ", std::nullopt},
                                           {"", std::nullopt},
                                           {"\xff\xfehost:1080", std::nullopt},
                                           {"\u3000socks5://h:1\u3000", "socks5://h:1"}}) {
        testsupport::write_file(dir / "proxy.txt", c.content);
        EXPECT_EQ(lib::proxy_override(dir.path()), c.override_text) << c.content;
    }
}

// system_proxy_once reads the settings of the first call only, so this is the one
// test that uses it; the desktop names a proxy with mixed-case exceptions.
TEST_F(ProxyTest, RefreshHandsRulesAndTheChosenProxyToTheAgentOnce) {
    set_desktop("manual", "desk.proxy", 3128, {"*.LAN", "10.0.0.0/8", "  "});
    TempDir dir;
    lib::refresh_proxy(dir.path());
    EXPECT_EQ(engine::proxy(), "http://desk.proxy:3128");
    fetch::ProxyBypass bypass = fetch::proxy_bypass();
    // On the way to fetch the exceptions are lower-cased, so "*.LAN" arrives as "*.lan", and the
    // blank one is gone.
    EXPECT_EQ(bypass.exceptions, (std::vector<std::string>{"*.lan", "10.0.0.0/8"}));
    EXPECT_FALSE(bypass.exclude_simple);

    // The manual override wins; a later change of the desktop settings is not seen.
    testsupport::write_file(dir / "proxy.txt", " host:1080\n");
    set_desktop("none", "", 0, {});
    lib::refresh_proxy(dir.path());
    EXPECT_EQ(engine::proxy(), "host:1080");
    // The override replaces the address only; the bypass rules still come from the settings read
    // first.
    EXPECT_EQ(fetch::proxy_bypass().exceptions, (std::vector<std::string>{"*.lan", "10.0.0.0/8"}));
    EXPECT_EQ(lib::system_proxy_once().proxy, "http://desk.proxy:3128");

    // The start-up form runs on a thread of its own.
    testsupport::write_file(dir / "proxy.txt", "other:2");
    lib::spawn_refresh_proxy(dir.path());
    // The call need not have finished its work on return, so this polls for up to 500 times 10 ms,
    // about five seconds. The engine held "host:1080" before, so "other:2" can only come from this
    // refresh.
    for (int i = 0; i < 500 && engine::proxy() != "other:2"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(engine::proxy(), "other:2");
}

}  // namespace
