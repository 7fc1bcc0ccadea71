// The settings page's road through zephlin's loopback WebSocket: add a NAS on a real
// Samba server, connect it and browse it; add a backup target on the signature-checking
// S3 server and back up; list the model packs and the machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.h"
#include "nas/smb_server.h"
#include "program.h"
#include "s3server.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

json::Value object(std::initializer_list<json::Member> m) { return json::Value(json::Object(m)); }

class Settings : public pagetest::Program {
protected:
    json::Value call(pagetest::Client& c, const std::string& cmd, json::Value args = object({})) {
        auto answer = ws_call(c, cmd, std::move(args));
        if (!answer) {
            ADD_FAILURE() << cmd << ": " << answer.error();
            return json::Value();
        }
        return *answer;
    }
};

TEST_F(Settings, NasBackupAndPacksAsTheSettingsPageWalksThem) {
    auto& samba = testsupport::SambaServer::shared();
    if (!samba.ok()) GTEST_SKIP() << "no Samba server: " << samba.why();
    testsupport::ShareFolder folder(samba, "photos", "settings-e2e");
    testsupport::put_file(folder.root / "IMG_1.jpg", std::string(9000, 'x'), 1'700'000'000);
    testsupport::open_up(folder.root);
    testsupport::S3Server s3(testsupport::S3Options{{{"AK1", "s1"}}, {"shots"}});

    pagetest::Client c(port);
    ASSERT_TRUE(c.open_ws("?token=" + token)) << c.why;

    // NAS: probe the server, add it, disconnect and connect it again with its stored
    // password, browse the shares and a folder.
    auto shares = call(c, "nas_probe", object({{"host", samba.server()}, {"user", samba.user},
                                               {"password", samba.password}, {"id", json::Value()}}));
    EXPECT_NE(json::to_string(shares).find("\"photos\""), std::string::npos);
    auto added = call(c, "nas_add", object({{"name", "Studio"}, {"host", samba.server()}, {"user", samba.user},
                                            {"password", samba.password}, {"remember", true}}));
    ASSERT_NE(added.get_array(), nullptr);
    ASSERT_EQ(added.get_array()->size(), 1u);
    const std::string id = *testsupport::member((*added.get_array())[0], "id").get_string();
    EXPECT_EQ(*(*added.get_array())[0].find("connected"), json::Value(true));
    call(c, "nas_disconnect", object({{"id", id}}));
    auto connected = call(c, "nas_connect", object({{"id", id}, {"password", json::Value()}}));
    EXPECT_EQ(*(*connected.get_array())[0].find("connected"), json::Value(true));
    auto top = call(c, "nas_browse", object({{"id", id}, {"path", ""}}));
    EXPECT_NE(json::to_string(top).find(R"({"name":"photos","dir":true,"size":0})"), std::string::npos);
    auto inside = call(c, "nas_browse", object({{"id", id}, {"path", folder.nas_path}}));
    EXPECT_EQ(json::to_string(*inside.find("entries")), R"([{"name":"IMG_1.jpg","dir":false,"size":9000}])");
    EXPECT_EQ(json::to_string(call(c, "nas_mirror_usage")),
              R"([{"id":")" + id + R"(","name":"Studio","bytes":0}])");

    // Backup: a target on the bucket, then a backup run.
    auto saved = call(c, "backup_save_target",
                      object({{"id", json::Value()}, {"name", "Bucket"}, {"kind", "r2"}, {"account", s3.endpoint()},
                              {"bucket", "shots"}, {"accessKey", "AK1"}, {"secret", "s1"}}));
    EXPECT_EQ(*saved.find("configured"), json::Value(true));
    auto backed = call(c, "backup_now", object({{"settings", object({{"theme", "dark"}})}}));
    ASSERT_NE(backed.find("targets"), nullptr);
    EXPECT_GT(*testsupport::member((*testsupport::member(backed, "targets").get_array())[0], "last_ok").get_u64(), 0u);
    EXPECT_TRUE(s3.object("shots", "zephlin/taste.json").has_value());
    EXPECT_EQ(json::to_string(call(c, "backup_status")), json::to_string(backed));

    // Packs and the machine.
    auto packs = call(c, "packs_status");
    ASSERT_NE(packs.get_array(), nullptr);
    EXPECT_EQ(packs.get_array()->size(), 7u);
    EXPECT_NE(call(c, "machine_info").find("cores"), nullptr);
    EXPECT_EQ(json::to_string(call(c, "proxy_info").find("manual") ? *call(c, "proxy_info").find("manual")
                                                                   : json::Value(1)),
              "null");

    // The passwords and keys went nowhere they should not.
    const std::string log = testsupport::read_file(dir / "data" / "com.zephlin.app" / "logs" / "app.log");
    EXPECT_EQ(log.find(samba.password), std::string::npos);
    EXPECT_EQ(log.find("\"s1\""), std::string::npos);
}

}  // namespace
