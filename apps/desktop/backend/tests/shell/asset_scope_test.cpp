#include "shell/asset_scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/app_config.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// A home folder with the usual places, and the scope of the compiled-in configuration.
class Scope : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::canonical(dir.path()) / "home";
        folders = {home / ".cache", home / ".cache" / "com.zephlin.app", home, home / ".local/share/com.zephlin.app"};
        auto config = lib::generated_context();
        ASSERT_TRUE(config) << config.error();
        scope = lib::AssetScope(config->asset_allow, config->asset_deny, folders);
    }
    testsupport::TempDir dir;
    fs::path home;
    lib::ScopeFolders folders;
    lib::AssetScope scope;
};

TEST_F(Scope, AllowsPhotosAndPreviewsButNoHiddenFolderNorTheDataFolder) {
    struct Case {
        fs::path path;
        bool allowed;
    } cases[] = {
        {home / "Pictures/2024/a.jpg", true},
        {home / "b.jpg", true},
        {home / ".cache/com.zephlin.app/thumbs/1.jpg", true},
        {home / ".cache/other-app/x.png", true},
        {home / ".ssh/id_ed25519", false},
        {home / "Pictures/.hidden/c.jpg", false},
        {home / "Pictures/.d.jpg", false},
        {home / ".local/share/com.zephlin.app/nas.json", false},
        {home / ".local/share/com.zephlin.app/.window-state.json", false},
        {home / ".local/share/com.zephlin.app/samples/sample-01.jpg", true},
        {home / ".local/share/com.zephlin.app/samples/.x.jpg", false},
        {home / ".local/share/com.zephlin.app/samples-x/a.jpg", false},
        {home / ".config/x.jpg", false},
    };
    for (auto& c : cases) touch(c.path);
    for (auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
    EXPECT_FALSE(scope.allows(home / "missing.jpg"));
    EXPECT_FALSE(scope.allows("Pictures/2024/a.jpg"));  // relative
    EXPECT_FALSE(scope.allows("/etc/passwd"));
    // ".." is resolved before the test, so it cannot climb out of an allowed folder.
    EXPECT_FALSE(scope.allows(home / "Pictures/../.ssh/id_ed25519"));
    EXPECT_TRUE(scope.allows(home / "Pictures/../b.jpg"));
    // A link among the samples is judged by where it leads.
    fs::create_symlink(home / ".local/share/com.zephlin.app/nas.json",
                       home / ".local/share/com.zephlin.app/samples/link.jpg");
    EXPECT_FALSE(scope.allows(home / ".local/share/com.zephlin.app/samples/link.jpg"));
    EXPECT_FALSE(scope.allows(home / ".local/share/com.zephlin.app/samples/../nas.json"));
}

TEST_F(Scope, FollowsLinksToTheirTargetBeforeTesting) {
    touch(home / ".ssh/id_ed25519");
    touch(home / "Pictures/a.jpg");
    fs::create_symlink(home / ".ssh/id_ed25519", home / "Pictures/key.jpg");
    fs::create_symlink(home / ".ssh", home / "Pictures/keys");
    fs::create_symlink("/etc/passwd", home / "Pictures/passwd.jpg");
    fs::create_directories(home / ".cache");
    fs::create_symlink(home / "Pictures/a.jpg", home / ".cache/link.jpg");
    EXPECT_FALSE(scope.allows(home / "Pictures/key.jpg"));
    EXPECT_FALSE(scope.allows(home / "Pictures/keys/id_ed25519"));
    EXPECT_FALSE(scope.allows(home / "Pictures/passwd.jpg"));
    EXPECT_TRUE(scope.allows(home / ".cache/link.jpg"));
}

TEST_F(Scope, AGrantedFileIsAllowedButNeverOneInTheDataFolder) {
    touch(home / ".photos/x.jpg");
    touch(home / ".local/share/com.zephlin.app/secrets.bin");
    EXPECT_FALSE(scope.allows(home / ".photos/x.jpg"));
    scope.allow_file(home / ".photos/x.jpg");
    scope.allow_file(home / ".local/share/com.zephlin.app/secrets.bin");
    EXPECT_TRUE(scope.allows(home / ".photos/x.jpg"));
    EXPECT_FALSE(scope.allows(home / ".local/share/com.zephlin.app/secrets.bin"));
}

TEST_F(Scope, ADataFolderOutsideHiddenFoldersIsStillRefused) {
    folders.app_data = home / "zephlin-data";
    auto config = lib::generated_context();
    lib::AssetScope s(config->asset_allow, config->asset_deny, folders);
    touch(home / "zephlin-data/nas.json");
    touch(home / "zephlin-data-other/a.jpg");
    EXPECT_FALSE(s.allows(home / "zephlin-data/nas.json"));
    EXPECT_TRUE(s.allows(home / "zephlin-data-other/a.jpg"));
}

TEST(AppConfig, HoldsTheWindowAndAPolicyThatAllowsOnlyTheAppsOwnOrigins) {
    auto c = lib::generated_context();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->product_name, "Zephlin");
    EXPECT_EQ(c->identifier, "com.zephlin.app");
    EXPECT_EQ(c->window.label, "main");
    EXPECT_EQ(c->window.title, "Zephlin");
    EXPECT_EQ(std::pair(c->window.width, c->window.height), std::pair(1440, 900));
    EXPECT_EQ(std::pair(c->window.min_width, c->window.min_height), std::pair(1040, 660));
    std::string csp = lib::content_security_policy(*c, "/index.html");
    EXPECT_TRUE(csp.starts_with("default-src 'self'; ")) << csp;
    EXPECT_NE(csp.find("media-src 'self' asset: asset://localhost"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("*"), std::string::npos) << csp;
    EXPECT_TRUE(lib::capability_allows(*c, "dialog", "open"));
    EXPECT_TRUE(lib::capability_allows(*c, "window", "start_dragging"));
    EXPECT_FALSE(lib::capability_allows(*c, "dialog", "message"));
    EXPECT_FALSE(lib::capability_allows(*c, "shell", "open"));
}

// The img-src directive of a policy, up to its ";".
std::string img_src(const std::string& csp) {
    size_t at = csp.find("img-src ");
    if (at == std::string::npos) return {};
    return csp.substr(at, csp.find(';', at) - at);
}

TEST(AppConfig, AllowsReleaseNotePicturesOnlyFromTheFeedThatIsAsked) {
    testsupport::ScopedEnv no_feed("ZL_UPDATE_FEED", std::nullopt);
    auto c = lib::generated_context();
    ASSERT_TRUE(c) << c.error();
    // This build has no feed, so its policy names no host at all.
    EXPECT_EQ(img_src(lib::content_security_policy(*c, "/index.html")), "img-src 'self' asset: asset://localhost data:");
    EXPECT_TRUE(lib::release_image_sources(*c).empty());

    // A compiled-in feed counts only with the key that checks its releases.
    lib::AppConfig built = *c;
    built.update_endpoints = {"https://Downloads.Example.org/zephlin/latest.json", "https://downloads.example.org/b.json",
                              "https://mirror.example.net:8443/latest.json"};
    EXPECT_TRUE(lib::release_image_sources(built).empty());
    built.update_pubkey = "RWQ-key";
    EXPECT_EQ(lib::release_image_sources(built),
              (std::vector<std::string>{"https://downloads.example.org", "https://mirror.example.net:8443"}));
    EXPECT_EQ(img_src(lib::content_security_policy(built, "/index.html")),
              "img-src 'self' asset: asset://localhost data: https://downloads.example.org https://mirror.example.net:8443");

    // One's own feed takes the compiled-in ones' place, keyed or not.
    testsupport::ScopedEnv own("ZL_UPDATE_FEED", "http://127.0.0.1:8123/feed/latest.json");
    EXPECT_EQ(lib::release_image_sources(built), std::vector<std::string>{"http://127.0.0.1:8123"});
    EXPECT_EQ(lib::release_image_sources(*c), std::vector<std::string>{"http://127.0.0.1:8123"});
}

TEST(AppConfig, TakesOnlyTheOriginOfAWebAddressIntoThePolicy) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://releases.example.org/latest.json", "https://releases.example.org"},
        {"HTTPS://Releases.Example.org", "https://releases.example.org"},
        {"http://user:secret@127.0.0.1:9/latest.json?x=1", "http://127.0.0.1:9"},
        {"http://[::1]:8080/latest.json", "http://[::1]:8080"},
        {"https://a.example#frag", "https://a.example"},
        // Nothing that would add a source or a directive of its own.
        {"https://a.example;script-src *", std::nullopt},
        {"https://a.example 'unsafe-inline'/latest.json", std::nullopt},
        {"https://*.example/latest.json", std::nullopt},
        {"https:///latest.json", std::nullopt},
        {"file:///etc/latest.json", std::nullopt},
        {"ftp://a.example/latest.json", std::nullopt},
        {"latest.json", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(lib::origin_source(url), want) << url;
}

}  // namespace
