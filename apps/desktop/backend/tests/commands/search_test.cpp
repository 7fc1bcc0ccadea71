/*
 * Checks the search commands on folders that a scan has already analysed: search_status counts
 * photos, search_index prepares them and reports progress, and search_photos answers a query.
 * Indexing builds on the embeddings the scan left behind, so a scan comes first wherever photos
 * are expected to become ready.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"

namespace {

using cmdtest::object;
using cmdtest::strings;
namespace fs = std::filesystem;

class TextSearch : public cmdtest::Workspace {
protected:
    json::Value dirs_arg(std::vector<std::string> dirs) { return object({{"dirs", strings(dirs)}}); }
    // The done and total pairs of the progress events, in the order they were sent, so a test can
    // compare the whole sequence at once.
    std::vector<std::pair<uint64_t, uint64_t>> progress() {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const auto& e : events.named("search-index-progress"))
            out.emplace_back(*testsupport::member(e.payload, "done").get_u64(), *testsupport::member(e.payload, "total").get_u64());
        return out;
    }
};

TEST_F(TextSearch, ScannedPhotosNeedOnlyTheirColoursAndBecomeReadyInChunks) {
    const std::string shoot = (dir / "shoot").string();
    photos(dir / "shoot", 50);
    photos(dir / "shoot" / "later", 1);  // never analysed
    ASSERT_TRUE(call("scan_project", scan_args("p", {shoot + "/"}, true)));
    // The subfolder is emptied and refilled with two photos after the scan, so the folder now
    // holds 50 + 2 = 52 while only 51 were scanned.
    fs::remove_all(dir / "shoot" / "later");
    photos(dir / "shoot" / "later", 2);

    // The folder is named twice, yet the total is 52 and not 104.
    auto before = call("search_status", dirs_arg({shoot, shoot}));
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(json::to_string(*before), R"({"total":52,"ready":0,"available":false})");

    // The scan left 512-value embeddings: no model is needed, and none is loaded.
    fs::remove(models / scorer::kB32Fp16);
    auto indexed = call("search_index", dirs_arg({shoot}));
    ASSERT_TRUE(indexed) << indexed.error();
    EXPECT_EQ(json::to_string(*indexed), "51");
    using P = std::pair<uint64_t, uint64_t>;
    // Progress starts at zero and then moves in chunks of 48, so 51 photos take one full chunk and
    // a rest of 3.
    EXPECT_EQ(progress(), (std::vector<P>{{0, 51}, {48, 51}, {51, 51}}));

    auto after = call("search_status", dirs_arg({shoot}));
    EXPECT_EQ(json::to_string(*after), R"({"total":52,"ready":51,"available":false})");
    events.clear();
    // A second run finds nothing left to prepare: it answers 0 and sends no progress at all, not
    // even a 0 of 0.
    EXPECT_EQ(json::to_string(*call("search_index", dirs_arg({shoot}))), "0");
    EXPECT_TRUE(progress().empty());
}

TEST_F(TextSearch, EmptyFoldersAndTheQueryWithoutTheTextModel) {
    EXPECT_EQ(json::to_string(*call("search_status", dirs_arg({}))), R"({"total":0,"ready":0,"available":false})");
    // A folder that does not exist counts as empty here and is not an error.
    EXPECT_EQ(json::to_string(*call("search_index", dirs_arg({(dir / "none").string()}))), "0");
    EXPECT_TRUE(progress().empty());
    photos(dir / "shoot", 1);
    ASSERT_TRUE(call("scan_project", scan_args("p", {(dir / "shoot").string()}, true)));
    auto r = call("search_photos", object({{"dirs", strings({(dir / "shoot").string()})}, {"query", "a red car"}}));
    ASSERT_FALSE(r);
    // The photo has been scanned, so what stops the query is the text model, and the error must
    // name it.
    EXPECT_NE(r.error().find("text_multilingual"), std::string::npos) << r.error();
    auto no_query = call("search_photos", dirs_arg({}));
    ASSERT_FALSE(no_query);
    EXPECT_EQ(no_query.error(),
              "invalid args `query` for command `search_photos`: command search_photos missing required key query");
}

}  // namespace
