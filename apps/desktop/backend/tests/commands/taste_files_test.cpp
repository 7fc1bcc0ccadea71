/*
 * Takes labelled photos out to a taste file and back in through the commands, then feeds the
 * import files it must refuse. The fixture's labels fix the counts the tests expect, and a
 * repeated export doubles as a check that the stored examples did not change. Errors are compared
 * with the path in front, as the page receives them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/fsys.h"
#include "fifo.h"
#include "fixture.h"
#include "taste/merge.h"

namespace {

using cmdtest::object;
namespace fs = std::filesystem;

// Leaves one style with four labels: three on scanned photos and one on a photo that was never
// analysed. An export therefore counts 3 examples and 1 skipped.
class TasteFiles : public cmdtest::Workspace {
protected:
    // The scan has to come before the labels, as an example is exported only for a photo that was
    // analysed.
    void SetUp() override {
        Workspace::SetUp();
        shoot = photos(dir / "shoot", 3);
        ASSERT_TRUE(call("scan_project", scan_args("p", {(dir / "shoot").string()}, true)));
        for (size_t i = 0; i < shoot.size(); ++i) {
            // Gives true, false, true, so both kinds of label are present.
            ASSERT_TRUE(call("record_label", object({{"path", shoot[i]}, {"label", i != 1}})));
        }
        // The label is accepted although the file does not exist; it shows up later as the skipped
        // one.
        ASSERT_TRUE(call("record_label", object({{"path", (dir / "never-analysed.jpg").string()}, {"label", true}})));
    }
    std::vector<std::string> shoot;
};

TEST_F(TasteFiles, AnExportedTasteImportsBackWithItsSettingsAndAddsNothingTwice) {
    const fs::path file = dir / "my taste.json";
    auto exported =
        call("taste_export", object({{"path", file.string()}, {"settings", object({{"lang", "zh"}, {"n", 2}})}}));
    ASSERT_TRUE(exported) << exported.error();
    // The three scanned photos are the examples; the label without an analysis is counted under
    // skipped, and the export still succeeds.
    EXPECT_EQ(json::to_string(*exported), R"({"styles":1,"examples":3,"refs":0,"skipped":1})");
    EXPECT_NE(testsupport::read_file(file).find("\"zephlin-taste/1\""), std::string::npos);
    // No temporary file may stay beside the finished one.
    EXPECT_FALSE(fs::exists(dir / "my taste.json.tmp"));

    auto imported = call("taste_import", object({{"path", file.string()}}));
    ASSERT_TRUE(imported) << imported.error();
    // The answer is a pair: the counts of what was added, then the settings as they were exported.
    // The counts are all 0 because the style and its examples are already there.
    EXPECT_EQ(json::to_string(*imported), R"([{"styles":0,"examples":0,"refs":0,"skipped":0},{"lang":"zh","n":2}])");

    // Writes over the first file. Null settings must come back as null, not as an empty object or
    // the earlier settings.
    ASSERT_TRUE(call("taste_export", object({{"path", file.string()}, {"settings", nullptr}})));
    auto null_settings = call("taste_import", object({{"path", file.string()}}));
    ASSERT_TRUE(null_settings);
    EXPECT_TRUE((*null_settings->get_array())[1].is_null());
}

TEST_F(TasteFiles, FailuresNameTheFileAndTheReason) {
    const std::string missing_dir = (dir / "no-such-folder" / "taste.json").string();
    // The export does not create the missing folder; the system's reason follows the path.
    auto nowhere = call("taste_export", object({{"path", missing_dir}, {"settings", object({})}}));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), missing_dir + ": No such file or directory (os error 2)");
    // The path is just as bad here, yet the answer names the argument: arguments are checked
    // before the file is touched.
    auto no_settings = call("taste_export", object({{"path", missing_dir}}));
    ASSERT_FALSE(no_settings);
    EXPECT_EQ(no_settings.error(),
              "invalid args `settings` for command `taste_export`: command taste_export missing required key settings");

    const std::string absent = (dir / "absent.json").string();
    EXPECT_EQ(call("taste_import", object({{"path", absent}})).error(),
              absent + ": No such file or directory (os error 2)");
    const fs::path other = dir / "other.json";
    // The file is valid JSON with the usual fields, so the format name alone decides the refusal,
    // and the error quotes it.
    testsupport::write_file(other, R"({"format":"someone-else/2","exported_at":1,"app_version":"1","settings":null,"styles":[]})");
    EXPECT_EQ(call("taste_import", object({{"path", other.string()}})).error(),
              other.string() + ": not a Zephlin taste file (someone-else/2)");
    const fs::path broken = dir / "broken.json";
    // The text breaks off after the colon on its second line, and the error has to carry that
    // position.
    testsupport::write_file(broken, "{\n  \"format\": ");
    auto r = call("taste_import", object({{"path", broken.string()}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(broken.string() + ": ")) << r.error();
    EXPECT_NE(r.error().find("line 2"), std::string::npos) << r.error();
}

// What is not a small regular file is refused from its type or size before it is read:
// a FIFO would wait for a writer for good (no answer would come), /dev/zero would grow until
// memory runs out (the process reads next to nothing).
TEST_F(TasteFiles, AFifoADeviceAndAnOversizeFileAreRefusedAtOnce) {
    testsupport::Fifo fifo(dir / "pipe.json");
    ASSERT_TRUE(fifo.made);
    const fs::path huge = dir / "huge.json";
    testsupport::write_file(huge, "");
    // One byte past the limit.
    fs::resize_file(huge, prefs::kMaxTasteFileBytes + 1);  // sparse: nothing is written
    // The expected reasons come from the same functions the back end uses, so the cases check
    // which refusal is given, not its wording.
    const std::string not_regular = fsys::not_regular_error().text();
    const std::pair<std::string, std::string> cases[] = {
        {fifo.path().string(), fifo.path().string() + ": " + not_regular},
        {"/dev/zero", "/dev/zero: " + not_regular},
        {huge.string(), huge.string() + ": " + fsys::IoError::os(EFBIG).text()},
    };
    for (const auto& [path, error] : cases) {
        // The difference of the process's read counter covers this call; it must stay below 1 MiB
        // (1 << 20 bytes).
        const uint64_t read_before = testsupport::bytes_read();
        auto r = call("taste_import", object({{"path", path}}));
        EXPECT_LT(testsupport::bytes_read() - read_before, uint64_t{1} << 20) << path;
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), error);
    }
    // The back end goes on answering, with the styles as they were.
    auto after = call("taste_export", object({{"path", (dir / "after.json").string()}, {"settings", nullptr}}));
    // Same counts as an export straight after SetUp: the refused files added nothing.
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(json::to_string(*after), R"({"styles":1,"examples":3,"refs":0,"skipped":1})");
}

}  // namespace
