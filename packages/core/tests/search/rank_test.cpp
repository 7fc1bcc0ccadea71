// Ranking cached photos against a query: the text encoder stand-in (a model passing
// each token id on as a 768-wide row, a projection chosen by the test), the colour,
// background and people conditions, the cuts, and the encoder's load failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "cache/cache.h"
#include "engine/engine.h"
#include "library/files.h"
#include "search/textsearch.h"
#include "listedmodels.h"
#include "testsupport.h"
#include "tokenizers.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using textsearch::SearchHit;

// The token rows of the stand-in encoder: each id repeated `width` times.
std::string encoder_spec(int width) {
    // Both inputs and the output share the symbolic length "n", so one model takes prompts of any
    // token count. The width goes in twice, as the repeat count and as the last output dimension,
    // and the two must agree.
    return R"({"kind":"pass","width":)" + std::to_string(width) +
           R"(,"inputs":[{"name":"input_ids","dtype":"int64","shape":[1,"n"]},)"
           R"({"name":"attention_mask","dtype":"int64","shape":[1,"n"]}],)"
           R"("outputs":[{"name":"last_hidden_state","shape":[1,"n",)" +
           std::to_string(width) + "]}]}";
}

// A projection whose row 0 averages the pooled values: every query points along axis 0.
std::string projection_bytes(float row0 = 1.0f / 768, size_t floats = 512 * 768) {
    // The weights lie row by row, 512 rows of 768, so the first 768 floats are row 0. With 1/768
    // in each of them, a pooled vector holding the value m everywhere projects to m on axis 0 and
    // to 0 on the other axes, which has the direction of axis 0 for every m above zero. A smaller
    // `floats` gives a file that is too short.
    std::vector<float> w(floats, 0.0f);
    for (size_t k = 0; k < 768 && k < floats; ++k) w[k] = row0;
    std::string bytes(floats * sizeof(float), '\0');
    // The file is the bare floats in the machine's own byte order, with no header, so its length
    // alone tells whether it holds 512 * 768 values.
    std::memcpy(bytes.data(), w.data(), bytes.size());
    return bytes;
}

// A unit search embedding whose cosine with axis 0 is `cosine`.
std::vector<float> embedding_at(float cosine) {
    std::vector<float> v(512, 0.0f);
    v[0] = cosine;
    // The second component fills the vector up to length 1: a cosine of 0.6 gets 0.8 here. The
    // cosine must lie between -1 and 1, otherwise the root is NaN.
    v[1] = std::sqrt(1.0f - cosine * cosine);
    return v;
}

// One cached photo as shoot() writes it. Whatever is left out stays absent: no cosine means no
// search embedding, an empty colour list means no signature. The constructor is implicit so that
// tests can write brace lists such as {"b.jpg", 0.5f}.
struct Shot {
    Shot(std::string n, std::optional<float> c = {}, std::vector<uint8_t> col = {}, uint32_t f = 0)
        : name(std::move(n)), cosine(c), color(std::move(col)), faces(f) {}
    std::string name;
    std::optional<float> cosine;  // no search embedding without one
    std::vector<uint8_t> color;
    uint32_t faces = 0;
};

// Each test gets a temporary folder and an Engine of its own, with no encoder files in place. A
// test whose query leaves text for the encoder calls install_encoder() first; colour, people and
// empty queries do without it. shoot() then fills the cache that run() searches.
class Search : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(models());
        fs::create_directories(photos());
        engine_ = std::make_shared<engine::Engine>(engine::Folders{dir_.path(), dir_ / "thumbs", models(), models()},
                                                   "1.0", [](std::string_view, const json::Value&) {});
    }

    fs::path models() const { return dir_ / "models"; }
    fs::path photos() const { return dir_ / "photos"; }
    engine::Engine& engine() { return *engine_; }

    // Once loaded, an encoder is kept from one search to the next, so a test that changes these
    // files after a successful load has to call engine::drop_models before the new ones count.
    // Existing files are overwritten, which lets a test repair a pack it has damaged.
    void install_encoder(int width = 768, const std::string& projection = projection_bytes()) {
        fs::copy_file(testsupport::model(encoder_spec(width)), models() / "text_multilingual_qint8.onnx",
                      fs::copy_options::overwrite_existing);
        testsupport::write_file(models() / "text_multilingual_tokenizer.json", testsupport::bpe_definition({}));
        testsupport::write_file(models() / "text_multilingual_dense.bin", projection);
        testsupport::list_models(models());
    }
    // A tokenizer of its own, listed as the catalogue's file.
    void write_tokenizer(std::string_view definition) {
        // Call this after install_encoder(), which writes the default tokenizer to the same path
        // and would undo it.
        testsupport::write_file(models() / "text_multilingual_tokenizer.json", definition);
        testsupport::list_models(models());
    }

    // Writes the photo files and puts the cached ones into the Engine's cache; `uncached`
    // files exist on disk only.
    void shoot(const std::vector<Shot>& shots, const std::vector<std::string>& uncached = {}) {
        // The new cache replaces the previous one as a whole, but photo files of an earlier call
        // stay on disk. Tests that call this in a loop therefore empty the photos folder first.
        auto c = std::make_shared<cache::AnalysisCache>();
        for (const Shot& s : shots) {
            const fs::path p = photos() / s.name;
            // The content is filler and no picture: the embedding, signature and face count that
            // the ranking needs come from the cache entry.
            testsupport::write_file(p, std::string(8192, 'x'));
            auto e = std::make_shared<cache::Entry>();
            e->photo.path = p.string();
            e->photo.name = s.name;
            e->photo.thumb = "thumb-" + s.name;
            e->photo.width = 600;
            e->photo.height = 400;
            e->photo.face_count = s.faces;
            if (s.cosine) e->sem = embedding_at(*s.cosine);
            e->color = s.color;
            c->entries[p.string()] = e;
        }
        for (const std::string& name : uncached) testsupport::write_file(photos() / name, std::string(8192, 'x'));
        engine_->cache.set(c);
    }

    Result<std::vector<SearchHit>> run(std::string_view query) {
        return textsearch::search(*engine_, {photos().string()}, query);
    }

    static std::vector<std::string> names(const std::vector<SearchHit>& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.name);
        return out;
    }

    // Members are destroyed in reverse order, so the Engine goes before the folder it works in.
    // Keep the folder declared first.
    TempDir dir_;
    std::shared_ptr<engine::Engine> engine_;
};

// A colour signature with the given whole-picture and border shares of one colour.
std::vector<uint8_t> signature(size_t colour, uint8_t whole, uint8_t border) {
    // Bytes 0 to 9 are the shares of ten colours in the whole picture, bytes 10 to 19 those in the
    // border, each from 0 to 255. signature(8, 0, 64) sets only byte 18. `colour` must be below
    // 10.
    std::vector<uint8_t> s(20, 0);
    s[colour] = whole;
    s[10 + colour] = border;
    return s;
}

// A small BERT-style WordPiece definition; `post` is its post-processor.
std::string wordpiece_definition(const std::string& post, bool with_unk = true) {
    // `post` is spliced in as JSON text, so "null" means no post-processor and no [CLS] or [SEP]
    // around the ids. Without `with_unk` only the "unk_token" key goes; the [UNK] entry stays in
    // the vocabulary, but unknown words no longer map to it.
    return R"({"version":"1.0","added_tokens":[],)"
           R"("normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,)"
           R"("strip_accents":null,"lowercase":true},"pre_tokenizer":{"type":"BertPreTokenizer"},)"
           R"("post_processor":)" +
           post +
           R"(,"decoder":{"type":"WordPiece","prefix":"##","cleanup":true},)"
           R"("model":{"type":"WordPiece",)" +
           std::string(with_unk ? R"("unk_token":"[UNK]",)" : "") +
           R"("continuing_subword_prefix":"##","max_input_chars_per_word":100,"vocab":{"[PAD]":0,"[UNK]":1,)"
           R"("[CLS]":2,"[SEP]":3,"海":4,"边":5,"red":6,"##dish":7,"cafe":8,",":9,"un":10,"##aff":11,"##able":12}}})";
}

// Of 502 cached photos the first 500 come back, p000 to p499. The uncached file would sort before
// them all, so p000 in front shows that it was left out.
TEST_F(Search, EmptyQueryHitsEveryCachedPhotoInPathOrderUpToTheLimit) {
    std::vector<Shot> shots;
    for (int i = 0; i < 502; ++i) {
        char name[24];
        // Three digits with leading zeros make the path order equal to the counting order.
        std::snprintf(name, sizeof name, "p%03d.jpg", i);
        // Every second photo has no embedding and must still be listed, because an empty query
        // compares nothing.
        shots.push_back({name, i % 2 ? std::optional<float>() : 0.5f, {}, 0});
    }
    shoot(shots, {"a-uncached.jpg"});
    // The second query holds only separators and a particle, which parsing strips, so it has to
    // behave exactly like the empty one.
    for (std::string_view query : {"", " ，, 的 "}) {
        SCOPED_TRACE(std::string(query));
        auto hits = run(query);
        ASSERT_TRUE(hits) << hits.error();
        ASSERT_EQ(hits->size(), 500u);
        EXPECT_EQ(hits->front().name, "p000.jpg");
        EXPECT_EQ(hits->back().name, "p499.jpg");
        EXPECT_EQ(hits->front().path, (photos() / "p000.jpg").string());
        EXPECT_EQ(hits->front().thumb, "thumb-p000.jpg");
        EXPECT_EQ(hits->front().width, 600u);
        EXPECT_EQ(hits->front().height, 400u);
        EXPECT_EQ(hits->front().score, 0.0f);
    }
    // No text: the encoder was never loaded (its files are not even there).
    EXPECT_EQ(engine().text_encoder.get(), nullptr);
}

// Photo a has both parts, b lacks the signature, c lacks the embedding and d is not in the cache
// at all.
TEST_F(Search, ReadinessNeedsEmbeddingAndSignature) {
    shoot({{"a.jpg", 0.5f, signature(0, 1, 1)}, {"b.jpg", 0.5f}, {"c.jpg", {}, signature(0, 1, 1)}});
    engine().cache.with([&](std::shared_ptr<cache::AnalysisCache>& c) {
        EXPECT_TRUE(textsearch::is_ready(*c, (photos() / "a.jpg").string()));
        EXPECT_FALSE(textsearch::is_ready(*c, (photos() / "b.jpg").string()));
        EXPECT_FALSE(textsearch::is_ready(*c, (photos() / "c.jpg").string()));
        EXPECT_FALSE(textsearch::is_ready(*c, (photos() / "d.jpg").string()));
    });
}

TEST_F(Search, TextOnlyQueryCuts) {
    install_encoder();
    struct Case {
        std::vector<float> cosines;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // Best cosine below 0.265: nothing.
        {{0.26f, 0.25f, 0.1f}, {}},
        // 0.245 floor, then with 4 or more left only those within 0.05 of the best.
        {{0.2f, 0.30f, 0.28f, 0.246f, 0.252f}, {"b.jpg", "c.jpg", "e.jpg"}},
        // Three or fewer: no relative cut, the floor still applies.
        {{0.30f, 0.244f, 0.246f}, {"a.jpg", "c.jpg"}},
    };
    // In the second case 0.2 falls to the floor and four photos remain. The best is 0.30, so the
    // cut lies at 0.25: 0.252 stays and 0.246 goes. In the third case only two pass the floor, and
    // 0.246 stays although it is 0.054 below the best.
    for (const Case& c : cases) {
        std::vector<Shot> shots;
        for (size_t i = 0; i < c.cosines.size(); ++i)
            shots.push_back({std::string(1, char('a' + i)) + ".jpg", c.cosines[i]});
        shots.push_back({"z-no-embedding.jpg", std::nullopt});
        fs::remove_all(photos());
        fs::create_directories(photos());
        shoot(shots);
        auto hits = run("Beach");
        ASSERT_TRUE(hits) << hits.error();
        EXPECT_EQ(names(*hits), c.expected);
    }
    // The cache still holds the last case, so the best hit is its 0.30 photo. This also shows that
    // the score of a query with text alone is the plain cosine.
    auto hits = run("beach");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_NEAR(hits->front().score, 0.30f, 1e-5);
}

// No encoder is installed, as the query is used up by its conditions. A border share adds up to
// 0.25 to the score, and f, without a signature, cannot be a hit.
TEST_F(Search, BackgroundColourDropsAndScores) {
    // Border white shares 63/255 (dropped), 64, 128, 200, 255; the whole-picture share is ignored.
    shoot({{"a.jpg", {}, signature(8, 255, 63)},
           {"b.jpg", {}, signature(8, 0, 64)},
           {"c.jpg", {}, signature(8, 0, 128)},
           {"d.jpg", {}, signature(8, 0, 200)},
           {"e.jpg", {}, signature(8, 0, 255)},
           {"f.jpg", {}, {}}});
    auto hits = run("white background");
    ASSERT_TRUE(hits) << hits.error();
    // Best 0.25; with 4 or more hits only scores from 0.175 (share 0.7) remain.
    EXPECT_EQ(names(*hits), (std::vector<std::string>{"e.jpg", "d.jpg"}));
    EXPECT_NEAR((*hits)[0].score, 0.25f, 1e-6);
    // 200/255 of 0.25 is 0.196, above the cut at 0.175; photo c with 128/255 reaches only 0.125
    // and goes.
    EXPECT_NEAR((*hits)[1].score, 0.25f * 200 / 255, 1e-6);
}

// The best total, 0.2, is below the 0.265 that a query with text alone demands, and still gives a
// hit. A colour without a background word reads the whole-picture share and adds up to 0.1: c gets
// 0.05 + 0.1 * 51/255 = 0.07. Photo e has the highest cosine but no signature, so it is out.
TEST_F(Search, TextWithColourHasNoAbsoluteFloor) {
    install_encoder();
    shoot({{"a.jpg", 0.10f, signature(0, 255, 0)},
           {"b.jpg", 0.12f, signature(0, 0, 0)},
           {"c.jpg", 0.05f, signature(0, 51, 0)},
           {"d.jpg", 0.01f, signature(0, 0, 0)},
           {"e.jpg", 0.20f, {}}});
    auto hits = run("red dress");
    ASSERT_TRUE(hits) << hits.error();
    // a 0.2, b 0.12, c 0.07, d 0.01; e has no signature. Cut at 0.15.
    EXPECT_EQ(names(*hits), (std::vector<std::string>{"a.jpg"}));
    EXPECT_NEAR(hits->front().score, 0.2f, 1e-5);
}

TEST_F(Search, PeopleConditions) {
    struct Case {
        std::string query;
        std::vector<uint32_t> faces;
        std::vector<std::string> expected;
        float first_score;
    };
    // A matching face count scores 0.06 and any other -0.06, so a mismatch alone does not remove a
    // photo; the relative cut does, from four photos on. "两个人" wants exactly 2 faces. "合照" takes 2
    // and 5 but not 1, and "crowd" takes 4 and 9 but not 3.
    const std::vector<Case> cases = {
        {"两个人", {2, 1, 0, 2, 3}, {"a.jpg", "d.jpg"}, 0.06f},
        // Nobody matches among 4 or more: the negative best cuts everything.
        {"两个人", {1, 1, 0, 3}, {}, 0},
        {"两个人", {1, 0, 3}, {"a.jpg", "b.jpg", "c.jpg"}, -0.06f},
        {"合照", {1, 2, 5, 0}, {"b.jpg", "c.jpg"}, 0.06f},
        {"crowd", {4, 3, 9, 1}, {"a.jpg", "c.jpg"}, 0.06f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        fs::remove_all(photos());
        fs::create_directories(photos());
        std::vector<Shot> shots;
        for (size_t i = 0; i < c.faces.size(); ++i)
            shots.push_back({std::string(1, char('a' + i)) + ".jpg", {}, {}, c.faces[i]});
        shoot(shots);
        auto hits = run(c.query);
        ASSERT_TRUE(hits) << hits.error();
        EXPECT_EQ(names(*hits), c.expected);
        // `first_score` is compared only when there are hits, so the 0 of the empty case is never
        // read.
        if (!hits->empty()) {
            EXPECT_FLOAT_EQ(hits->front().score, c.first_score);
        }
    }
}

// This query yields a Chinese and an English prompt. Both project onto axis 0, so their
// combination still compares with the photos as the plain cosine. Later searches reuse the loaded
// encoder until drop_models empties the slot.
TEST_F(Search, ChineseAndEnglishPromptsShareTheEncoder) {
    install_encoder();
    shoot({{"a.jpg", 0.9f}, {"b.jpg", 0.3f}});
    auto hits = run("海边日落");
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(names(*hits), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    auto first = engine().text_encoder.get();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(run("cat"));
    EXPECT_EQ(engine().text_encoder.get(), first);
    engine::drop_models(engine());
    EXPECT_EQ(engine().text_encoder.get(), nullptr);
}

// The steps build on each other: each one damages or repairs the same folder, and no failed load
// may leave anything in the slot or keep a later search from trying again.
TEST_F(Search, EncoderLoadFailures) {
    shoot({{"a.jpg", 0.9f}});
    // No encoder model: the session's text, the slot stays empty; a search without text works.
    auto missing = run("beach");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with((models() / "text_multilingual_qint8.onnx").string() + ": "))
        << missing.error();
    EXPECT_EQ(engine().text_encoder.get(), nullptr);

    // One float short of 512 * 768 = 393216, the smallest possible error in the length.
    install_encoder(768, projection_bytes(1.0f / 768, 512 * 768 - 1));
    auto short_projection = run("beach");
    ASSERT_FALSE(short_projection);
    EXPECT_EQ(short_projection.error(), "text projection has an unexpected size");
    EXPECT_EQ(engine().text_encoder.get(), nullptr);
    // An empty query has no use for the encoder and must succeed while its files are unusable.
    EXPECT_TRUE(run(""));

    // The complete pack comes first, to replace the short projection; then only the tokenizer is
    // broken, here by JSON that ends too early.
    install_encoder();
    write_tokenizer("{\"model\": 7");
    EXPECT_FALSE(run("beach"));

    fs::remove(models() / "text_multilingual_tokenizer.json");
    auto no_tokenizer = run("beach");
    ASSERT_FALSE(no_tokenizer);
    // A missing tokenizer is reported by its bare file name, whereas the missing model above comes
    // with its full path.
    EXPECT_TRUE(no_tokenizer.error().starts_with("text_multilingual_tokenizer.json: ")) << no_tokenizer.error();
    EXPECT_FALSE(textsearch::available(models()));

    // Once the pack is complete the next search loads it.
    install_encoder();
    EXPECT_TRUE(textsearch::available(models()));
    auto ok = run("beach");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), 1u);
}

// The width is noticed only when a prompt is embedded, not while loading, so the encoder is
// already in its slot when the search fails: 7 tokens * 767 values = 5369.
TEST_F(Search, EmbeddingFailuresKeepTheLoadedEncoder) {
    shoot({{"a.jpg", 0.9f}});
    install_encoder(767);
    auto wrong_width = run("beach");
    ASSERT_FALSE(wrong_width);
    // The byte-level tokenizer gives <s>, the five letters and </s>.
    EXPECT_EQ(wrong_width.error(), "unexpected text model output (5369 values for 7 tokens)");
    EXPECT_NE(engine().text_encoder.get(), nullptr);

    // Without this the loaded 767-wide encoder would answer again and the new files would not be
    // read.
    engine::drop_models(engine());
    // Any pooled value times infinity is infinite or NaN, so the projected vector cannot be
    // finite.
    install_encoder(768, projection_bytes(INFINITY));
    auto infinite = run("beach");
    ASSERT_FALSE(infinite);
    EXPECT_EQ(infinite.error(), "text model produced a non-finite embedding");
}

TEST_F(Search, WordPieceEncoderAndEmptyEncodings) {
    install_encoder();
    // With no post-processor nothing is added around the text, so a text that the normalizer
    // empties gives no ids at all. That is what the second half needs.
    write_tokenizer(wordpiece_definition("null"));
    shoot({{"a.jpg", 0.9f}, {"b.jpg", 0.1f}});
    auto hits = run("海边");
    ASSERT_TRUE(hits) << hits.error();
    // Words outside the small vocabulary become [UNK], id 1, so the pooled value stays above zero
    // and the query still points along axis 0. Photo b with 0.1 falls to the floor.
    EXPECT_EQ(names(*hits), (std::vector<std::string>{"a.jpg"}));
    // A control character is all the text there is: the tokenizer drops it and nothing is left.
    auto empty = run("\x01");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "empty query");
}

// No search has run before the threads start, so several of them ask for the encoder while the
// slot is still empty.
TEST_F(Search, ConcurrentSearchesShareOneEncoder) {
    install_encoder();
    shoot({{"a.jpg", 0.9f, signature(0, 255, 0), 2}, {"b.jpg", 0.5f}});
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. An element left empty means that search failed.
    std::vector<std::optional<size_t>> found(6);
    const std::vector<std::string> queries = {"beach", "海边", "red beach", "beach", "两个人", ""};
    for (size_t i = 0; i < queries.size(); ++i) {
        // `i` is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            auto hits = run(queries[i]);
            if (hits) found[i] = hits->size();
        });
    }
    for (auto& t : threads) t.join();
    // "red beach" finds only a.jpg, since b.jpg has no signature. "两个人" keeps both: b.jpg scores
    // -0.06, but two photos are too few for the relative cut.
    EXPECT_EQ(found, (std::vector<std::optional<size_t>>{2, 2, 1, 2, 2, 2}));
    EXPECT_NE(engine().text_encoder.get(), nullptr);
}

TEST_F(Search, LongPromptsAreCutTo64Tokens) {
    install_encoder(768);
    auto encoder = textsearch::load_encoder(engine());
    ASSERT_TRUE(encoder) << encoder.error();
    // Letter by letter the first prompt would come to 302 tokens with <s> and </s>, far beyond 64.
    // Both prompts together give a single vector of 512 values.
    auto v = textsearch::embed_text(**encoder, {std::string(300, 'x'), "y"});
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->size(), 512u);
    EXPECT_NEAR((*v)[0], 1.0f, 1e-6);
}

TEST(QueryTokenizer, ReadsWordPieceDefinitions) {
    const std::string tmpl =
        R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},)"
        R"({"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],"pair":[],)"
        R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},)"
        R"("[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}})";
    // Both post-processors describe the same frame, [CLS] as 2 in front and [SEP] as 3 behind, so
    // the loop below expects identical ids from them.
    const std::string bert = R"({"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]})";
    // Lower case, CJK characters split apart, punctuation alone, accents
    // stripped, control characters dropped, longest pieces first, unknown words
    // as [UNK].
    const std::vector<int64_t> expected = {2, 6, 4, 5, 9, 10, 11, 12, 8, 6, 7, 1, 3};
    // The ids follow the text: [CLS] 2, red 6, 海 4, 边 5, the comma 9, un ##aff ##able 10 11 12,
    // cafe 8, red ##dish 6 7, xyz as [UNK] 1, [SEP] 3.
    for (const std::string& post : {tmpl, bert}) {
        auto t = textsearch::QueryTokenizer::parse(wordpiece_definition(post));
        ASSERT_TRUE(t) << t.error();
        auto ids = t->encode("Red\x01\uE000海边,\tunaffable Caf\u00e9 reddish xyz");
        ASSERT_TRUE(ids) << ids.error();
        EXPECT_EQ(*ids, expected);
    }
    auto plain = textsearch::QueryTokenizer::parse(wordpiece_definition("null"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->encode("海"), (std::vector<int64_t>{4}));

    // Without an unknown token there is no id to give for a word that the vocabulary cannot build,
    // so encoding fails instead of skipping the word.
    auto no_unk = textsearch::QueryTokenizer::parse(wordpiece_definition("null", false));
    ASSERT_TRUE(no_unk) << no_unk.error();
    EXPECT_FALSE(no_unk->encode("xyz"));

    auto bad = textsearch::QueryTokenizer::parse(R"({"model":{"type":"WordPiece","vocab":[]}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "a WordPiece tokenizer has no vocabulary");
}

// Higher scores come first and equal ones keep their order: 1 before 3 at 0.5, then 4, then 0
// before 2 at 0.1.
TEST(SortHits, StableByScoreWithNanAsEqual) {
    std::vector<std::pair<size_t, float>> hits = {{0, 0.1f}, {1, 0.5f}, {2, 0.1f}, {3, 0.5f}, {4, 0.3f}};
    textsearch::sort_hits(hits);
    std::vector<size_t> order;
    for (auto& h : hits) order.push_back(h.first);
    EXPECT_EQ(order, (std::vector<size_t>{1, 3, 4, 0, 2}));

    // NaN is neither above nor below any score, so no particular order is expected here, only that
    // all three hits are still there.
    std::vector<std::pair<size_t, float>> with_nan = {{0, 0.2f}, {1, NAN}, {2, 0.4f}};
    textsearch::sort_hits(with_nan);
    ASSERT_EQ(with_nan.size(), 3u);  // no crash, nothing lost
}

}  // namespace
