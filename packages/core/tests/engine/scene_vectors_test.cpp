// The scene vectors made from the search pack's text encoder: made once into the data
// folder with the encoder files' digests, read back and checked, made again when damaged
// or when the pack changes, used by the group pass and the scene text pass, never in the
// way of a scan, and always second to a compiled-in table.
#include "engine/scene_vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "base/seams.h"
#include "engine/scan.h"
#include "engine/scene.h"
#include "fakes.h"
#include "json/json.h"
#include "library/media.h"
#include "listedmodels.h"
#include "search/textsearch.h"
#include "testsupport.h"
#include "tokenizers.h"

namespace {

namespace fs = std::filesystem;
using scene_vectors::Compiled;

// Empty tables passed in place of the build's own, so prepare and tables take the path that makes
// vectors whether or not this build compiles tables in. With its argument left out, prepare uses
// the build's tables.
constexpr Compiled kNoneCompiled{};

// Every text the vectors are made from.
std::vector<std::string> all_texts() {
    std::vector<std::string> texts(scene_vectors::class_prompts().begin(), scene_vectors::class_prompts().end());
    const auto vocab = scene_vectors::vocab_texts();
    texts.insert(texts.end(), vocab.begin(), vocab.end());
    return texts;
}

// The stand-in encoder: token rows of a seeded table, `width` wide.
std::string encoder_spec(size_t vocab, int width) {
    // The width appears twice and must agree: once as the size of a table row and once as the last
    // dimension of the declared output. The inputs and the output share the symbolic length "n",
    // so one model takes texts of differing token counts.
    return R"({"kind":"embed","vocab":)" + std::to_string(vocab) + R"(,"width":)" + std::to_string(width) +
           R"(,"inputs":[{"name":"input_ids","dtype":"int64","shape":[1,"n"]},)"
           R"({"name":"attention_mask","dtype":"int64","shape":[1,"n"]}],)"
           R"("outputs":[{"name":"last_hidden_state","shape":[1,"n",)" +
           std::to_string(width) + "]}]}";
}

// A seeded 512 x 768 projection.
std::string projection(uint32_t seed) {
    // Seeding makes the bytes a function of the seed alone. Installing with the same seed gives
    // the same file and digest, while a different seed gives what the program sees as another
    // pack.
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> w(512 * 768);
    for (float& x : w) x = normal(rng);
    // The file is the bare floats in native byte order with no header: 512 * 768 values of 4
    // bytes, 1,572,864 bytes in all.
    return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(float));
}

// Vector i of a flat table; vector 3, for instance, is values 1536 to 2047. The result only points
// into the table, so the table must outlive it, and i must be a row the table has.
std::span<const float> row(std::span<const float> table, size_t i) { return table.subspan(i * 512, 512); }

// The class vectors lie in the order of SCENE_LABELS, so a label's position is also its row. An
// unknown word gives the label count, one past the last row, so callers pass only words that are
// labels.
size_t class_index(std::string_view word) {
    const auto& labels = analyze::SCENE_LABELS;
    return static_cast<size_t>(std::find(labels.begin(), labels.end(), word) - labels.begin());
}

// SIZE_MAX marks a phrase that is not in the vocabulary. Check for it before using the result as a
// row, since row() multiplies it without a check.
size_t vocab_row(std::string_view phrase) {
    const auto rows = scene_vocab::rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].phrase == phrase) return i;
    }
    return SIZE_MAX;
}

// Keeps the events an engine sends, as name and JSON text in order of arrival. The sink holds a
// pointer to this object, so it has to outlive each engine given that sink; Machine sees to this
// by declaring events before engine. The mutex lets an event arrive from another thread while
// named() reads.
struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> list;
    engine::EventSink sink() {
        return [this](std::string_view name, const json::Value& v) {
            std::lock_guard lock(mutex);
            // Both the name and the value are turned into owned strings, as the arguments are only
            // borrowed for the length of the call.
            list.emplace_back(std::string(name), json::to_string(v));
        };
    }
    std::vector<std::string> named(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [n, v] : list) {
            if (n == name) out.push_back(v);
        }
        return out;
    }
};

// A data folder with its models folder, the Engine of one start, and a shoot of two photos
// whose analysis stand-in gives the embeddings the test chooses.
struct Machine {
    // Declared first and therefore destroyed last, so the folder is still there while the engine,
    // the helper and the log redirection are torn down.
    testsupport::TempDir dir;
    applog::ScopedLogDir logs{dir.path()};
    engine::ScopedRegistration<engine::ImageHelper> helper{engine::IMAGE_HELPER,
                                                           std::make_unique<fakes::ImageHelper>()};
    fs::path data = dir / "data";
    fs::path models = data / "models";
    fs::path shoot = dir / "shoot";
    Events events;
    std::shared_ptr<engine::Engine> engine;
    std::map<std::string, std::vector<float>> embeddings;  // photo name -> its embedding

    Machine() {
        fs::create_directories(models);
        fs::create_directories(shoot);
        // One picture serves under both names. The tests tell the photos apart by the embedding
        // chosen for each file name, not by their pixels.
        const fs::path sample =
            testsupport::photo(dir / "sample.jpg", {"jpeg", "--size", "128x96", "--pattern", "noise"});
        for (const char* name : {"a.jpg", "b.jpg"}) fs::copy_file(sample, shoot / name);
        start();
    }
    // A fresh Engine over the same folders, as at the program's next start.
    void start() {
        // The new engine is built before the assignment lets go of the old one. Only the folders,
        // the models in them and the recorded events carry over, so vectors found after a start
        // must have come from the file or been made anew.
        engine = std::make_shared<engine::Engine>(engine::Folders{data, data / "thumbs", models, models}, "test",
                                                  events.sink());
    }
    // The search pack's three files from the stand-ins, listed as the catalogue's files.
    void install(uint32_t projection_seed = 1, int width = 768) {
        // The tokenizer is built from the very texts the program will encode, so their words are
        // in its vocabulary.
        const std::string tokenizer = testsupport::wordpiece_for(all_texts());
        // Each key of the tokenizer's JSON is followed by a colon, so counting colons gives at
        // least as many table rows as there are tokens, without parsing. Extra rows do no harm; a
        // missing one would leave a token id without a row.
        const size_t vocab = std::count(tokenizer.begin(), tokenizer.end(), ':') + 1;
        // Overwriting is needed because a test may install a second pack over the first; copy_file
        // would otherwise fail on the existing file.
        fs::copy_file(testsupport::model(encoder_spec(vocab, width)), models / textsearch::kEncoderFile,
                      fs::copy_options::overwrite_existing);
        testsupport::write_file(models / textsearch::kTokenizerFile, tokenizer);
        testsupport::write_file(models / textsearch::kProjectionFile, projection(projection_seed));
        // Comes last because it lists the files as they now stand. A test that swaps one of them
        // afterwards has to call it again.
        testsupport::list_models(models);
    }
    fs::path file() const { return data / scene_vectors::kFileName; }
    std::string log() const {
        // A log that was never written reads as empty, so a search for a line in it simply finds
        // nothing.
        return fs::exists(dir / "app.log") ? testsupport::read_file(dir / "app.log") : std::string();
    }
    scene_vectors::Vectors read_back() const {
        auto v = scene_vectors::parse(testsupport::read_file(file()));
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. On failure the caller gets empty vectors, and the size checks that follow stop
        // it. The error is read only when the check fails.
        EXPECT_TRUE(v.has_value()) << v.error();
        return v.value_or(scene_vectors::Vectors{});
    }

    // A scan of the shoot; its photos by name with their scene classes.
    std::map<std::string, std::string> scan() {
        engine::ScanServices s;
        s.model_key = "none";
        // Stands in for the whole analysis of one photo: it makes a real thumbnail, but takes the
        // embedding from the test instead of a model.
        s.analyze = [this](const std::string& path, const engine::PhotoContext& ctx) -> Result<photo::Photo> {
            photo::Photo p;
            p.path = path;
            p.width = 128;
            p.height = 96;
            TRY(media::ensure_thumb(p, 0, ctx.previews_folder));
            // A photo the test gave no embedding gets an empty one, as the lookup adds an empty
            // vector under its name.
            p.emb = embeddings[fs::path(path).filename().string()];
            p.media_done = p.faces_done = true;
            return p;
        };
        engine::ScanOptions o;
        o.key = "p";
        o.folders = {shoot.string()};
        // Tests scan the same unchanged files several times, with other embeddings or after the
        // vectors have been made, so each call asks for a forced scan.
        o.force = true;
        auto photos = engine::scan(engine, o, s);
        // A failed scan is recorded as a test failure here, and the loop below then runs over an
        // empty list.
        EXPECT_TRUE(photos.has_value()) << photos.error();
        std::map<std::string, std::string> kinds;
        for (const auto& p : photos.value_or(std::vector<photo::Photo>{})) {
            kinds[fs::path(p.path).filename().string()] = p.kind;
        }
        return kinds;
    }
};

void skip_with_compiled_tables() {
    if (!scene_vectors::compiled().classes_512.empty()) GTEST_SKIP() << "this build compiles the tables in";
}

TEST(SceneVectors, MadeOnceFromTheSearchPackThenUsedByTheGroupPassAndTheVocabulary) {
    skip_with_compiled_tables();
    Machine m;
    // Without the search pack nothing is made and no photo gets a class.
    scene_vectors::prepare(*m.engine);
    EXPECT_FALSE(fs::exists(m.file()));
    EXPECT_TRUE(scene_vectors::tables(*m.engine).classes.v512.empty());
    // 512 values of 0.0442 have a squared length of about 1.0003, so this is a proper unit
    // embedding. It stays without a class because there is no table to compare it with.
    m.embeddings = {{"a.jpg", std::vector<float>(512, 0.0442f)}};
    EXPECT_EQ(m.scan()["a.jpg"], "");

    m.install();
    scene_vectors::prepare(*m.engine);
    const scene_vectors::Vectors v = m.read_back();
    // 14 classes and 565 vocabulary texts, the latter being 550 phrases followed by 15 rejection
    // prompts, at 512 values each.
    ASSERT_EQ(v.classes.size(), 14u * 512);
    ASSERT_EQ(v.vocab.size(), 565u * 512);
    auto digest = [&](std::string_view name) {
        return testsupport::sha256_hex(testsupport::read_file(m.models / name));
    };
    // The names are spelled out so that a change to the file-name constants shows up here. The
    // order matters too: later tests take entry 1 as the tokenizer and entry 2 as the projection.
    const scene_vectors::Digests want = {{"text_multilingual_qint8.onnx", digest(textsearch::kEncoderFile)},
                                         {"text_multilingual_tokenizer.json", digest(textsearch::kTokenizerFile)},
                                         {"text_multilingual_dense.bin", digest(textsearch::kProjectionFile)}};
    EXPECT_EQ(v.encoder, want);
    // In the search's own space: the "food" vector is the search's embedding of its prompt.
    auto encoder = textsearch::open_encoder(m.models);
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    const auto food = textsearch::embed_text(**encoder, {"a photo of food"}).value();
    // Compared bit for bit, without a tolerance: the stored vector must have come through the same
    // encoding as a search query and survived the trip through the file unchanged.
    EXPECT_TRUE(std::equal(food.begin(), food.end(), row(v.classes, class_index("food")).begin()));
    // Distinct texts, distinct directions: each class is nearest to itself.
    for (size_t i = 0; i < 14; ++i) {
        for (size_t j = 0; j < 14; ++j) {
            // A vector's product with itself is about 1, so the diagonal is left out; any other
            // pair has to stay clearly below that.
            if (i != j) {
                EXPECT_LT(analyze::dot(row(v.classes, i), row(v.classes, j)), 0.9f) << i << " " << j;
            }
        }
    }

    // The next start reads the file back and checks it; nothing is made or written again.
    const auto written = fs::last_write_time(m.file());
    m.start();
    // Each photo gets a class vector itself as its embedding. Its product with that class is about
    // 1 and with any other below 0.9, so the expected class is beyond doubt.
    m.embeddings = {{"a.jpg", std::vector<float>(row(v.classes, class_index("food")).begin(),
                                                 row(v.classes, class_index("food")).end())},
                    {"b.jpg", std::vector<float>(row(v.classes, class_index("vehicle")).begin(),
                                                 row(v.classes, class_index("vehicle")).end())}};
    m.scan();  // starts the reading in the background
    // The first scan may end before the background reading does, so its result is ignored. Only a
    // scan started after this wait is certain to find the vectors loaded.
    scene_vectors::wait_idle(*m.engine);
    EXPECT_EQ((m.scan()), (std::map<std::string, std::string>{{"a.jpg", "food"}, {"b.jpg", "vehicle"}}));
    EXPECT_EQ(fs::last_write_time(m.file()), written);
    // Reading a good file must leave no line in the log, so any mention of the vectors counts as a
    // failure.
    EXPECT_EQ(m.log().find("scene vectors"), std::string::npos) << m.log();

    // A scene whose photos lie next to a phrase's vector is named by it.
    const size_t beach = vocab_row("a sandy beach");
    ASSERT_NE(beach, SIZE_MAX);
    // scene_text is given paths, not embeddings, so the photo's embedding is put into the analysis
    // cache beforehand. No file exists at this path; the cache entry is all there is.
    m.engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        auto e = std::make_shared<cache::Entry>();
        e->photo.path = "/p/beach.jpg";
        e->emb.assign(row(v.vocab, beach).begin(), row(v.vocab, beach).end());
        cache::ensure_loaded(slot, m.data).entries[e->photo.path] = e;
    });
    ASSERT_TRUE(engine::scene_text(*m.engine, {{7, {"/p/beach.jpg"}}}, scene_vocab::Language::english,
                                   engine::Captions::vocabulary_only)
                    .has_value());
    // The phrase "a sandy beach" is shown without its article and with a capital. The exact list
    // also proves that one event was sent, carrying the scene's own id.
    EXPECT_EQ(m.events.named("scene-texts"), std::vector<std::string>{R"([{"id":7,"text":"Sandy beach"}])"});
}

TEST(SceneVectors, ADamagedOrMismatchedFileIsMadeAgain) {
    Machine m;
    m.install();
    scene_vectors::prepare(*m.engine, kNoneCompiled);
    // The file's exact bytes are the yardstick for the rest of the test: making is repeatable, so
    // vectors made again from the same pack must give this same text.
    const std::string good = testsupport::read_file(m.file());
    const scene_vectors::Vectors v = m.read_back();
    // Applies one change to a copy of the good vectors and writes it with the program's own
    // writer, so each sample is wrong in that one respect and well formed otherwise.
    auto with = [&](auto change) {
        scene_vectors::Vectors w = v;
        change(w);
        return scene_vectors::file_text(w);
    };

    // What the reading refuses as damaged.
    const std::pair<std::string, std::string> damaged[] = {
        {good.substr(0, good.size() / 2), "EOF while parsing a string"},
        {"[]", "not a JSON object"},
        {with([](auto& w) { w.classes.resize(w.classes.size() - 512); }), "classes: 26624 bytes, 28672 expected"},
        {with([](auto& w) { w.vocab.resize(w.vocab.size() + 512, 0.0442f); }),
         "vocabulary: 1159168 bytes, 1157120 expected"},
        {with([](auto& w) { w.vocab[3 * 512 + 7] += 0.5f; }), "vocabulary: vector 3 is not of unit length"},
        {with([](auto& w) { w.classes[13 * 512] = NAN; }), "classes: vector 13 is not of unit length"},
        {with([](auto& w) { w.encoder[1].second = "x"; }),
         "encoder: text_multilingual_tokenizer.json: not a SHA-256 digest"},
        {with([](auto& w) { w.encoder.clear(); }), "encoder: missing"},
    };
    // The byte counts follow from 4-byte floats: 14 * 512 * 4 is 28672 and one class fewer is
    // 26624; 565 * 512 * 4 is 1157120 and one vector more is 1159168. The added vector is itself
    // of unit length, so only the size can be at fault. Index 3 * 512 + 7 lies in vector 3, which
    // the message has to name.
    for (const auto& [text, why] : damaged) {
        auto read = scene_vectors::parse(text);
        ASSERT_FALSE(read.has_value()) << why;
        EXPECT_NE(read.error().find(why), std::string::npos) << read.error();
    }

    // At the next start a damaged file is set aside and one made from other encoder files
    // replaced; either way the vectors are made again and used.
    const std::pair<std::string, bool> cases[] = {
        {with([](auto& w) { w.vocab[3 * 512 + 7] += 0.5f; }), true},
        {with([](auto& w) { w.encoder[2].second = std::string(64, 'a'); }), false},
    };
    // The two files fail in different ways. The first does not pass the reading and is kept under
    // another name; the second has a well-formed digest of 64 hex digits and reads without error,
    // but does not match the installed projection, so it is simply overwritten.
    for (const auto& [text, set_aside] : cases) {
        SCOPED_TRACE(set_aside ? "damaged" : "other encoder files");
        // The name a damaged file is set aside under ends in the time, so the clock is fixed to
        // make that name known in advance.
        const seams::ScopedClock clock(1'700'000'000);
        const fs::path aside = m.file().string() + ".corrupt-1700000000";
        testsupport::write_file(m.file(), text);
        m.start();
        scene_vectors::prepare(*m.engine, kNoneCompiled);
        EXPECT_EQ(testsupport::read_file(m.file()), good);
        EXPECT_EQ(fs::exists(aside), set_aside);
        if (set_aside) {
            EXPECT_EQ(testsupport::read_file(aside), text);
            // Both rounds use the same fixed time and so the same name. Left in place, this file
            // would make the second round look as if it had set one aside.
            fs::remove(aside);
        }
        EXPECT_EQ(scene_vectors::tables(*m.engine, kNoneCompiled).classes.v512.size(), 14u * 512);
    }

    // Another pack (here another projection): other digests, other vectors, made at once.
    m.install(2);
    // No new start here: the running engine, which already holds the first pack's vectors, has to
    // notice the changed file by itself.
    scene_vectors::prepare(*m.engine, kNoneCompiled);
    const scene_vectors::Vectors changed = m.read_back();
    EXPECT_NE(changed.encoder[2], v.encoder[2]);
    // Only the seed changed, so the encoder model is the same file as before and keeps its digest.
    // One differing file out of three is enough to make the vectors again.
    EXPECT_EQ(changed.encoder[0], v.encoder[0]);
    EXPECT_NE(changed.classes, v.classes);
    const auto t = scene_vectors::tables(*m.engine, kNoneCompiled);
    EXPECT_EQ(std::vector<float>(t.classes.v512.begin(), t.classes.v512.end()), changed.classes);

    // The pack removed: its vectors are no longer used, and the file stays for its return.
    for (const auto& [name, digest] : v.encoder) fs::remove(m.models / name);
    scene_vectors::prepare(*m.engine, kNoneCompiled);
    // The tables have to be empty although the engine held vectors a moment ago and a readable
    // file is still on disk: without the encoder files there is nothing to match the digests
    // against.
    EXPECT_TRUE(scene_vectors::tables(*m.engine, kNoneCompiled).classes.v512.empty());
    EXPECT_TRUE(scene_vectors::tables(*m.engine, kNoneCompiled).vocab.empty());
    EXPECT_TRUE(fs::exists(m.file()));
}

TEST(SceneVectors, AFailedMakingIsLoggedOnceAndTheScanCompletes) {
    skip_with_compiled_tables();
    // Each token row is a multiple of the all-ones vector. Averaging such rows and applying a
    // linear projection leaves texts that differ in length only, not in direction, so no class
    // could be told from another.
    const std::string pass = R"({"kind":"pass","width":768,)"
                             R"("inputs":[{"name":"input_ids","dtype":"int64","shape":[1,"n"]},)"
                             R"({"name":"attention_mask","dtype":"int64","shape":[1,"n"]}],)"
                             R"("outputs":[{"name":"last_hidden_state","shape":[1,"n",768]}]})";
    const std::pair<std::optional<std::string>, std::string> encoders[] = {
        // Token rows that do not fit the projection.
        {std::nullopt, "\"a portrait photo of a person\": unexpected text model output"},
        // Every text one direction (each token's id repeated along its row).
        {pass, "the text encoder gives \"a portrait photo of a person\" and \"a photo of a group of people\" one "
               "direction"},
    };
    for (const auto& [spec, why] : encoders) {
        SCOPED_TRACE(why);
        // A new machine for each case gives it a log and an engine of its own, so one failure
        // cannot hide or double the other's line.
        Machine m;
        // Rows 700 wide against a projection that takes 768 are the first case's fault. The second
        // case replaces this encoder with one of the right width.
        m.install(1, 700);
        if (spec) {
            fs::copy_file(testsupport::model(*spec), m.models / textsearch::kEncoderFile,
                          fs::copy_options::overwrite_existing);
            testsupport::list_models(m.models);
        }
        m.embeddings = {{"a.jpg", std::vector<float>(512, 0.0442f)}};
        EXPECT_EQ(m.scan()["a.jpg"], "");
        scene_vectors::wait_idle(*m.engine);
        EXPECT_EQ(m.scan()["a.jpg"], "");
        // Waits again before the log is read, so that a second attempt, had the second scan
        // started one, would already have written its line.
        scene_vectors::wait_idle(*m.engine);
        const std::string log = m.log();
        const std::string line = "scene vectors: could not be made with the search pack's text encoder: " + why;
        ASSERT_NE(log.find(line), std::string::npos) << log;
        // The first and the last occurrence being at the same place means the line is there
        // exactly once; the assertion above has ruled out that both are simply not found.
        EXPECT_EQ(log.find(line), log.rfind(line)) << "tried again for the same files";
        EXPECT_FALSE(fs::exists(m.file()));
    }
}

TEST(SceneVectors, TheScanDoesNotWaitForTheMaking) {
    skip_with_compiled_tables();
    Machine m;
    m.install();
    // The test encodes the prompt itself because the photo needs its embedding before the program
    // has made any vectors to copy it from.
    auto encoder = textsearch::open_encoder(m.models);
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    m.embeddings = {{"a.jpg", textsearch::embed_text(**encoder, {"a photo of food"}).value()}};
    // The making is held at its last step, the file's rename, for the whole first scan.
    seams::ScopedHold hold(seams::FsOp::rename, std::string(scene_vectors::kFileName));
    // The hold is released only after this call returns, so a scan that waited for the vectors
    // would never get here. The photo has no class yet, as the file is not in place.
    EXPECT_EQ(m.scan()["a.jpg"], "");
    // Proves that the making did reach the rename, so the scan above really ran without it and not
    // merely before a making that never began.
    EXPECT_TRUE(hold.wait_held(std::chrono::seconds(60)));
    hold.release();
    scene_vectors::wait_idle(*m.engine);
    EXPECT_EQ(m.scan()["a.jpg"], "food");
}

TEST(SceneVectors, ACompiledInTableWins) {
    Machine m;
    m.install();
    scene_vectors::prepare(*m.engine, kNoneCompiled);
    // Kept for the whole first half of the test: its vocabulary is compared by address further
    // down, to show where a table that is not compiled in comes from.
    const auto made = scene_vectors::tables(*m.engine, kNoneCompiled);
    ASSERT_EQ(made.classes.v512.size(), 14u * 512);
    ASSERT_EQ(made.vocab.size(), 565u * 512);
    // No 768-value table can be made: those embeddings get no class.
    EXPECT_TRUE(made.classes.v768.empty());
    // 768 values of 0.036 have a squared length of about 0.995, so the embedding is near unit
    // length and is refused for want of a table of its width.
    EXPECT_EQ(analyze::scene_class(std::vector<float>(768, 0.036f), 0, made.classes), "");

    // Filler tables of the right sizes. Compiled only refers to them, so they stay alive as named
    // variables until the end of the test.
    const std::vector<float> classes(14 * 512, 0.0442f), vocab(565 * 512, 0.0442f), wide(14 * 768, 0.036f);
    const auto both = scene_vectors::tables(*m.engine, Compiled{classes, wide, vocab});
    // Addresses are compared, not values: the tables handed out have to be the compiled-in ones
    // themselves.
    EXPECT_EQ(both.classes.v512.data(), classes.data());
    EXPECT_EQ(both.classes.v768.data(), wide.data());
    EXPECT_EQ(both.vocab.data(), vocab.data());
    // The choice is made table by table. With only the classes compiled in, the vocabulary still
    // comes from the vectors the engine made.
    const auto classes_only = scene_vectors::tables(*m.engine, Compiled{classes, {}, {}});
    EXPECT_EQ(classes_only.classes.v512.data(), classes.data());
    EXPECT_EQ(classes_only.vocab.data(), made.vocab.data());

    // A build with both 512-value tables makes nothing.
    fs::remove(m.file());
    m.start();
    scene_vectors::prepare(*m.engine, Compiled{classes, {}, vocab});
    EXPECT_FALSE(fs::exists(m.file()));
    // Asking without compiled tables shows that nothing was kept in memory either, not only that
    // no file was written.
    EXPECT_TRUE(scene_vectors::tables(*m.engine, kNoneCompiled).classes.v512.empty());
}

TEST(SceneVectors, TheScriptWritesTheVectorsTheProgramKeepsForABuildToCompileIn) {
    Machine m;
    m.install();
    scene_vectors::prepare(*m.engine, kNoneCompiled);
    const scene_vectors::Vectors v = m.read_back();
    const fs::path out = m.dir / "out";
    fs::create_directories(out);
    // The program the script runs checks the stand-ins against the catalogue as the program does.
    setenv("ZL_MODEL_CATALOGUE", testsupport::listed_catalogue(m.models).c_str(), 1);
    const auto r = testsupport::run({"/usr/bin/python3",
                                     (testsupport::source_dir() / "tools/scene_vectors/make_scene_vectors.py").string(),
                                     "--search-pack", m.models.string(), "--maker",
                                     (testsupport::bin_dir() / "zl-scene-vectors").string(), "--out", out.string()});
    // Done before the assertion below, which leaves the test at once on failure and would
    // otherwise let the variable reach later tests in this process.
    unsetenv("ZL_MODEL_CATALOGUE");
    ASSERT_EQ(r.status, 0) << r.out;
    // The script's files are expected to be raw native floats, so the vectors are viewed as bytes
    // and compared exactly.
    auto bytes = [](const std::vector<float>& f) {
        return std::string(reinterpret_cast<const char*>(f.data()), f.size() * sizeof(float));
    };
    EXPECT_EQ(testsupport::read_file(out / "scene_vectors_512.f32"), bytes(v.classes));
    EXPECT_EQ(testsupport::read_file(out / "scene_vocab_vectors.f32"), bytes(v.vocab));
    EXPECT_FALSE(fs::exists(out / "scene_vectors_768.f32"));
}

TEST(SceneVectors, PromptsAreTheScriptsOwn) {
    const auto r = testsupport::run({"/usr/bin/python3",
                                     (testsupport::source_dir() / "tools/scene_vectors/make_scene_vectors.py").string(),
                                     "--print-prompts"});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto doc = json::parse(r.out).value();
    auto strings = [&](std::string_view key) {
        std::vector<std::string> out;
        for (const auto& s : *doc.find(key)->get_array()) out.push_back(*s.get_string());
        return out;
    };
    EXPECT_EQ(strings("classes"), std::vector<std::string>(scene_vectors::class_prompts().begin(),
                                                           scene_vectors::class_prompts().end()));
    EXPECT_EQ(strings("rejection"), std::vector<std::string>(scene_vectors::rejection_prompts().begin(),
                                                             scene_vectors::rejection_prompts().end()));
    const auto texts = scene_vectors::vocab_texts();
    ASSERT_EQ(texts.size(), 565u);
    // The prefix is taken from the script's output and the phrase is row 0 of the vocabulary, so a
    // change of wording on either side alone fails here.
    EXPECT_EQ(texts[0], *testsupport::member(doc, "vocabulary_prefix").get_string() + "a green grass lawn");
    // The 550 phrases take up indices 0 to 549, so the first rejection prompt follows at 550.
    EXPECT_EQ(texts[550], scene_vectors::rejection_prompts()[0]);
}

}  // namespace
