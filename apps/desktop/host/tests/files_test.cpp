// The file commands as the page uses them, through zephlin's loopback host: probe the
// folder, mark two photos, undo, export the picks, trash the rejects and put them back.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.h"
#include "program.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

class Files : public pagetest::Program {
protected:
    void SetUp() override {
        fs::create_directories(dir / "shoot");
        for (const char* name : {"IMG_1.jpg", "IMG_2.jpg"}) {
            // Large enough for the listing, which passes over files too small to be photos.
            testsupport::photo(dir / "shoot" / name, {"jpeg", "--size", "320x240", "--pattern", "noise"});
        }
        start();
    }
    // One call over HTTP: the "ok" value; a failure fails the test.
    json::Value call(pagetest::Client& c, const std::string& name, const std::string& args) {
        auto reply = c.invoke(name, args, token);
        EXPECT_EQ(reply.status, 200u) << name << ": " << reply.body;
        auto v = json::parse(reply.body, json::Order::insertion);
        if (!v || !v->find("ok")) {
            ADD_FAILURE() << name << ": " << reply.body;
            return json::Value();
        }
        return *v->find("ok");
    }
    std::string q(const fs::path& p) { return json::to_string(json::Value(p.string())); }
};

TEST_F(Files, MarkUndoExportTrashAndRestoreAsThePageDoes) {
    pagetest::Client c(port);
    const fs::path one = dir / "shoot" / "IMG_1.jpg", two = dir / "shoot" / "IMG_2.jpg";
    const std::string one_bytes = read_file(one), two_bytes = read_file(two);
    // The page acts on the photos of the folders it has looked at first.
    call(c, "probe_folder", R"({"dirs":[)" + q(dir / "shoot") + "]}");

    auto marks = call(c, "write_marks",
                      R"({"items":[{"path":)" + q(one) + R"(,"state":"keep","score":0.9},{"path":)" + q(two) +
                          R"(,"state":"reject"}],"stars":true,"labels":true})");
    EXPECT_EQ(*marks.find("embedded"), json::Value(2));
    auto r = testsupport::run({"exiftool", "-s3", "-XMP-xmp:Rating", "-XMP-xmp:Label", one.string(), two.string()});
    EXPECT_NE(r.out.find("5\nGreen\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-1\nRed\n"), std::string::npos) << r.out;

    auto undone = call(c, "undo_marks", R"({"before":)" + json::to_string(*marks.find("undo")) + "}");
    EXPECT_EQ(testsupport::member(undone, "restored").get_array()->size(), 2u);
    EXPECT_TRUE(read_file(one) == one_bytes);
    EXPECT_TRUE(read_file(two) == two_bytes);

    auto exported = call(c, "export_photos", R"({"paths":[)" + q(one) + R"(],"dest":)" + q(dir / "picks") + "}");
    EXPECT_EQ(json::to_string(exported), R"({"copied":1,"skipped":0,"dest":)" + q(dir / "picks") +
                                             R"(,"remote":false,"failed":[],"cancelled":false})");
    EXPECT_TRUE(read_file(dir / "picks" / "IMG_1.jpg") == one_bytes);
    EXPECT_EQ(json::to_string(call(c, "export_cancel", "{}")), "null");

    auto trashed = call(c, "trash_photos", R"({"paths":[)" + q(two) + "]}");
    EXPECT_EQ(*trashed.find("moved"), json::Value(1));
    const fs::path in_trash = dir / "data" / "Trash" / "files" / "IMG_2.jpg";
    EXPECT_FALSE(fs::exists(two));
    EXPECT_TRUE(fs::exists(in_trash));
    EXPECT_TRUE(fs::exists(dir / "data" / "Trash" / "info" / "IMG_2.jpg.trashinfo"));

    auto back = call(c, "untrash_photos", R"({"items":)" + json::to_string(*trashed.find("undo")) + "}");
    EXPECT_EQ(json::to_string(back), R"({"restored":[)" + q(two) + R"(],"failed":[]})");
    EXPECT_TRUE(read_file(two) == two_bytes);
    EXPECT_FALSE(fs::exists(in_trash));

    auto thumbs = call(c, "preview_thumbs", R"({"paths":[)" + q(one) + "]}");
    ASSERT_NE(thumbs.get_array(), nullptr);
    EXPECT_TRUE(fs::exists(*(*thumbs.get_array())[0].get_string()));
    EXPECT_EQ(stop(), 0);
}

}  // namespace
