/*
 * Runs engine::scene_text on an Engine over a temporary folder and compares the events it sends,
 * as name and JSON text in exact order, with the expected list. Pass holds the folder, the engine,
 * the vocabulary table and the recorded events; a test writes and lists its model files, adds
 * cached photos, calls run and then reads the events with take. Scenes go through the vocabulary
 * first, and those it cannot name go on to the caption model and, for Chinese, the translator. The
 * last tests check the translation filter, the sentence file format and the request parser
 * directly, without an engine.
 */
#include "engine/scene.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "analyze/scorer.h"
#include "cache/cache.h"
#include "codecs/codecs.h"
#include "json/json.h"
#include "library/media.h"
#include "models/florence.h"
#include "models/translate.h"
#include "listedmodels.h"
#include "seqmodels.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using engine::Captions;
using engine::SceneReq;
using scene_vocab::Language;
using testsupport::TempDir;

const std::vector<std::string> kWords = {"dog", "a", "photo", "of", "man", "and", "on", "beach", "snow"};
// The expected texts of the caption tests come from this sentence: it is saved as "A man and a dog
// on a beach" and sent as "A dog on a beach". Its words all have to be in kWords, from which the
// tokenizer and its ids are built.
constexpr std::string_view kCaption = "a photo of a man and a dog on a beach.";

// Gives the lowest matching index, or SIZE_MAX when no row has the category; SIZE_MAX is not
// usable as a row number.
size_t first_row_of(size_t category) {
    const auto rows = scene_vocab::rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].category == category) return i;
    }
    return SIZE_MAX;
}

// Text vectors under which an embedding along `axis` names `row` and every other direction names nothing.
std::vector<float> vocab_vectors(size_t row, const std::vector<float>& axis) {
    // The table is flat, kDim floats per row, so row r starts at r * kDim. Rows left at zero give
    // a dot product of 0 with any embedding.
    std::vector<float> v(scene_vocab::kVectors * scene_vocab::kDim, 0.0f);
    // With axis(0) as both the row's direction and the photo's embedding, the dot product is 0.1
    // for this row and 0 for the others. `axis` must hold at least kDim values.
    for (size_t i = 0; i < scene_vocab::kDim; ++i) v[row * scene_vocab::kDim + i] = axis[i] * 0.1f;
    return v;
}

// A unit vector. axis(0) and axis(1) are at right angles, so with the default table of Pass a
// photo added with axis(0) is named and one with axis(1) is left for the captions. `i` must be
// below kDim.
std::vector<float> axis(size_t i) {
    std::vector<float> v(scene_vocab::kDim, 0.0f);
    v[i] = 1.0f;
    return v;
}

// An Engine over a temporary data folder, recording every event it sends.
struct Pass {
    // Stays first: the paths below are built from it, and members are destroyed in reverse order,
    // so the folder outlives the engine that uses it.
    TempDir dir;
    fs::path models = dir.path() / "models";
    fs::path thumbs = dir.path() / "thumbs";
    // Guards `events`, since the engine's callback runs on whichever thread makes the call, and
    // one test makes two calls on separate threads.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    // Optional hook for a test to act in the middle of a call. It is read without the lock, so set
    // it before the call starts.
    std::function<void(std::string_view, const json::Value&)> on_event;
    // Declared after the mutex, the events and the hook because its callback reaches them through
    // `this`; they are still alive when this pointer is released.
    std::shared_ptr<engine::Engine> engine;
    size_t beach = first_row_of(0);
    // Uses `beach`, so it has to be declared after it. A test may replace the table before calling
    // run.
    std::vector<float> vectors = vocab_vectors(beach, axis(0));

    Pass() { reset_engine(); }
    // Puts a new engine over the same folders. Files on disk stay, but photos given to add lived
    // in the old engine's memory and must be added again.
    void reset_engine() {
        fs::create_directories(models);
        fs::create_directories(thumbs);
        engine = std::make_shared<engine::Engine>(engine::Folders{dir.path(), thumbs, models, models}, "test",
                                                  [this](std::string_view name, const json::Value& v) {
                                                      {
                                                          std::lock_guard lock(mutex);
                                                          events.emplace_back(std::string(name), json::to_string(v));
                                                      }
                                                      // Called after the lock is released, so a hook may
                                                      // itself take the mutex, for example through take().
                                                      // The event is already recorded by then.
                                                      if (on_event) on_event(name, v);
                                                  });
    }
    // A cached photo with its thumbnail (a small JPEG) and, when given, its embedding.
    void add(const std::string& path, uint32_t faces, std::vector<float> emb, uint8_t shade = 128) {
        // The thumbnail takes just the file name: "/p/a1.jpg" becomes thumbs/a1.jpg.jpg. Two
        // photos with the same file name in different folders would overwrite each other's
        // thumbnail.
        const fs::path thumb = thumbs / (fs::path(path).filename().string() + ".jpg");
        pixels::Image img = pixels::make(32, 24, 3);
        // Adds 0 to 18 to the shade, so 128 gives values from 128 to 146. A shade above 237 would
        // wrap round to dark values in the cast.
        for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>(shade + (i % 7) * 3);
        const auto jpeg = codecs::encode_jpeg(img, 90).value();
        testsupport::write_file(thumb, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
        cache::Entry e;
        e.photo.path = path;
        e.photo.thumb = thumb.string();
        e.photo.face_count = faces;
        // May be empty; scene_text then has to get the embedding from the thumbnail.
        e.emb = std::move(emb);
        // The entry goes in through the cache's own accessor, which loads the cache on first use.
        // Adding the same path again replaces the earlier entry.
        engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            cache::ensure_loaded(slot, dir.path()).entries[path] = std::make_shared<cache::Entry>(std::move(e));
        });
    }
    std::string thumb_of(const std::string& path) const {
        return (thumbs / (fs::path(path).filename().string() + ".jpg")).string();
    }
    void caption_models(std::string_view caption = kCaption) {
        const auto tok = tokenizer::Tokenizer::parse(testsupport::bpe_definition(kWords)).value();
        // The generated model is built for a prompt of this many ids, special tokens included, so
        // the count comes from a tokenizer made of the same kWords.
        const size_t len = tok.encode(florence::kCaptionPrompt, tokenizer::Specials::add).value().size();
        testsupport::florence_files(models, kWords, testsupport::rows_for({}, 2, 2),
                                    testsupport::rows_for(testsupport::bpe_word_ids(kWords, caption), 2, 2), len);
        // Listing comes after the files are written. A test that adds or changes a model file
        // later has to list the folder again.
        testsupport::list_models(models);
    }
    // Hands the table over directly. The test with two waiting calls passes a function instead, so
    // that it can hold a call at the moment it asks for the vectors.
    Result<void> run(const std::vector<SceneReq>& scenes, Language lang, Captions captions) {
        return engine::scene_text(*engine, scenes, lang, captions, vectors);
    }
    // Empties the record while returning it, so each comparison sees just the events since the
    // previous take.
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    std::string sentences_file() const { return testsupport::read_file(dir.path() / "scene-sentences.json"); }
};

using Events = std::vector<std::pair<std::string, std::string>>;

// Expected payload of "scene-texts", an array with one object per scene named by the vocabulary.
// It uses the same serializer as the recorder, so the strings can be compared exactly.
std::string texts(std::initializer_list<std::pair<uint64_t, std::string>> items) {
    json::Array a;
    for (const auto& [id, text] : items)
        a.push_back(json::Object{{"id", json::Value(static_cast<unsigned long long>(id))}, {"text", text}});
    return json::to_string(json::Value(std::move(a)));
}

// Expected payload of "scene-text", which carries a single object and not an array.
std::string one(uint64_t id, const std::string& text) {
    return json::to_string(
        json::Value(json::Object{{"id", json::Value(static_cast<unsigned long long>(id))}, {"text", text}}));
}

// Written by hand, so spacing and key order must match the serializer: progress(1, 3) is
// {"done":1,"total":3}.
std::string progress(uint64_t done, uint64_t total) {
    return "{\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}";
}

TEST(SceneText, VocabularyNamesClearScenesAndLeavesTheRestForCaptions) {
    for (Language lang : {Language::english, Language::chinese}) {
        Pass t;
        t.add("/p/a1.jpg", 0, axis(0));
        t.add("/p/a2.jpg", 0, axis(0));
        t.add("/p/b1.jpg", 0, axis(1));
        // Scene 7 matches the vocabulary. Scene 8 points elsewhere, 9 has no photos and 10 has
        // none in the cache, so those three stay open and the progress reads 0 of 3.
        const std::vector<SceneReq> scenes = {
            {7, {"/p/a1.jpg", "/p/a2.jpg"}}, {8, {"/p/b1.jpg"}}, {9, {}}, {10, {"/p/missing.jpg"}}};
        ASSERT_TRUE(t.run(scenes, lang, Captions::vocabulary_only).has_value());
        const std::string name = scene_vocab::vocab_text(t.beach, lang);
        EXPECT_EQ(t.take(), (Events{{"scene-texts", texts({{7, name}})}, {"scene-text-progress", progress(0, 3)}}));
        EXPECT_FALSE(fs::exists(t.dir.path() / "scene-sentences.json"));
    }
    // Every scene named: the progress says nothing is left.
    Pass t;
    t.add("/p/a1.jpg", 0, axis(0));
    // Captions are allowed but no caption model exists here; with every scene named, that makes no
    // difference to the result.
    ASSERT_TRUE(t.run({{1, {"/p/a1.jpg"}}}, Language::english, Captions::allowed).has_value());
    EXPECT_EQ(t.take(), (Events{{"scene-texts", texts({{1, scene_vocab::vocab_text(t.beach, Language::english)}})},
                                {"scene-text-progress", progress(0, 0)}}));
}

TEST(SceneText, WithoutTheCaptionFilesTheCallEndsAfterTheVocabulary) {
    Pass t;
    t.add("/p/b1.jpg", 0, axis(1));
    // Absent caption files are not an error: the call succeeds, and the progress stays at 0 of 1
    // to show that one scene has no text.
    ASSERT_TRUE(t.run({{8, {"/p/b1.jpg"}}}, Language::english, Captions::allowed).has_value());
    EXPECT_EQ(t.take(), (Events{{"scene-text-progress", progress(0, 1)}}));
    EXPECT_FALSE(fs::exists(t.dir.path() / "scene-sentences.json"));

    // A caption model that fails to load fails the call with its text; the slot stays empty.
    t.caption_models();
    // Valid JSON of the wrong shape: the file is there and listed, so the call goes on to load it
    // and fails while parsing.
    testsupport::write_file(t.models / florence::kTokenizer, "[]");
    testsupport::list_models(t.models);
    const auto r = t.run({{8, {"/p/b1.jpg"}}}, Language::english, Captions::allowed);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("invalid type"), std::string::npos) << r.error();
    EXPECT_FALSE(t.engine->florence.get());
}

TEST(SceneText, CaptionsTheFewestFacesPhotoOnceAndKeepsTheSentence) {
    Pass t;
    t.caption_models();
    // b2 and b3 tie at zero faces, and the saved file below shows that b2, the earlier in the
    // scene's list, is taken. In scene 2 b2 beats c1, which has one face.
    t.add("/p/b1.jpg", 2, axis(1));
    t.add("/p/b2.jpg", 0, axis(1));
    t.add("/p/b3.jpg", 0, axis(1));
    t.add("/p/c1.jpg", 1, {});
    // Scene 2 shares scene 1's chosen photo; scene 3 has nothing cached.
    const std::vector<SceneReq> scenes = {
        {1, {"/p/b1.jpg", "/p/b2.jpg", "/p/b3.jpg"}}, {2, {"/p/b2.jpg", "/p/c1.jpg"}}, {3, {"/p/none.jpg"}}};
    // An unreadable sentence file counts as empty: the call still succeeds and replaces it.
    testsupport::write_file(t.dir.path() / "scene-sentences.json", "{\"broken\":");
    ASSERT_TRUE(t.run(scenes, Language::english, Captions::allowed).has_value());
    // Scene 3 gets no text, yet it still moves the progress from 2 to 3, so the count ends at the
    // total.
    EXPECT_EQ(t.take(), (Events{{"scene-text-progress", progress(0, 3)},
                                {"scene-text", one(1, "A dog on a beach")},
                                {"scene-text-progress", progress(1, 3)},
                                {"scene-text", one(2, "A dog on a beach")},
                                {"scene-text-progress", progress(2, 3)},
                                {"scene-text-progress", progress(3, 3)}}));
    const std::string saved = t.sentences_file();
    // One entry for two scenes, keyed by the thumbnail path. The file keeps the longer sentence,
    // while the events carry the shortened one, so shortening happens again on each read.
    EXPECT_EQ(saved, engine::write_scene_sentences({{t.thumb_of("/p/b2.jpg"), "A man and a dog on a beach"}}));

    // A later run reads the file and needs neither the thumbnail nor a caption run.
    fs::remove(t.thumb_of("/p/b2.jpg"));
    t.reset_engine();
    t.add("/p/b2.jpg", 0, axis(1));
    // add has just written the thumbnail again, so it is removed a second time; the text can now
    // come only from the sentence file.
    fs::remove(t.thumb_of("/p/b2.jpg"));
    ASSERT_TRUE(t.run({{5, {"/p/b2.jpg"}}}, Language::english, Captions::allowed).has_value());
    EXPECT_EQ(t.take(), (Events{{"scene-text-progress", progress(0, 1)},
                                {"scene-text", one(5, "A dog on a beach")},
                                {"scene-text-progress", progress(1, 1)}}));
}

TEST(SceneText, ANewerCallStopsTheOlderOneWhichStillSavesItsSentences) {
    Pass t;
    t.caption_models();
    // p[4] is the digit in the name, so the character codes 49, 50 and 51 serve as shades and the
    // three thumbnails differ.
    for (const char* p : {"/p/x1.jpg", "/p/x2.jpg", "/p/x3.jpg"}) t.add(p, 0, axis(1), static_cast<uint8_t>(p[4]));
    // A newer call begins by advancing the generation, here as the first scene's text goes out.
    t.on_event = [&](std::string_view name, const json::Value&) {
        if (name == "scene-text") t.engine->scene_generation.fetch_add(1);
    };
    // Being overtaken is not a failure: the stopped call still returns a value.
    ASSERT_TRUE(
        t.run({{1, {"/p/x1.jpg"}}, {2, {"/p/x2.jpg"}}, {3, {"/p/x3.jpg"}}}, Language::english, Captions::allowed)
            .has_value());
    // The generation moves during the first "scene-text", yet the progress for that scene still
    // goes out. Nothing follows for scenes 2 and 3.
    EXPECT_EQ(t.take(), (Events{{"scene-text-progress", progress(0, 3)},
                                {"scene-text", one(1, "A dog on a beach")},
                                {"scene-text-progress", progress(1, 3)}}));
    // A single sentence is far from the eighth that triggers a save during the call, so this one
    // was written as the call stopped.
    EXPECT_EQ(t.sentences_file(),
              engine::write_scene_sentences({{t.thumb_of("/p/x1.jpg"), "A man and a dog on a beach"}}));
}

TEST(SceneText, OfTwoCallsThatWaitForTheVectorsTogetherTheNewerOneWins) {
    // The older call asks in English, the newer in Chinese; either may be let go first.
    enum class First { older, newer };
    for (First first : {First::older, First::newer}) {
        Pass t;
        t.add("/p/a1.jpg", 0, axis(0));
        const std::vector<SceneReq> scenes = {{1, {"/p/a1.jpg"}}};
        // The call sets `waiting` when it asks for the vectors, and the test sets `open` to let it
        // go on. `opened` is made from `open`, so it has to be declared after it.
        struct Gate {
            std::promise<void> waiting;
            std::promise<void> open;
            std::shared_future<void> opened = open.get_future().share();
        };
        Gate older_gate;
        Gate newer_gate;
        auto call = [&](Gate& gate, Language lang) {
            return std::thread([&t, &scenes, &gate, lang] {
                const auto done = engine::scene_text(*t.engine, scenes, lang, Captions::vocabulary_only, [&] {
                    // A promise can be set once and throws the second time, so the call must ask
                    // for the vectors no more than once.
                    gate.waiting.set_value();
                    gate.opened.wait();
                    // The span points into t.vectors without copying. That holds because both
                    // threads are joined before `t` goes out of scope.
                    return scene_vectors::Tables{nullptr, {}, std::span<const float>(t.vectors)};
                });
                EXPECT_TRUE(done.has_value());
            });
        };
        std::thread older = call(older_gate, Language::english);
        // Waits until the older call has reached the vectors before the newer one starts. This
        // fixes which call is older; only the order of release changes between the two rounds.
        older_gate.waiting.get_future().wait();
        std::thread newer = call(newer_gate, Language::chinese);
        newer_gate.waiting.get_future().wait();
        Gate& a = first == First::older ? older_gate : newer_gate;
        Gate& b = first == First::older ? newer_gate : older_gate;
        // The first call released is joined before the second gate opens, so the two never run on
        // together and the event order is settled.
        a.open.set_value();
        (first == First::older ? older : newer).join();
        b.open.set_value();
        (first == First::older ? newer : older).join();
        // The same events in both rounds: the English call sends nothing even when released first,
        // because the newer call had already begun.
        EXPECT_EQ(t.take(), (Events{{"scene-texts", texts({{1, scene_vocab::vocab_text(t.beach, Language::chinese)}})},
                                    {"scene-text-progress", progress(0, 0)}}))
            << (first == First::older ? "older let go first" : "newer let go first");
    }
}

TEST(SceneText, EveryEighthNewSentenceIsSavedDuringTheCall) {
    Pass t;
    t.caption_models();
    std::vector<SceneReq> scenes;
    for (uint64_t i = 0; i < 9; ++i) {
        const std::string path = "/p/s" + std::to_string(i) + ".jpg";
        // Shades 0, 10 and so on up to 80 give each photo its own thumbnail.
        t.add(path, 0, axis(1), static_cast<uint8_t>(10 * i));
        scenes.push_back({i, {path}});
    }
    std::string at_ninth;
    t.on_event = [&](std::string_view name, const json::Value& v) {
        // Reads the file when the ninth scene is reported done but the call has not returned.
        if (name == "scene-text-progress" && testsupport::member(v, "done").get_u64() == 9u) at_ninth = t.sentences_file();
    };
    ASSERT_TRUE(t.run(scenes, Language::english, Captions::allowed).has_value());
    // Eight of nine: the save at the eighth sentence is on disk, and the ninth is written only
    // when the call ends.
    EXPECT_EQ(engine::read_scene_sentences(at_ninth).size(), 8u) << at_ninth;
    EXPECT_EQ(engine::read_scene_sentences(t.sentences_file()).size(), 9u);
}

// The piece literals are split after \x81 because a hex escape takes in every hex digit that
// follows, and letters such as A, d or b would become part of it.
TEST(SceneText, ChineseTextsFromTheTranslatorAndTheVocabulary) {
    Pass t;
    t.caption_models();
    // The display text "A dog on a beach" is 5 pieces, 6 ids with the end; with "." it is 7.
    // The decoder answers Latin letters except to a 7-id source, which gets 海滩上的狗.
    const std::vector<std::string> pieces = {
        "\xe2\x96\x81"
        "A",
        "\xe2\x96\x81"
        "dog",
        "\xe2\x96\x81"
        "on",
        "\xe2\x96\x81"
        "a",
        "\xe2\x96\x81"
        "beach",
        ".",
        "\xe2\x96\x81\xe6\xb5\xb7\xe6\xbb\xa9",
        "\xe4\xb8\x8a",
        "\xe7\x9a\x84",
        "\xe7\x8b\x97",
        "x"};
    // Ids: pieces start at 2, so ▁海滩 is 8, 上 9, 的 10, 狗 11, x 12.
    testsupport::opus_mt_files(t.models, pieces, R"([{"12":5},{"0":5}])", 100,
                               R"({"input":"encoder_attention_mask","axis":1,"equals":7,)"
                               R"("rows":[{"8":5},{"9":5},{"10":5},{"11":5},{"0":5}]})");
    testsupport::list_models(t.models);
    t.add("/p/a1.jpg", 0, axis(0));
    t.add("/p/b1.jpg", 0, axis(1));
    ASSERT_TRUE(t.run({{1, {"/p/a1.jpg"}}, {2, {"/p/b1.jpg"}}}, Language::chinese, Captions::allowed).has_value());
    // The pieces 8 to 11 joined, without the word mark in front of the first.
    const std::string zh = "\xe6\xb5\xb7\xe6\xbb\xa9\xe4\xb8\x8a\xe7\x9a\x84\xe7\x8b\x97";
    EXPECT_EQ(t.take(), (Events{{"scene-texts", texts({{1, scene_vocab::vocab_text(t.beach, Language::chinese)}})},
                                {"scene-text-progress", progress(0, 1)},
                                {"scene-text", one(2, zh)},
                                {"scene-text-progress", progress(1, 1)}}));

    // Translations that all carry Latin letters: the first one stands.
    auto& opus = *t.engine->opus_mt.get();
    // "x" comes back although acceptable_translation refuses Latin letters: with no acceptable
    // candidate the caller gets a poor text and not an empty one.
    EXPECT_EQ(engine::chinese_text(opus, "dog on snow"), "x");
    EXPECT_EQ(engine::chinese_text(opus, "A dog on a beach"), zh);
}

TEST(SceneText, PhotosCachedWithoutAnEmbeddingAreEmbeddedFromTheirThumbnails) {
    Pass t;
    // A ViT-B/32 stand-in whose embedding is the first 512 values of its picture, and its head.
    fs::copy_file(testsupport::model(R"({"kind":"take","inputs":[{"name":"pixel_values","shape":["N",3,224,224]}],)"
                                     R"("outputs":[{"name":"image_embeds","shape":["N",512]}]})"),
                  t.models / scorer::kB32Fp16);
    // 512 zeros joined by commas, one weight for each value of the embedding. The index test keeps
    // a comma from leading the list.
    std::string weights;
    for (int i = 0; i < 512; ++i) weights += (i ? ",0" : "0");
    testsupport::write_file(t.models / scorer::kB32Head, "{\"weight\":[" + weights + "],\"bias\":0}");
    testsupport::list_models(t.models);
    // No embedding and the same shade for both, so the two thumbnails have equal pixels and give
    // the same embedding.
    t.add("/p/n1.jpg", 0, {}, 40);
    t.add("/p/n2.jpg", 0, {}, 40);
    // The vocabulary names the direction of that thumbnail's embedding.
    auto clip = scorer::load_scorer(*t.engine, scorer::Reach::full, scorer::Tier::fast);
    ASSERT_TRUE(clip.has_value()) << clip.error();
    const auto img = media::decode_native(t.thumb_of("/p/n1.jpg")).value();
    // Points the beach row along the embedding the model gives for this thumbnail, in place of
    // axis(0). It must be set before the run that expects the name.
    t.vectors = vocab_vectors(t.beach, scorer::embed_image(**clip, img).value());
    ASSERT_TRUE(t.run({{4, {"/p/n1.jpg", "/p/n2.jpg"}}}, Language::english, Captions::vocabulary_only).has_value());
    EXPECT_EQ(t.take(), (Events{{"scene-texts", texts({{4, scene_vocab::vocab_text(t.beach, Language::english)}})},
                                {"scene-text-progress", progress(0, 0)}}));
    // A thumbnail that cannot be decoded adds nothing.
    testsupport::write_file(t.thumb_of("/p/n1.jpg"), "not a picture");
    // Both are overwritten, since one readable thumbnail could still name the scene. The next run
    // finds no name, so the embeddings of the run before were not reused.
    testsupport::write_file(t.thumb_of("/p/n2.jpg"), "not a picture");
    ASSERT_TRUE(t.run({{4, {"/p/n1.jpg", "/p/n2.jpg"}}}, Language::english, Captions::vocabulary_only).has_value());
    EXPECT_EQ(t.take(), (Events{{"scene-text-progress", progress(0, 1)}}));
}

TEST(SceneText, AcceptableTranslations) {
    // A text must be non-empty, hold no Latin letter, and not repeat a character directly or with
    // one other between. A space between two different characters is fine.
    const std::pair<std::string, bool> cases[] = {
        {"\xe6\xb5\xb7\xe6\xbb\xa9\xe4\xb8\x8a\xe7\x9a\x84\xe7\x8b\x97", true},  // 海滩上的狗
        {"\xe6\xb5\xb7\xe6\xbb\xa9x", false},                                    // a Latin letter
        {"\xe7\x8b\x97\xe7\x8b\x97", false},                                     // AA
        {"\xe7\x8b\x97\xe4\xb8\x8a\xe7\x8b\x97", false},                         // ABA
        {"\xe7\x8b\x97\xe4\xb8\x8a\xe7\x8b\x97\xe4\xb8\x8a", false},             // ABAB
        {"\xe7\x8b\x97 \xe4\xb8\x8a", true},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(engine::acceptable_translation(text), want) << text;
}

TEST(SceneText, SentenceFileFormat) {
    using Map = std::map<std::string, std::string>;
    // Space around the object is allowed, and of two equal keys the last wins. A value that is not
    // a string, another top-level type, trailing text or empty input gives an empty map and no
    // error.
    const std::pair<std::string, Map> reads[] = {
        {"{}", {}},
        {" \n{\"/t/a.jpg\":\"A dog\",\"/t/b.jpg\":\"A \\\"cat\\\"\"}\t",
         {{"/t/a.jpg", "A dog"}, {"/t/b.jpg", "A \"cat\""}}},
        {"{\"a\":\"1\",\"a\":\"2\"}", {{"a", "2"}}},
        {"{\"a\":1}", {}},
        {"[\"a\"]", {}},
        {"{\"a\":\"b\"} x", {}},
        {"", {}},
    };
    for (const auto& [text, want] : reads) EXPECT_EQ(engine::read_scene_sentences(text), want) << text;
    EXPECT_EQ(engine::write_scene_sentences({}), "{}");
    // Quotes and line breaks are escaped in keys and values alike, and the output has no spaces.
    EXPECT_EQ(engine::write_scene_sentences({{"/t/a\"b.jpg", "A\nB"}, {"/t/c.jpg", "C"}}),
              "{\"/t/a\\\"b.jpg\":\"A\\nB\",\"/t/c.jpg\":\"C\"}");
}

TEST(SceneText, SceneRequestsFromCommandArguments) {
    // A request may be an object with id and paths or an array holding the two in that order. The
    // second id is 2^64 - 1, the largest uint64_t, which a double could not hold exactly.
    const auto ok =
        engine::parse_scene_reqs(json::parse(R"([{"id":3,"paths":["/a","/b"]},[18446744073709551615,[]]])").value());
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, (std::vector<SceneReq>{{3, {"/a", "/b"}}, {18446744073709551615ull, {}}}));
    // Each of these is valid JSON, so the refusal comes from the request parser: negative or
    // fractional id, array too short, no id, a path that is not a string, and a top level that is
    // not an array.
    for (const char* bad : {R"([{"id":-1,"paths":[]}])", R"([{"id":1.5,"paths":[]}])", R"([[1]])", R"([{"paths":[]}])",
                            R"([{"id":1,"paths":[2]}])", R"({"id":1})"}) {
        EXPECT_FALSE(engine::parse_scene_reqs(json::parse(bad).value()).has_value()) << bad;
    }
}

}  // namespace
