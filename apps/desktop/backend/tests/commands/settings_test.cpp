// The settings' writers on a full disk: each tells it with the folder that had no room, the
// bytes it needed and the free bytes ("space:<folder>: needed:free"), which the page words as
// every full disk, in place of the system's bare reason.
#include <sys/mount.h>

#include <fstream>

#include "commands/workspace.h"
#include "engine/engine.h"
#include "settings_fixture.h"

namespace {

using settingstest::object;
namespace fs = std::filesystem;

class FullDisk : public settingstest::Commands {
protected:
    void SetUp() override {
        settingstest::Commands::SetUp();
        lib::add_taste_commands(table);
        if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
        mounted = true;
        fs::create_directories(chosen());
        std::ofstream filler(data / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    void TearDown() override {
        engine::set_proxy(std::nullopt);
        if (mounted) ::umount2(data.c_str(), MNT_DETACH);
    }
    // A folder the page chose on the full disk.
    fs::path chosen() const { return data / "chosen"; }
    bool mounted = false;
};

TEST_F(FullDisk, EveryWriterNamesTheFolderThatHadNoRoom) {
    struct Case {
        const char* command;
        json::Value args;
        fs::path folder;
        fs::path file;  // not left behind
    };
    const Case cases[] = {
        {"proxy_set", object({{"manual", "127.0.0.1:7890"}}), data, data / "proxy.txt"},
        {"samples_folder", object({}), data / "samples", data / "samples" / "sample-01.jpg"},
        {"taste_export", object({{"path", (chosen() / "taste.json").string()}, {"settings", object({})}}), chosen(),
         chosen() / "taste.json"},
        {"diagnostics_export", object({{"out", (chosen() / "report.txt").string()}}), chosen(),
         chosen() / "report.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r) << text(r);
        const std::string head = "space:" + c.folder.string() + ": ";
        ASSERT_TRUE(r.error().starts_with(head)) << r.error();
        EXPECT_GT(std::strtoull(r.error().c_str() + head.size(), nullptr, 10), 0u) << r.error();
        EXPECT_FALSE(fs::exists(c.file));
    }
}

}  // namespace
