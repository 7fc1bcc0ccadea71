/*
 * Checks SMB naming, error texts and sessions. The first group calls functions directly on tables
 * of input, with no server. The second group runs against a Samba server and follows the order the
 * calls need: open_session gives a session, list_shares and open_share work on that session, and
 * make_folder takes both the session and an opened share. Failures travel as a class plus a
 * description, which error_text turns into the text a user sees. Folders made over SMB are also
 * looked up in the server's own directory, so a reported success has to match the disk.
 */
#include "nas/smb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "library/files.h"
#include "nas/smb_server.h"
#include "testsupport.h"

namespace {

using nas::FailureClass;
namespace fs = std::filesystem;

TEST(SmbNames, ParseServer) {
    const std::string needed = "the server's address is needed, like nas.local or 192.168.1.20";
    const std::string only =
        "give the server's address only, like nas.local or 192.168.1.20; the share and the folder are picked when a "
        "project is started";
    struct Case {
        std::string typed;
        std::string expected;  // the normalised text, or the error
        bool ok;
    };
    // Lower-case prefixes are stripped even when doubled, so the second row ends as nas:4450. A
    // prefix in other letter case stays in the text and gets it refused. When nothing is left
    // after trimming blanks and slashes the answer is the "needed" text; a user part, a folder or
    // an inner blank gives the "only" text.
    std::vector<Case> cases = {
        {"  smb://server/  ", "server", true},
        {"smb://smb://nas:4450", "nas:4450", true},
        {"SMB://smb://server", only, false},
        {"Smb://server", only, false},
        {"smb://", needed, false},
        {"///", needed, false},
        {"   ", needed, false},
        {"ann@server", only, false},
        {"server/photos", only, false},
        {"my server", only, false},
        {"10.0.0.5:445", "10.0.0.5:445", true},
    };
    for (const Case& c : cases) {
        auto r = nas::parse_server(c.typed);
        // This must stop the test on a mismatch, because the next line reads either the value or
        // the error according to c.ok, and r holds just one of them.
        ASSERT_EQ(r.has_value(), c.ok) << c.typed;
        EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.typed;
    }
}

TEST(SmbNames, ServerAddressPort) {
    struct Case {
        std::string server;
        std::string host;
        uint32_t port;
    };
    // The part after the colon counts as a port when it is a number and the text has a single
    // colon. Otherwise the whole text stays the host and the port is 445: in the last row the 99
    // belongs to an IPv6 address and must not be cut off.
    std::vector<Case> cases = {
        {"server:4450", "server", 4450},   {"server", "server", 445},         {"server:", "server:", 445},
        {"server:abc", "server:abc", 445}, {"fe80::1:99", "fe80::1:99", 445},
    };
    for (const Case& c : cases) {
        auto [host, port] = nas::server_address(c.server);
        EXPECT_EQ(host, c.host) << c.server;
        EXPECT_EQ(port, c.port) << c.server;
    }
}

TEST(SmbNames, SplitNamesAndPaths) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(nas::split_name("IMG_0001.JPG"), (P{"IMG_0001", ".JPG"}));
    // The split is at the last dot, and the dot stays with the second half, so joining both halves
    // gives the name back. A dot at the very start does not begin an extension.
    EXPECT_EQ(nas::split_name("a.tar.gz"), (P{"a.tar", ".gz"}));
    EXPECT_EQ(nas::split_name("name."), (P{"name", "."}));
    EXPECT_EQ(nas::split_name("README"), (P{"README", ""}));
    EXPECT_EQ(nas::split_name(".profile"), (P{".profile", ""}));
    // The first component is the share and the rest is the path inside it. Slashes at both ends
    // are dropped, so the path half can be joined to a folder without doubling them.
    EXPECT_EQ(nas::split_nas_path("/photos/2024/a.jpg/"), (P{"photos", "2024/a.jpg"}));
    EXPECT_EQ(nas::split_nas_path("photos"), (P{"photos", ""}));
    EXPECT_EQ(nas::split_nas_path("/"), (P{"", ""}));
}

TEST(SmbNames, DatesAndOrders) {
    EXPECT_EQ(nas::date_of(0), "1970-01-01");
    // Times before 1970 are held at the first day instead of giving 1969-12-31.
    EXPECT_EQ(nas::date_of(-5), "1970-01-01");
    // This is exactly midnight UTC (19844 days of 86400 seconds), so a conversion in a time zone
    // west of UTC would show the day before.
    EXPECT_EQ(nas::date_of(1714521600), "2024-05-01");
    EXPECT_EQ(nas::date_of(951782400), "2000-02-29");
    // The value changes with the clock, so just the length of the form YYYY-MM-DD is checked: 4 +
    // 1 + 2 + 1 + 2.
    EXPECT_EQ(nas::today().size(), 10u);

    // Entries whose number is 0 or 0x40000000 are kept and 1, 3 and 0x80000000 are dropped, so the
    // filter is more than a test for zero. Sorting ignores case: byte order would put "Backup"
    // before "archive".
    std::vector<nas::ShareInfo> shares = {
        {"IPC$", 3, ""},    {"ADMIN$", 0x80000000, ""},  {"photos", 0, ""},  {"Backup", 0, ""},
        {"printer", 1, ""}, {"archive", 0x40000000, ""}, {"Photos", 0, "2"}, {"", 0, ""}};
    EXPECT_EQ(nas::disk_share_names(shares), (std::vector<std::string>{"", "archive", "Backup", "photos", "Photos"}));

    // The input is the exact reverse of the expected order, folders first and then names within
    // each group, so a sort that moved nothing would fail.
    std::vector<files::NasEntry> listing = {
        {"b.jpg", false, 9000}, {"A.jpg", false, 9000}, {"z", true, 0}, {"Y", true, 0}};
    files::sort_listing(listing);
    std::vector<std::string> names;
    for (const auto& e : listing) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Y", "z", "A.jpg", "b.jpg"}));
}

TEST(SmbNames, FailureClassesAndTexts) {
    struct Case {
        int code;
        nas::SmbStage stage;
        FailureClass kind;
    };
    // The stage matters as much as the code. EACCES while signing in means bad credentials, but
    // afterwards it means a refused share or folder; ENOENT while signing in counts as a
    // connection problem, not as a missing folder.
    std::vector<Case> cases = {
        {EACCES, nas::SmbStage::sign_in, FailureClass::auth},
        {EACCES, nas::SmbStage::operation, FailureClass::denied},
        {ENOENT, nas::SmbStage::operation, FailureClass::missing},
        {ENOENT, nas::SmbStage::sign_in, FailureClass::connection},
        {EEXIST, nas::SmbStage::operation, FailureClass::exists},
        {ECONNREFUSED, nas::SmbStage::sign_in, FailureClass::connection},
        {ETIMEDOUT, nas::SmbStage::operation, FailureClass::connection},
        {EIO, nas::SmbStage::operation, FailureClass::connection},
        {ECANCELED, nas::SmbStage::operation, FailureClass::cancelled},
        {EBUSY, nas::SmbStage::operation, FailureClass::other},
        {ENOSPC, nas::SmbStage::operation, FailureClass::other},
    };
    for (const Case& c : cases) EXPECT_EQ(nas::failure_class(nas::smb_error(c.code, c.stage)), c.kind) << c.code;

    // The "x" must not show up: auth and missing have fixed texts, denied and connection add the
    // description in brackets, and other passes it through alone.
    EXPECT_EQ(nas::error_text({FailureClass::auth, "x"}), "auth:wrong user name or password");
    EXPECT_EQ(nas::error_text({FailureClass::denied, "Permission denied"}),
              "denied:this account has no access to that share or folder (Permission denied)");
    EXPECT_EQ(nas::error_text({FailureClass::missing, "x"}), "no such share or folder on that server");
    EXPECT_EQ(nas::error_text({FailureClass::connection, "Connection refused"}),
              "net:the server cannot be reached (Connection refused)");
    EXPECT_EQ(nas::error_text(nas::cancelled_error()), "cancelled");
    EXPECT_EQ(nas::error_text({FailureClass::other, "Device or resource busy"}), "Device or resource busy");
    // The same ENOSPC was classed as other when it came from smb_error above, so the class depends
    // on which function built the error.
    EXPECT_EQ(nas::failure_class(nas::local_error(ENOSPC, "/m/a.jpg")), FailureClass::connection);
}

TEST(SmbSession, GuestAndUserListDiskSharesInDisplayOrder) {
    REQUIRE_SAMBA(server);
    // The empty pair signs in as guest. Both accounts must see the same list, including "secure",
    // which the guest cannot open in a later test: listing does not filter by access.
    for (auto [user, password] : {std::pair<std::string, std::string>{"", ""}, {server.user, server.password}}) {
        auto session = nas::open_session(server.server(), user, password);
        ASSERT_TRUE(session) << user << ": " << session.error();
        auto names = nas::list_shares(*session);
        ASSERT_TRUE(names) << names.error().description;
        EXPECT_EQ(*names, (std::vector<std::string>{"archive", "Backup", "photos", "secure"})) << user;
    }
}

TEST(SmbSession, SignInFailuresHaveTheirTexts) {
    REQUIRE_SAMBA(server);
    auto wrong = nas::open_session(server.server(), server.user, "not-the-password");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "auth:wrong user name or password");
    // The server offers an unknown user a guest session; that is not the account asked for.
    auto unknown = nas::open_session(server.server(), "nobody-here", "pw");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "auth:wrong user name or password");

    // The client says "Connection refused" for a name that is not known as for a port on
    // which nothing listens; the texts tell them apart. (A name that is not known is not
    // tried here: looking it up would ask the system's name server, off this machine.)
    const std::string closed_port = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
    // The port is the server's own plus one, or 1 when the server has 65535, as one more would
    // leave the port range.
    const std::pair<std::string, std::string> unreachable[] = {
        {"127.0.0.1:" + closed_port,
         "net:the server cannot be reached (127.0.0.1 does not answer on port " + closed_port + ")"},
    };
    for (const auto& [address, text] : unreachable) {
        auto session = nas::open_session(address, server.user, server.password);
        ASSERT_FALSE(session) << address;
        EXPECT_EQ(session.error(), text);
    }
}

TEST(SmbSession, SharesConnectOnceAndFoldersAreMadeOneLevelAtATime) {
    REQUIRE_SAMBA(server);
    auto guest = nas::open_session(server.server(), "", "");
    ASSERT_TRUE(guest) << guest.error();
    auto secure = nas::open_share(*guest, "secure");
    ASSERT_FALSE(secure);
    EXPECT_EQ(nas::failure_class(secure.error()), FailureClass::denied);
    EXPECT_TRUE(nas::error_text(secure.error()).starts_with("denied:this account has no access to that share"));
    auto missing = nas::open_share(*guest, "nosuch");
    ASSERT_FALSE(missing);
    EXPECT_EQ(nas::error_text(missing.error()), "no such share or folder on that server");
    // Neither failed open may leave an entry in the session; the successful open further down
    // leaves exactly one.
    EXPECT_TRUE(guest->shares.empty());

    auto user = nas::open_session(server.server(), server.user, server.password);
    ASSERT_TRUE(user) << user.error();
    auto share = nas::open_share(*user, "secure");
    ASSERT_TRUE(share) << share.error().description;
    EXPECT_EQ(user->shares.size(), 1u);
    ASSERT_TRUE(nas::make_folder(*user, *share, "made"));
    ASSERT_TRUE(nas::make_folder(*user, *share, "made"));  // exists: success
    EXPECT_TRUE(fs::is_directory(server.share_dir("secure") / "made"));
    // The parent "x" does not exist, so the call fails as missing instead of creating both levels.
    // A caller must make each level in turn, which is cheap to repeat because an existing folder
    // counts as success.
    auto deep = nas::make_folder(*user, *share, "x/y");
    ASSERT_FALSE(deep);
    EXPECT_EQ(nas::failure_class(deep.error()), FailureClass::missing);
    // A name with characters that mean something in an address.
    ASSERT_TRUE(nas::make_folder(*user, *share, "100% a #c;b=d"));
    // Were the percent sign or the hash read as address syntax, the folder on disk would carry
    // another name.
    EXPECT_TRUE(fs::is_directory(server.share_dir("secure") / "100% a #c;b=d"));
}

}  // namespace
