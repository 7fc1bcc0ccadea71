/*
 * Checks how the list of taste styles is read from and written to a data folder. Most tests build
 * a temporary folder with its own log, put files there or none, call the loader or the saver, then
 * compare the result in memory, the bytes on disk and the log text. The loader prefers
 * styles.json, falls back to the older preferences.json and ends with one empty default style.
 * Files it can't read are renamed with the current second in the name, so a test notes the time
 * before loading and searches from there. The last test looks up embeddings in a cache and needs
 * no folder.
 */
#include "taste/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/seams.h"
#include "cache/cache.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Compared byte for byte with the written file, so member order and number style count: b is a
// float and appears as 0.0, while the counters appear as 0.
const char* kEmptyPrefs =
    R"({"labels":{},"refs":[],"refs_from":"","imported":[],"w":[],"b":0.0,"n":0,"dim":0,"other_dim":0})";

std::string one_default_style(const std::string& prefs_text) {
    return R"({"list":[{"id":"default","name":"","prefs":)" + prefs_text + R"(}],"default_id":"default"})";
}

// The files of a folder other than the log.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != "app.log") out.push_back(e.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted before a comparison.
    std::sort(out.begin(), out.end());
    return out;
}

// The order of members matters: dir comes first because the log redirection and both paths are
// built from it, and it is destroyed last. The log lands in the same folder as the styles, which
// is why names_in skips app.log.
struct Store {
    testsupport::TempDir dir;
    applog::ScopedLogDir logs{dir.path()};
    fs::path styles_file = dir / "styles.json";
    fs::path old_file = dir / "preferences.json";
    std::string log() { return testsupport::read_file(dir / "app.log"); }
};

}  // namespace

TEST(StylesStore, FirstStartWritesOneEmptyDefaultStyle) {
    Store s;
    prefs::Styles styles = prefs::load_styles(s.dir.path());
    ASSERT_EQ(styles.list.size(), 1u);
    EXPECT_EQ(styles.list[0].id, "default");
    EXPECT_EQ(styles.list[0].name, "");
    EXPECT_EQ(styles.list[0].prefs, prefs::Prefs{});
    EXPECT_EQ(styles.default_id, "default");
    EXPECT_EQ(styles.path, s.styles_file.string());
    EXPECT_EQ(testsupport::read_file(s.styles_file), one_default_style(kEmptyPrefs));
    // Nothing else is left behind, and the next start reads what the first one wrote.
    EXPECT_EQ(names_in(s.dir.path()), std::vector<std::string>{"styles.json"});
    prefs::Styles again = prefs::load_styles(s.dir.path());
    EXPECT_EQ(again.list, styles.list);
}

TEST(StylesStore, SavedStylesComeBackWhole) {
    Store s;
    prefs::Styles styles = prefs::fresh_styles(s.dir.path());
    styles.list.push_back({"s1700000000000", "Hochzeit", {}});
    // A reference into the list: a further push_back on styles.list could move the styles and
    // leave it dangling. The floats below are exact in binary, so equality after the trip through
    // text doesn't hang on rounding.
    auto& p = styles.list[1].prefs;
    p.labels = {{"/shoot/a.jpg", true}, {"/shoot/b.jpg", false}};
    p.refs = {{"ref_1", {0.25f, -0.5f}}};
    p.refs_from = "/refs";
    p.imported = {{{1.0f, 0.0f}, false}};
    p.w = {0.125f, -2.0f};
    p.b = 0.5f;
    p.n = 9;
    p.dim = 2;
    p.other_dim = 1;
    styles.default_id = "s1700000000000";
    prefs::save_styles(styles);
    prefs::Styles back = prefs::load_styles(s.dir.path());
    EXPECT_EQ(back.list, styles.list);
    EXPECT_EQ(back.default_id, "s1700000000000");
    EXPECT_FALSE(fs::exists(s.dir / "styles.tmp"));
}

TEST(StylesStore, TakesOverTheOlderFileOrSetsUnreadableFilesAside) {
    const std::string old_prefs = R"({"labels":{"/a.jpg":true},"w":[0.5],"b":-1,"n":7})";
    prefs::Prefs old_read;
    old_read.labels = {{"/a.jpg", true}};
    old_read.w = {0.5f};
    old_read.b = -1.0f;
    old_read.n = 7;
    // One start of the program: which files exist, which prefs the default style must end up with,
    // and which files must be moved away. The entry errors[i] belongs to aside[i], so both lists
    // need the same length.
    struct Case {
        const char* name;
        std::optional<std::string> styles;  // none: no file
        std::optional<std::string> old;
        prefs::Prefs want;
        std::vector<const char*> aside;  // files set aside, with the reader's error
        std::vector<const char*> errors;
    };
    // A styles file that parses but has an empty list counts as having no styles: the older file
    // is taken over and nothing is set aside, and default id "x" gives way to "default". The older
    // file may lack refs, imported and the dims, but not n, as the last case shows.
    const std::vector<Case> cases = {
        {"empty list", R"({"list":[],"default_id":"x"})", old_prefs, old_read, {}, {}},
        {"no styles file", std::nullopt, old_prefs, old_read, {}, {}},
        {"no default id", R"({"list":[{"id":"a","name":"","prefs":)" + std::string(kEmptyPrefs) + "}]}", old_prefs,
         old_read, {"styles.json"}, {"missing field `default_id`"}},
        {"member twice", R"({"list":[],"list":[],"default_id":"d"})", std::nullopt, {}, {"styles.json"},
         {"duplicate field `list`"}},
        {"both unparsable", "{", R"({"labels":{},"w":[],"b":0})", {}, {"styles.json", "preferences.json"},
         {"EOF", "missing field `n`"}},
    };
    for (const auto& c : cases) {
        Store s;
        if (c.styles) testsupport::write_file(s.styles_file, *c.styles);
        if (c.old) testsupport::write_file(s.old_file, *c.old);
        // The set-aside name holds the second of the move, and loading may cross into the next
        // second. Taking the time first gives the search below a lower bound.
        const auto before = seams::unix_seconds();
        prefs::Styles styles = prefs::load_styles(s.dir.path());
        ASSERT_EQ(styles.list.size(), 1u) << c.name;
        EXPECT_EQ(styles.list[0].id, "default") << c.name;
        EXPECT_EQ(styles.list[0].prefs, c.want) << c.name;
        EXPECT_EQ(styles.default_id, "default") << c.name;
        EXPECT_EQ(testsupport::read_file(s.styles_file), one_default_style(prefs::prefs_text(c.want))) << c.name;
        // A readable older file stays as it was.
        if (c.old && c.aside.size() < 2) {
            // Two files set aside means the older one was among them and is gone from its place,
            // so this comparison is limited to cases with fewer.
            EXPECT_EQ(testsupport::read_file(s.old_file), *c.old) << c.name;
        }
        const std::string log = s.log();
        for (size_t i = 0; i < c.aside.size(); ++i) {
            const fs::path file = s.dir / c.aside[i];
            bool found = false;
            // Tries the seconds from before the load until now, for example .corrupt-100 and then
            // .corrupt-101, and stops at the first name that exists.
            for (auto t = before; t <= seams::unix_seconds() && !found; ++t) {
                const fs::path aside = file.string() + ".corrupt-" + std::to_string(t);
                if (!fs::exists(aside)) continue;
                found = true;
                const std::string line = file.string() + ": ";
                EXPECT_NE(log.find(line), std::string::npos) << c.name << "\n" << log;
                EXPECT_NE(log.find("; set aside as " + aside.string()), std::string::npos) << c.name << "\n" << log;
                EXPECT_NE(log.find(c.errors[i]), std::string::npos) << c.name << "\n" << log;
                // The move must keep the user's bytes, so that a broken file can still be repaired
                // by hand.
                if (c.styles && std::string(c.aside[i]) == "styles.json") {
                    EXPECT_EQ(testsupport::read_file(aside), *c.styles) << c.name;
                }
            }
            EXPECT_TRUE(found) << c.name << ": " << c.aside[i];
        }
        if (c.aside.empty()) {
            EXPECT_EQ(log.find("set aside"), std::string::npos) << c.name;
        }
    }
}

TEST(StylesStore, AFileTooLargeToReadIsSetAsideUnread) {
    Store s;
    // Sparse: the bytes past its first are a hole.
    testsupport::sparse_file(s.styles_file, prefs::kMaxStylesFileBytes + 1, {{0, "{"}});
    const auto before = seams::unix_seconds();
    // The difference of this counter around the load must stay under 1 MiB (1 << 20), which shows
    // that the size was judged without reading the content.
    const uint64_t read_before = testsupport::bytes_read();
    prefs::Styles styles = prefs::load_styles(s.dir.path());
    EXPECT_LT(testsupport::bytes_read() - read_before, uint64_t{1} << 20);
    ASSERT_EQ(styles.list.size(), 1u);
    EXPECT_EQ(testsupport::read_file(s.styles_file), one_default_style(kEmptyPrefs));
    bool found = false;
    for (auto t = before; t <= seams::unix_seconds() && !found; ++t) {
        const fs::path aside = s.styles_file.string() + ".corrupt-" + std::to_string(t);
        if (!fs::exists(aside)) continue;
        found = true;
        // The size is still one byte over the limit, so the file was moved whole and not cut.
        EXPECT_EQ(fs::file_size(aside), prefs::kMaxStylesFileBytes + 1);
        EXPECT_NE(s.log().find(s.styles_file.string() + ": " + fsys::IoError::os(EFBIG).text() + "; set aside as " +
                               aside.string()),
                  std::string::npos)
            << s.log();
    }
    EXPECT_TRUE(found);
}

// With ids s1 and s2 and a default of "gone", the first style steps in as default. The file must
// keep its text, "gone" included, so loading alone doesn't rewrite a file that parses.
TEST(StylesStore, AnUnknownDefaultIdFallsToTheFirstStyleInMemoryOnly) {
    Store s;
    const std::string text = R"({"list":[{"id":"s1","name":"One","prefs":)" + std::string(kEmptyPrefs) +
                             R"(},{"id":"s2","name":"Two","prefs":)" + kEmptyPrefs + R"(}],"default_id":"gone"})";
    testsupport::write_file(s.styles_file, text);
    prefs::Styles styles = prefs::load_styles(s.dir.path());
    ASSERT_EQ(styles.list.size(), 2u);
    EXPECT_EQ(styles.default_id, "s1");
    EXPECT_EQ(styles.pick(std::nullopt).id, "s1");
    EXPECT_EQ(testsupport::read_file(s.styles_file), text);
}

TEST(StylesStore, ACorruptFileThatCannotBeMovedAsideIsNotOverwritten) {
    Store s;
    testsupport::write_file(s.styles_file, "{broken");
    // Folders in the way of every set-aside name this test can reach make the move fail.
    const auto now = seams::unix_seconds();
    // Blocks six names, now to now + 5, so the load has to happen within that span. The inner
    // folder keeps a blocker from being empty, so neither a rename nor a plain rmdir can clear the
    // name.
    for (auto t = now; t <= now + 5; ++t) {
        fs::path blocker = s.styles_file.string() + ".corrupt-" + std::to_string(t);
        fs::create_directories(blocker / "keep");
    }
    prefs::Styles styles = prefs::load_styles(s.dir.path());
    ASSERT_EQ(styles.list.size(), 1u);
    EXPECT_EQ(styles.list[0].id, "default");
    // The default style exists in memory here, yet it must not be saved over the broken file,
    // which is the sole copy of the user's data.
    EXPECT_EQ(testsupport::read_file(s.styles_file), "{broken");
    EXPECT_NE(s.log().find("; not set aside as "), std::string::npos) << s.log();
}

TEST(StylesStore, AFailedSaveKeepsTheOldFileAndReportsNothing) {
    Store s;
    prefs::Styles styles = prefs::fresh_styles(s.dir.path());
    // The first save gives the failing one something to preserve.
    prefs::save_styles(styles);
    const std::string before = testsupport::read_file(s.styles_file);
    ::chmod(s.dir.path().c_str(), 0755);
    styles.list[0].name = "changed";
    // Mode 0755 lets another user enter the folder but not create or rename files in it, so the
    // save inside fails. Reaching the return shows that the failure doesn't come out as an
    // exception.
    auto r = testsupport::run_as_nobody([&] {
        prefs::save_styles(styles);
        return std::string("saved");
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testsupport::read_file(s.styles_file), before);
    EXPECT_FALSE(fs::exists(s.dir / "styles.tmp"));
    // A missing folder is made on the way.
    styles.path = (s.dir / "new" / "deeper" / "styles.json").string();
    prefs::save_styles(styles);
    EXPECT_NE(testsupport::read_file(styles.path).find(R"("name":"changed")"), std::string::npos);
}

// A change of the list that the disk has no room for is refused with the folder, the whole
// pages the list takes there and the room left, which the page says as for every writer.
TEST(StylesStore, AFullDiskNamesTheFolderAndThePagesTheListTakes) {
    // 64 KiB is 16 pages of 4096 bytes, so the filler uses it up quickly.
    testsupport::SmallTmpfs volume(64 * 1024);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    // Needed for its log folder; the styles of this test live on the small volume.
    Store s;
    prefs::Styles styles = prefs::fresh_styles(volume.path());
    ASSERT_TRUE(prefs::write_snapshot(prefs::snapshot_styles(styles)));
    {
        std::ofstream filler(volume.path() / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Flushing after each block makes a full disk show up at once instead of leaving data in
        // the stream's buffer. The loop ends at the first write that fails.
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    const std::string before = testsupport::read_file(volume.path() / "styles.json");
    styles.list[0].name = std::string(5000, 's');
    const prefs::StylesSnapshot snapshot = prefs::snapshot_styles(styles);
    auto written = prefs::write_snapshot(snapshot);
    ASSERT_FALSE(written);
    // Rounds up to whole pages: a text of 5100 bytes gives (5100 + 4095) / 4096 = 2 pages, so
    // 8192. The 5000-letter name pushes the text past one page but not past two.
    const uint64_t pages = (snapshot.text.size() + 4095) / 4096 * 4096;
    EXPECT_EQ(written.error(), "space:" + volume.path().string() + ": " + std::to_string(pages) + ":" +
                                   std::to_string(*errors::free_space(volume.path().string())));
    EXPECT_EQ(pages, 8192u);
    EXPECT_EQ(testsupport::read_file(volume.path() / "styles.json"), before);
}

// The path must match exactly, case included: img_1.jpg doesn't find IMG_1.jpg. An entry with an
// empty embedding, analysed but not embedded, gives the same answer as no entry.
TEST(StylesStore, CachedEmbeddingOfAnExactPath) {
    cache::AnalysisCache c;
    auto put = [&](const std::string& path, std::vector<float> emb) {
        auto e = std::make_shared<cache::Entry>();
        e->photo.path = path;
        e->emb = std::move(emb);
        c.entries[path] = e;
    };
    put("/a/IMG_1.jpg", {0.5f, 0.25f});
    put("/a/IMG_2.jpg", {});
    EXPECT_EQ(prefs::cached_embedding(c, "/a/IMG_1.jpg"), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_FALSE(prefs::cached_embedding(c, "/a/IMG_2.jpg"));
    EXPECT_FALSE(prefs::cached_embedding(c, "/a/img_1.jpg"));
    EXPECT_FALSE(prefs::cached_embedding(c, "/a/IMG_3.jpg"));
}
