#include <gtest/gtest.h>
#include <sys/mount.h>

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
