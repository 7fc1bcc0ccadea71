#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <fstream>

#include <filesystem>

#include "fixture.h"

namespace {

using cmdtest::object;
namespace fs = std::filesystem;

class ProjectsFile : public cmdtest::Workspace {
protected:
    Result<json::Value> save(std::string text) { return call("projects_save", object({{"json", std::move(text)}})); }
    fs::path file() { return data / "projects.json"; }
    std::vector<fs::path> set_aside() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(data))
            if (e.path().filename().string().starts_with("projects.json.corrupt-")) out.push_back(e.path());
        return out;
    }
};

TEST_F(ProjectsFile, TheTextIsKeptVerbatimAndSetAsideOnRequest) {
    EXPECT_TRUE(call("projects_load")->is_null());
    ASSERT_TRUE(save(R"({"projects":[{"id":"p1","name":"婚礼"}],"active":"p1"})"));
    EXPECT_EQ(*call("projects_load"), json::Value(R"({"projects":[{"id":"p1","name":"婚礼"}],"active":"p1"})"));
    ASSERT_TRUE(save("not json at all"));
    EXPECT_EQ(*call("projects_load"), json::Value("not json at all"));
    EXPECT_FALSE(fs::exists(data / "projects.json.tmp"));
    ASSERT_TRUE(save(""));
    EXPECT_EQ(*call("projects_load"), json::Value(""));

    auto moved = call("projects_quarantine");
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(set_aside().size(), 1u);
    EXPECT_EQ(*moved, json::Value(set_aside()[0].string()));
    EXPECT_TRUE(call("projects_load")->is_null());
    auto again = call("projects_quarantine");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), file().string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(set_aside().size(), 1u);
}

TEST_F(ProjectsFile, ASaveRecreatesADeletedDataFolderAndRefusesAWrongArgument) {
    fs::remove_all(data);
    ASSERT_TRUE(save("[]"));
    EXPECT_EQ(testsupport::read_file(file()), "[]");
    auto bad = call("projects_save", object({{"json", object({})}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `json` for command `projects_save`: invalid type: map, expected a string");
    EXPECT_EQ(testsupport::read_file(file()), "[]");
}

// The full disk is told as every writer tells it: the data folder, and the whole blocks the
// document takes there, so that freeing that much is enough for the next save.
TEST_F(ProjectsFile, ASaveOnAFullDiskNamesTheDataFolderWithTheBlocksItNeedsAndLeavesNoTemporary) {
    ASSERT_TRUE(save("[]"));
    if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    ASSERT_TRUE(save("[1]"));
    // All but a few pages taken, so the save gets part of its text written before it fails.
    {
        std::ofstream filler(data / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    fs::resize_file(data / "filler", fs::file_size(data / "filler") - 3 * 4096);
    const std::string big(100'000, 'p');
    auto saved = save(big);
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(data.c_str(), &vfs), 0);
    const uint64_t free_now = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t blocks = (big.size() + vfs.f_frsize - 1) / vfs.f_frsize * vfs.f_frsize;
    const bool temp_left = fs::exists(data / "projects.json.tmp");
    const std::string kept = testsupport::read_file(file());
    umount2(data.c_str(), MNT_DETACH);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "space:" + data.string() + ": " + std::to_string(blocks) + ":" + std::to_string(free_now));
    EXPECT_GE(free_now, 3u * 4096);
    EXPECT_FALSE(temp_left);
    EXPECT_EQ(kept, "[1]");
}

// An unreadable list is never replaced by the empty one the page would start with.
TEST_F(ProjectsFile, AFileThatCannotBeReadIsSetAsideBeforeThePageStartsOver) {
    const std::string bytes = "{\"projects\":[\"\xff\xfe\"]}";
    testsupport::write_file(file(), bytes);
    auto loaded = call("projects_load");
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(set_aside().size(), 1u);
    // The answer says so, for the page's notice.
    EXPECT_EQ(*loaded, object({{"set_aside", set_aside()[0].string()}}));
    EXPECT_EQ(testsupport::read_file(set_aside()[0]), bytes);
    ASSERT_TRUE(save("[]"));
    EXPECT_EQ(testsupport::read_file(set_aside()[0]), bytes);
}

TEST_F(ProjectsFile, WhenSettingAsideFailsTheFileIsLeftAloneAndSavesAreRefused) {
    testsupport::write_file(file(), "\xff not text");
    // The data folder becomes read-only, for root too.
    if (mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot bind-mount here";
    if (mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        umount(data.c_str());
        GTEST_SKIP() << "cannot remount read-only here";
    }
    auto loaded = call("projects_load");
    auto saved = save("[]");
    umount(data.c_str());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), file().string() + ": stream did not contain valid UTF-8");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), file().string() + ": cannot be read or set aside, so it is not replaced");
    EXPECT_EQ(testsupport::read_file(file()), "\xff not text");
    EXPECT_FALSE(save("[]")) << "refused until the program starts again";
}

}  // namespace
