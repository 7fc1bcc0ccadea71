#include "base/diagnostics_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "base/version.h"
#include "cloud/r2.h"
#include "cloud/secrets.h"
#include "engine/engine.h"
#include "nas/nas.h"
#include "taste/prefs.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNasPassword = "nas-pass-Qx81";
constexpr std::string_view kSecretKey = "bucket-secret-Zk2M0";
constexpr std::string_view kAccessKey = "AKIAEXAMPLE77";
constexpr std::string_view kAccount = "acct4471";

// An Engine over a temporary data folder holding a NAS list, backup settings with a
// stored secret key, a stored NAS password, two styles and a logs folder.
struct Install {
    testsupport::TempDir dir;
    fs::path data = dir / "data";
    fs::path logs = data / "logs";
    std::unique_ptr<engine::Engine> engine;
    nas::NasClient client{std::make_shared<nas::RequestChannel>()};

    Install() {
        fs::create_directories(logs);
        std::vector<nas::Share> shares = {
            {"n1", "Studio", "192.168.1.20", "photog", true},
            {"n2", "Archive", "archive.local:445", "", false},
        };
        EXPECT_TRUE(nas::save_list(data.string(), shares));
        EXPECT_TRUE(secrets::set(data, nas::secret_name(shares[0]), kNasPassword));

        r2::BackupSettings backup;
        backup.enabled = true;
        backup.keep = 0;
        r2::Target stored{"t1",       "Main",      "r2", std::string(kAccount), "shots", std::string(kAccessKey),
                          1700000000, std::nullopt};
        r2::Target bare{"t2", "Spare", "s3", "", "cold", "", 0, std::string("net:timed out")};
        backup.targets = {stored, bare};
        EXPECT_TRUE(r2::save_settings(data, backup));
        EXPECT_TRUE(secrets::set(data, "backup:t1", kSecretKey));

        prefs::Styles styles;
        styles.list.push_back(prefs::Style{"s1", "", {}});
        prefs::Style portraits{"s2", "Portraits", {}};
        portraits.prefs.labels = {{"/a.jpg", true}, {"/b.jpg", false}, {"/c.jpg", true}};
        portraits.prefs.other_dim = 4;
        styles.list.push_back(portraits);
        styles.default_id = "s2";
        styles.path = (data / "styles.json").string();

        engine::Folders f{data, data / "thumbs", data / "models", data / "models"};
        engine = std::make_unique<engine::Engine>(f, "9.8.7", nullptr, styles);
        client.set_connected("n1", true);
        client.set_status("n2", fail("auth:bad password"));
    }

    std::string build(const fs::path& out) {
        auto written = diagnostics::report(*engine, out, &client);
        EXPECT_TRUE(written) << written.error();
        if (!written) return {};
        EXPECT_EQ(*written, out.string());
        return testsupport::read_file(out);
    }
};

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(DiagnosticsReport, DescribesTheInstallationSectionBySection) {
    Install in;
    const std::string text = in.build(in.dir / "report.txt");

    EXPECT_TRUE(text.starts_with("Zephlin 诊断信息\n生成于 ")) << text;
    EXPECT_TRUE(
        has(text, " UTC\n\n应用版本：9.8.7（核心 " + std::string(version::text()) + "）\n平台：linux\n设备：linux\n"));
    EXPECT_TRUE(has(text, "\n系统：")) << text;
    EXPECT_TRUE(has(text, " 核，加速器：cpu\n代理：无\n\n模型包：\n  ")) << text;
    EXPECT_TRUE(has(text, "：未装\n")) << text;

    EXPECT_TRUE(has(text,
                    "\nNAS：\n  Studio（192.168.1.20）：启用，已连接，账号：有（不显示）\n"
                    "  Archive（archive.local:445）：停用，未连接，账号：访客，最后的错误：auth:bad password\n"))
        << text;
    EXPECT_TRUE(has(text,
                    "\n云备份：自动，保留 30 份\n"
                    "  Main（r2）：桶 shots，密钥已存，上次成功 1700000000\n"
                    "  Spare（s3）：桶 cold，密钥未存，上次成功 0，最后的错误：net:timed out\n"))
        << text;
    EXPECT_TRUE(has(text,
                    "\n喜好与风格：\n"
                    "  默认：标注 0（保留 0），参考照片 0，导入 0，其他模型 0，训练 0\n"
                    "  Portraits（默认）：标注 3（保留 2），参考照片 0，导入 0，其他模型 4，训练 0\n"))
        << text;
}

TEST(DiagnosticsReport, CarriesWholeLogsThenCrashAndExitReportsInNameOrder) {
    Install in;
    testsupport::write_file(in.logs / "app.log.1", "older line\n");
    testsupport::write_file(in.logs / "app.log", std::string("newer \xff line\n"));
    testsupport::write_file(in.logs / "exit-20260101-000000.txt", "exit one\n");
    testsupport::write_file(in.logs / "crash-20260102-000000.txt", "crash two\n");
    testsupport::write_file(in.logs / "crash-20260101-000000.txt", "crash one\n");
    testsupport::write_file(in.logs / "crash-notes.log", "not a report\n");
    testsupport::write_file(in.logs / "other.txt", "not a report\n");
    const std::string text = in.build(in.dir / "report.txt");

    const std::string tail =
        "\n\n===== app.log.1 =====\nolder line\n"
        "\n\n===== app.log =====\nnewer \xef\xbf\xbd line\n"
        "\n\n===== crash-20260101-000000.txt =====\ncrash one\n"
        "\n\n===== crash-20260102-000000.txt =====\ncrash two\n"
        "\n\n===== exit-20260101-000000.txt =====\nexit one\n";
    EXPECT_TRUE(text.ends_with("训练 0\n" + tail)) << text;
    EXPECT_FALSE(has(text, "not a report"));
}

TEST(DiagnosticsReport, NoSecretOrAccountNameSurvivesAnywhere) {
    Install in;
    engine::set_proxy("http://proxyuser:proxypw@proxy.lan:3128");
    testsupport::write_file(in.logs / "app.log", "login photog with " + std::string(kNasPassword) + " ok\nsigned " +
                                                     std::string(kAccessKey) + " " + std::string(kSecretKey) + " for " +
                                                     std::string(kAccount) + "\nuser=ab\n");
    testsupport::write_file(in.logs / "crash-20260101-000000.txt", "key " + std::string(kSecretKey) + "\n");
    const std::string text = in.build(in.dir / "report.txt");
    engine::set_proxy(std::nullopt);

    for (std::string_view secret : {kNasPassword, kSecretKey, kAccessKey, kAccount, std::string_view("photog"),
                                    std::string_view("proxypw"), std::string_view("proxyuser")})
        EXPECT_FALSE(has(text, secret)) << secret << "\n" << text;
    EXPECT_TRUE(has(text, "代理：http://***@proxy.lan:3128\n")) << text;
    EXPECT_TRUE(has(text, "login *** with *** ok\nsigned *** *** for ***\nuser=ab\n")) << text;
}

TEST(DiagnosticsReport, UrlCredentialsAreMaskedUpToTheLastAt) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"smb://u:p@host/share", "smb://***@host/share"},
        {"see https://a@b:c@h.example/x@y and ftp://plain/p", "see https://***@h.example/x@y and ftp://plain/p"},
        {"\"http://x:y@h\" 'http://x@z'", "\"http://***@h\" 'http://***@z'"},
        {"http://host/path@x", "http://host/path@x"},
        {"http://u\xe2\x80\xa8@h", "http://u\xe2\x80\xa8@h"},  // a line separator ends the stretch
        {"mail me@home and ://", "mail me@home and ://"},
        {"a://b@c\nd://e@f", "a://***@c\nd://***@f"},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnostics::hide_url_credentials(c.in), c.out) << c.in;
}

TEST(DiagnosticsReport, LongerHiddenValuesGoFirstAndShortOnesStay) {
    EXPECT_EQ(diagnostics::hide_values("token secret-long secret ab 密码", {"secret", "secret-long", "ab", "密码"}),
              "token *** *** ab 密码");
    std::vector<std::string> values = {"bb", "a", "cc", "ddd"};
    diagnostics::sort_entries(values);
    EXPECT_EQ(values, (std::vector<std::string>{"ddd", "bb", "cc", "a"}));
}

TEST(DiagnosticsReport, MissingInputsGiveEmptySections) {
    testsupport::TempDir dir;
    fs::path data = dir / "data";
    fs::create_directories(data);
    engine::Engine engine(engine::Folders{data, data / "thumbs", data / "models", data / "models"}, "1.0.0", nullptr);
    testsupport::write_file(data / "nas.json", "{not json");
    testsupport::write_file(data / "backup.json", "[]");
    auto written = diagnostics::report(engine, dir / "deep" / "er" / "report.txt");
    ASSERT_TRUE(written) << written.error();
    const std::string text = testsupport::read_file(*written);
    EXPECT_TRUE(has(text, "\nNAS：\n\n云备份：手动，保留 30 份\n\n喜好与风格：\n")) << text;
    EXPECT_TRUE(text.ends_with("训练 0\n")) << text;
}

TEST(DiagnosticsReport, WriteFailuresCarryTheFileSystemErrorText) {
    Install in;
    testsupport::write_file(in.dir / "blocker", "a file where a folder should be");
    auto blocked = diagnostics::report(*in.engine, in.dir / "blocker" / "report.txt", &in.client);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(has(blocked.error(), (in.dir / "blocker").string())) << blocked.error();

    testsupport::SmallTmpfs small(64 * 1024);
    if (!small.ok()) GTEST_SKIP() << small.why();
    testsupport::write_file(in.logs / "app.log", std::string(256 * 1024, 'x'));
    auto full = diagnostics::report(*in.engine, small.path() / "report.txt", &in.client);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().starts_with("space:")) << full.error();
}

TEST(DiagnosticsReport, LogsDirIsCreatedInTheDataFolder) {
    testsupport::TempDir dir;
    const fs::path data = dir / "a" / "b";
    EXPECT_EQ(diagnostics::logs_dir(data), (data / "logs").string());
    EXPECT_TRUE(fs::is_directory(data / "logs"));
    testsupport::write_file(dir / "file", "x");
    EXPECT_EQ(diagnostics::logs_dir(dir / "file"), (dir / "file" / "logs").string());
}

}  // namespace
