// A whole cull as the page does it, through zephlin's loopback WebSocket: scan a folder
// of generated photos, decide, rotate one, prepare a search, save the projects, label
// two, and quit at once with the labels saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "analyze/scorer.h"
#include "json/json.h"
#include "listedmodels.h"
#include "program.h"
#include "testsupport.h"
#include "tokenizers.h"

namespace {

namespace fs = std::filesystem;

// Drives one running program from an empty folder to a clean exit. SetUp lays down generated
// models, their catalogue and four photos before start(), because environment() hands the program
// the catalogue's path. The test then sends its commands over a single socket through call(),
// which leaves the events it meets in the fixture's `events`. The steps build on each other: the
// decision needs the scanned project, the second search status needs the index, and the last
// checks read the labels recorded just before the quit.
class Workspace : public pagetest::Program {
protected:
    void SetUp() override {
        const fs::path models = dir / "data" / "com.zephlin.app" / "models";
        fs::create_directories(models);
        fs::copy_file(testsupport::model(R"({"kind":"take","inputs":[{"name":"pixel_values","shape":["N",3,224,224]}],)"
                                         R"("outputs":[{"name":"image_embeds","shape":["N",512]}]})"),
                      models / scorer::kB32Fp16);
        std::string head = "{\"weight\":[";
        // One weight for each of the 512 values in image_embeds, cycling through 13 steps from
        // -0.02 to 0.02: i = 0 gives -6/300, i = 12 gives 6/300, and i = 13 starts again.
        for (int i = 0; i < 512; ++i) head += (i ? "," : "") + std::to_string((i % 13 - 6) / 300.0);
        testsupport::write_file(models / scorer::kB32Head, head + "],\"bias\":5.0}");
        // The multilingual text encoder's stand-in: token rows pooled and projected onto one axis.
        fs::copy_file(testsupport::model(R"({"kind":"pass","width":768,"inputs":[)"
                                         R"({"name":"input_ids","dtype":"int64","shape":[1,"n"]},)"
                                         R"({"name":"attention_mask","dtype":"int64","shape":[1,"n"]}],)"
                                         R"("outputs":[{"name":"last_hidden_state","shape":[1,"n",768]}]})"),
                      models / "text_multilingual_qint8.onnx");
        testsupport::write_file(models / "text_multilingual_tokenizer.json", testsupport::bpe_definition({}));
        std::vector<float> projection(512 * 768, 0.0f);
        // Only the first 768 of the 393,216 floats are set, each to 1/768, so the first output is
        // the mean of the 768 pooled values and the other 511 stay 0.
        for (size_t k = 0; k < 768; ++k) projection[k] = 1.0f / 768;
        // Written as raw floats in memory order, with no header: 1,572,864 bytes.
        testsupport::write_file(models / "text_multilingual_dense.bin",
                                std::string_view(reinterpret_cast<const char*>(projection.data()),
                                                 projection.size() * sizeof(float)));
        // The program reads the generated files' digests from a catalogue of the user's own.
        catalogue = testsupport::listed_catalogue(models);
        fs::create_directories(dir / "shoot");
        for (int i = 0; i < 4; ++i) {
            const fs::path p = dir / "shoot" / ("IMG_" + std::to_string(100 + i) + ".jpg");
            // Seeds 1 to 4 give each photo its own noise. The uneven 200x150 size lets the
            // rotation check tell width from height.
            testsupport::photo(p, {"jpeg", "--size", "200x150", "--pattern", "noise", "--seed", std::to_string(i + 1),
                                   "--quality", "95"});
            shoot.push_back(p.string());
        }
        start();
    }

    // Sends a call and reads the socket until its answer, keeping the events met on the way.
    json::Value call(pagetest::Client& c, const std::string& cmd, json::Value args) {
        auto answer = ws_call(c, cmd, std::move(args));
        if (!answer) {
            // A failure is recorded without stopping the test, since ASSERT macros cannot be used
            // in a function that returns a value. The null returned instead is why callers assert
            // on find() or get_array() before they dereference.
            ADD_FAILURE() << cmd << ": " << answer.error();
            return json::Value();
        }
        return *answer;
    }

    std::vector<std::pair<std::string, std::string>> environment() const override {
        return {{"ZL_MODEL_CATALOGUE", catalogue.string()}};
    }

    // Photo paths in creation order, so shoot[i] is IMG_10i.jpg.
    std::vector<std::string> shoot;
    fs::path catalogue;
};

json::Value object(std::initializer_list<json::Member> m) { return json::Value(json::Object(m)); }

TEST_F(Workspace, AWholeCullThroughTheWebSocket) {
    pagetest::Client c(port);
    ASSERT_TRUE(c.open_ws("?token=" + token)) << c.why;
    json::Array dirs{json::Value((dir / "shoot").string())};

    auto scanned = call(c, "scan_project",
                        object({{"key", "wedding"}, {"dirs", json::Value(dirs)}, {"learn", false}, {"quiet", false},
                                {"live", object({{"keep_ratio", 0.5}})}}));
    ASSERT_NE(scanned.get_array(), nullptr);
    ASSERT_EQ(scanned.get_array()->size(), 4u);
    EXPECT_FALSE(events["scan-info"].empty());
    EXPECT_EQ(events["scan-photo"].size(), 4u) << "each photo delivered once analysed";

    auto decided = call(c, "decide_photos", object({{"key", "wedding"}, {"keepRatio", 0.5}, {"overrides", object({})}}));
    ASSERT_NE(decided.find("states"), nullptr);
    EXPECT_EQ(testsupport::member(decided, "states").get_string()->size(), 4u);
    EXPECT_EQ(testsupport::member(decided, "rev").get_u64(), 1u);

    auto rotated = call(c, "set_rotation", object({{"path", shoot[2]}, {"deg", 90}}));
    ASSERT_NE(rotated.find("rotation"), nullptr);
    EXPECT_EQ(testsupport::member(rotated, "rotation").get_u64(), 90u);
    // A quarter turn swaps the sides: 200x150 becomes 150x200.
    EXPECT_EQ(testsupport::member(rotated, "width").get_u64(), 150u);

    auto status = call(c, "search_status", object({{"dirs", json::Value(dirs)}}));
    // Compared as text, so the order of the members counts too. Nothing is ready until
    // search_index has run.
    EXPECT_EQ(json::to_string(status), R"({"total":4,"ready":0,"available":true})");
    EXPECT_EQ(json::to_string(call(c, "search_index", object({{"dirs", json::Value(dirs)}}))), "4");
    EXPECT_EQ(json::to_string(call(c, "search_status", object({{"dirs", json::Value(dirs)}}))),
              R"({"total":4,"ready":4,"available":true})");
    auto hits = call(c, "search_photos", object({{"dirs", json::Value(dirs)}, {"query", "a sharp photo"}}));
    ASSERT_NE(hits.get_array(), nullptr);
    // The models are generated, so no particular hit or score is expected; what is held fixed is
    // the members of a hit and their order.
    for (const auto& hit : *hits.get_array()) {
        std::vector<std::string> keys;
        for (const auto& m : *hit.get_object()) keys.push_back(m.key);
        EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "thumb", "width", "height", "score"}));
    }

    const std::string projects = R"({"projects":[{"id":"wedding","dirs":[]}],"active":"wedding"})";
    EXPECT_TRUE(call(c, "projects_save", object({{"json", projects}})).is_null());
    // The projects travel as one JSON string, not as an object, and must come back character for
    // character.
    EXPECT_EQ(call(c, "projects_load", object({})), json::Value(projects));

    // The first photo is labelled true and the second false; the count in the answer goes 1, then
    // 2.
    for (int i : {0, 1}) {
        auto info = call(c, "record_label", object({{"path", shoot[i]}, {"label", i == 0}}));
        ASSERT_NE(info.find("labels"), nullptr);
        EXPECT_EQ(testsupport::member(info, "labels").get_u64(), static_cast<uint64_t>(i + 1));
    }

    // Quitting right after the labels (well within their relearning delay) loses none.
    kill(pid, SIGTERM);
    bool told = false;
    // Other messages may arrive before the notice and are passed over; an empty text ends the
    // wait.
    for (std::string text = c.next(); !text.empty() && !told; text = c.next()) {
        told = text == R"({"event":"flush-before-quit","payload":null})";
    }
    ASSERT_TRUE(told);
    const fs::path styles_file = dir / "data" / "com.zephlin.app" / "styles.json";
    // Checked before quit_ready is sent, so the save cannot be the work of the final shutdown. The
    // second label is the one looked for, being the latest.
    EXPECT_NE(testsupport::read_file(styles_file).find(shoot[1]), std::string::npos)
        << "saved before the page is told";
    c.send(R"({"id":99,"cmd":"quit_ready","args":{}})");
    int exit_status = 0;
    waitpid(pid, &exit_status, 0);
    // The child has been reaped and its number may be reused, so nothing may signal or wait for it
    // again.
    pid = -1;
    // Death by the SIGTERM itself would fail here. The raw wait status is printed: 256 for exit
    // code 1, 15 for SIGTERM.
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
    const std::string styles = testsupport::read_file(styles_file);
    EXPECT_NE(styles.find(shoot[0]), std::string::npos) << styles;
    EXPECT_NE(styles.find(shoot[1]), std::string::npos) << styles;
}

}  // namespace
