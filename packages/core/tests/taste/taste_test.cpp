/*
 * Checks the export of styles into a portable JSON text and the writing of that text to a file the
 * user chose. The export tests fill a Lab with styles and cached embeddings, export, and then
 * compare the text or parse it back through Pack, so writer and reader are held to the same
 * format. Labels hold just a path, so their vectors must come from the cache, while imported
 * examples and references carry their own. The file tests cover replacing a target through a
 * temporary file, and the targets that are refused.
 */
#include "taste/taste.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/seams.h"
#include "json/value.h"
#include "taste/fixtures.h"

namespace fs = std::filesystem;

namespace {

using prefstest::Lab;

// Gives the exported text with its counts. Without settings a null value is passed, which the text
// shows as "settings": null.
std::pair<std::string, prefs::TasteCounts> exported(Lab& s, const json::Value& settings = json::Value()) {
    auto out = prefs::export_taste(*s.engine, settings);
    EXPECT_TRUE(out.has_value());
    return *out;
}

}  // namespace

TEST(TasteExport, WritesTheWholeFileInItsLayout) {
    Lab s;
    // The text holds the time of export, so the clock must stand still for a comparison of the
    // whole file.
    seams::ScopedClock frozen(1'700'000'123);
    // The device name comes out without its outer spaces, while the style name " Mine " below
    // keeps them.
    engine::set_device_name(*s.engine, " studio ");
    s.cache_put("/shoot/a.jpg", {1.0f, 0.0f});
    s.styles([](prefs::Styles& st) {
        prefs::Prefs& p = st.list[0].prefs;
        st.list[0].name = " Mine ";
        p.labels["/shoot/a.jpg"] = true;
        p.imported.push_back({{0.0f, 1.0f}, false});
        p.refs.push_back({"ref \"one\"", {0.5f, -0.5f}});
        p.refs_from = "/refs";
        p.w = {0.5f, -0.5f};
        // Must be written as 0.1, the short form of the float, and not with the extra digits it
        // has when widened to a double.
        p.b = 0.1f;
        p.n = 6;
        // A style with nothing in it is still exported, with empty lists and null weights.
        st.list.push_back(prefs::Style{"s1", "", prefs::Prefs{}});
    });
    // Both objects keep insertion order and get their keys in reverse (z before y, b before a), so
    // the sorted keys in the text show that the export orders them at every depth used here.
    json::Object inner(json::Order::insertion);
    inner.set("z", json::Value());
    inner.set("y", 2);
    json::Object settings(json::Order::insertion);
    settings.set("b", 1);
    settings.set("a", json::Array{json::Value(1.5), json::Value(std::move(inner))});
    auto [text, counts] = exported(s, json::Value(std::move(settings)));
    // In order: styles, examples, references, and labels skipped for want of an embedding. The two
    // examples are the label with its cached vector and the imported one.
    EXPECT_EQ(counts, (prefs::TasteCounts{2, 2, 1, 0}));
    EXPECT_EQ(text, R"({
  "format": "zephlin-taste/1",
  "exported_at": 1700000123,
  "app_version": "1.2.3",
  "device": "studio",
  "platform": "linux",
  "settings": {
    "a": [
      1.5,
      {
        "y": 2,
        "z": null
      }
    ],
    "b": 1
  },
  "styles": [
    {
      "name": " Mine ",
      "is_default": true,
      "examples": [
        {
          "model": "unknown",
          "emb": "AACAPwAAAAA=",
          "keep": true
        },
        {
          "model": "unknown",
          "emb": "AAAAAAAAgD8=",
          "keep": false
        }
      ],
      "refs": [
        {
          "model": "unknown",
          "stem": "ref \"one\"",
          "emb": "AAAAPwAAAL8="
        }
      ],
      "refs_from": "/refs",
      "weights": {
        "model": "unknown",
        "w": "AAAAPwAAAL8=",
        "b": 0.1,
        "n": 6
      }
    },
    {
      "name": "",
      "is_default": false,
      "examples": [],
      "refs": [],
      "refs_from": "",
      "weights": null
    }
  ]
})");
    // It reads back as what was written.
    auto back = prefs::Pack::deserialize(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Writing the parsed pack again must give the same bytes, so nothing in the file is lost or
    // reordered by reading.
    EXPECT_EQ(back->serialize(), text);
}

TEST(TasteExport, NoStylesAndNoNameGiveAnEmptyListAndTheFallbackDevice) {
    Lab s;
    s.styles([](prefs::Styles& st) { st.list.clear(); });
    auto [text, counts] = exported(s);
    EXPECT_EQ(counts, (prefs::TasteCounts{0, 0, 0, 0}));
    EXPECT_NE(text.find("\"styles\": []"), std::string::npos);
    EXPECT_NE(text.find("\"settings\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"device\": \"linux\","), std::string::npos);
    // The text ends at the closing brace, without a newline.
    EXPECT_EQ(text.back(), '}');
}

TEST(TasteExport, MarksWithoutACachedEmbeddingAreSkipped) {
    Lab s;
    s.styles([&](prefs::Styles& st) {
        prefs::Prefs& p = st.list[0].prefs;
        // Of 40 labels, 0 to 29 have a 512-long vector, 30 to 34 have no cache entry and 35 to 39
        // have an entry with an empty vector. The last ten are skipped; the three imported
        // examples bring the total to 33.
        for (int i = 0; i < 40; ++i) {
            const std::string path = "/shoot/" + std::to_string(i) + ".jpg";
            p.labels[path] = i % 2 == 0;
            if (i < 30) s.cache_put(path, std::vector<float>(512, 0.01f * static_cast<float>(i)));
            if (i >= 35) s.cache_put(path, {});  // analysed but never embedded
        }
        p.imported = {{{}, true}, {{1.0f}, false}, {std::vector<float>(768, 0.5f), true}};
    });
    auto [text, counts] = exported(s);
    EXPECT_EQ(counts, (prefs::TasteCounts{1, 33, 0, 10}));
    auto pack = prefs::Pack::deserialize(text);
    ASSERT_TRUE(pack.has_value()) << pack.error();
    const auto& ex = pack->styles[0].examples;
    ASSERT_EQ(ex.size(), 33u);
    size_t keeps = 0;
    // Keeps are counted over the whole block instead of per position, so the test doesn't depend
    // on the order of the labels. Even numbers from 0 to 29 are keeps, which gives 15.
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(ex[i].model, "clip-b32");
        keeps += ex[i].keep;
    }
    EXPECT_EQ(keeps, 15u);
    // Imported examples follow in their order, empty ones included.
    EXPECT_TRUE(ex[30].emb.empty());
    EXPECT_EQ(ex[30].model, "unknown");
    EXPECT_EQ(ex[32].model, "clip-l14");
}

TEST(TasteExport, WeightsOnlyForTrainedStyles) {
    // Two conditions must both hold: n of at least 6 and a vector that isn't empty. Five examples
    // fail the first, and n = 100 with no weights fails the second.
    struct Case {
        uint64_t n;
        size_t w_len;
        bool written;
    };
    for (const Case c : {Case{5, 1152, false}, Case{6, 1152, true}, Case{100, 0, false}}) {
        Lab s;
        s.styles([&](prefs::Styles& st) {
            st.list[0].prefs.n = c.n;
            st.list[0].prefs.w.assign(c.w_len, 0.25f);
            st.list[0].prefs.b = -1.5f;
        });
        auto pack = prefs::Pack::deserialize(exported(s).first);
        ASSERT_TRUE(pack.has_value()) << pack.error();
        ASSERT_EQ(pack->styles[0].weights.has_value(), c.written) << c.n;
        if (c.written) {
            // The model key of the weights follows from their own length, 1152, as it does for
            // examples.
            EXPECT_EQ(*pack->styles[0].weights,
                      (prefs::PackedWeights{"siglip-so400m", std::vector<float>(1152, 0.25f), -1.5f, 6}));
        }
    }
}

TEST(TasteExport, WeightsWithABiasThatIsNotFiniteAreLeftOutSoTheFileStaysReadable) {
    Lab s;
    s.styles([](prefs::Styles& st) {
        st.list[0].prefs.n = 6;
        st.list[0].prefs.w = {1.0f};
        // JSON has no NaN. The other two values would pass for a trained style, so the bias alone
        // is the reason to drop the weights.
        st.list[0].prefs.b = std::numeric_limits<float>::quiet_NaN();
    });
    const std::string text = exported(s).first;
    EXPECT_EQ(text.find("\"b\": null"), std::string::npos);
    auto back = prefs::Pack::deserialize(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_FALSE(back->styles[0].weights.has_value());
    // A null bias is refused on reading.
    const std::string written_null = R"({"format":"zephlin-taste/1","exported_at":1,"app_version":"1","settings":1,)"
                                     R"("styles":[{"name":"","is_default":true,"examples":[],"refs":[],"refs_from":"",)"
                                     R"("weights":{"model":"unknown","w":"","b":null,"n":6}}]})";
    // The text also leaves out device and platform, so the message is checked to be sure that the
    // null bias is what the reader objects to.
    auto refused = prefs::Pack::deserialize(written_null);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("invalid type: null, expected f32"), std::string::npos) << refused.error();
}

TEST(TasteExport, ModelKeysFollowTheVectorLength) {
    // A length without a model of its own, such as 1024 or 0, gives "unknown" instead of an error.
    const std::pair<size_t, const char*> cases[] = {
        {512, "clip-b32"}, {768, "clip-l14"}, {1152, "siglip-so400m"}, {1024, "unknown"}, {0, "unknown"},
    };
    for (const auto& [len, key] : cases) EXPECT_EQ(prefs::model_key(len), key) << len;
}

TEST(TasteExport, ExportLoadsTheCacheWhenNoneIsLoaded) {
    Lab s;
    s.engine->cache.with([](std::shared_ptr<cache::AnalysisCache>& slot) { slot.reset(); });
    s.styles([](prefs::Styles& st) { st.list[0].prefs.labels["/x.jpg"] = true; });
    // The skipped label shows that the loaded cache has no entry for /x.jpg; the check after it
    // shows that the loaded cache stays in the slot.
    EXPECT_EQ(exported(s).second, (prefs::TasteCounts{1, 0, 0, 1}));
    EXPECT_TRUE(s.engine->cache.with([](std::shared_ptr<cache::AnalysisCache>& slot) { return slot != nullptr; }));
}

TEST(TasteFile, WrittenThroughANewTemporarySibling) {
    testsupport::TempDir dir;
    // A file under the name the export once went through is another file of the user's.
    testsupport::write_file(dir / "notes.txt", "the user's notes");
    // A hard link shares its content with notes.txt, so writing through this name would change the
    // user's notes too.
    fs::create_hard_link(dir / "notes.txt", dir / "taste.json.tmp");
    // Covers a name with an extension and one without, since a temporary name could be derived
    // from either.
    for (const char* name : {"taste.json", "taste"}) {
        const fs::path target = dir / name;
        testsupport::write_file(target, "old");
        ASSERT_TRUE(prefs::write_taste_file(target.string(), "{}").has_value());
        EXPECT_EQ(testsupport::read_file(target), "{}");
    }
    EXPECT_EQ(testsupport::read_file(dir / "notes.txt"), "the user's notes");
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    // The four are notes.txt, its link, taste.json and taste.
    EXPECT_EQ(entries, 4u) << "a temporary file stayed";
}

TEST(TasteFile, FailuresNameTheChosenFile) {
    testsupport::TempDir dir;
    auto missing = prefs::write_taste_file((dir / "no" / "taste.json").string(), "{}");
    ASSERT_FALSE(missing.has_value());
    // The message must name the path the user picked, not the temporary one. Unlike saving styles,
    // this doesn't create a missing folder.
    EXPECT_EQ(missing.error(), (dir / "no" / "taste.json").string() + ": No such file or directory (os error 2)");

    // Only a regular file is replaced: a link (wherever it points) and anything else are refused.
    testsupport::write_file(dir / "key", "a key file");
    fs::create_symlink(dir / "key", dir / "link.json");
    fs::create_directories(dir / "folder.json");
    // Opening a FIFO can block until the other end is opened, so a target of this kind has to be
    // recognised before anything waits on it.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    const std::pair<const char*, std::string> refused[] = {
        {"link.json", "Too many levels of symbolic links (os error 40)"},
        {"folder.json", "Is a directory (os error 21)"},
        {"fifo.json", "not a regular file"},
    };
    for (const auto& [name, reason] : refused) {
        auto r = prefs::write_taste_file((dir / name).string(), "{}");
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), (dir / name).string() + ": " + reason);
    }
    EXPECT_EQ(testsupport::read_file(dir / "key"), "a key file");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    // The four are key, link.json, folder.json and fifo.json; a folder "no" made by the first call
    // would show up here as a fifth.
    EXPECT_EQ(entries, 4u) << "a temporary file stayed";
}
