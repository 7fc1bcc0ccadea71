/*
 * Supplies the text vectors that photos are matched against for scene classes and vocabulary
 * names, and makes those the build does not carry. Preparing them identifies the installed encoder
 * files by digest, then looks for matching vectors in memory, then in the data folder's file, and
 * otherwise runs the encoder. Each engine has one shared state with two locks: one for the long
 * work, one for short looks at the result. Readers take what is ready without waiting for the work
 * and hold it through a shared pointer, so a replacement does not invalidate their views. The work
 * can also run on a background thread, whose end wait_idle waits for.
 */
#include "engine/scene_vectors.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/applog.h"
#include "base/base64.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "cache/cache.h"
#include "engine/scene_vocab.h"
#include "json/json.h"
#include "models/modelfiles.h"
#include "models/modelpacks.h"
#include "search/textsearch.h"

namespace scene_vectors {

namespace {

namespace fs = std::filesystem;

// In the order of SCENE_LABELS.
constexpr std::string_view kClassPrompts[] = {
    "a portrait photo of a person",
    "a photo of a group of people",
    "a landscape photo of nature",
    "a photo of a building, architecture",
    "a photo of food",
    "a photo of an animal",
    "a close-up photo of an object",
    "a photo of a document with text",
    "a street photo in a city",
    "a photo taken at night",
    "a photo of people playing sport",
    "a macro photo",
    "a photo of a stage performance",
    "a photo of a vehicle",
};
// The vectors carry no names and a class is known by its position alone, so the prompts must match
// the class list in number and order.
static_assert(std::size(kClassPrompts) == kClasses);

// What is no scene: their share of a match rejects it.
constexpr std::string_view kRejectionPrompts[] = {
    "a close-up photo of a person's face",
    "a selfie",
    "a group photo of people posing",
    "a screenshot of a phone screen",
    "a page of text",
    "a photo of a document",
    "a blurry photo",
    "a completely black image",
    "a plain white image",
    "a close-up photo of a pet",
    "a photo of food on a plate",
    "a close-up photo of an object",
    "a photo of a product on a table",
    "an abstract pattern",
    "a photo of a hand",
};
// The rejection vectors follow the vocabulary rows in one table: 550 rows and 15 prompts make 565,
// so indexes 550 to 564 stand for no scene.
static_assert(scene_vocab::kRows + std::size(kRejectionPrompts) == kVocab);
// Compiled and made vectors stand in for each other in tables, so both modules must agree on the
// layout.
static_assert(scene_vocab::kDim == kDim && scene_vocab::kVectors == kVocab);

constexpr std::string_view kSearchPack = "search";
constexpr std::string_view kVocabPrefix = "a photo of ";
// The file holds some 1.6 MB; anything far larger is no file of ours.
constexpr uint64_t kMaxFileBytes = 8u << 20;
// Lengths from 0.999 to 1.001 pass, which leaves room for float rounding.
constexpr double kUnitTolerance = 1e-3;
constexpr float kSameDirection = 0.9999f;

void log(std::string_view message) { applog::write(std::string("scene vectors: ") + std::string(message)); }

// The index of the first vector that is not finite and of length 1, or nothing.
std::optional<size_t> first_not_unit(std::span<const float> table) {
    // The table must hold whole vectors, because subspan takes kDim values without a check. An
    // empty table passes.
    for (size_t i = 0; i * kDim < table.size(); ++i) {
        double sum = 0;
        for (float x : table.subspan(i * kDim, kDim)) {
            if (!std::isfinite(x)) return i;
            sum += static_cast<double>(x) * x;
        }
        // Also catches a vector of zeros, whose length is 0.
        if (!(std::abs(std::sqrt(sum) - 1.0) <= kUnitTolerance)) return i;
    }
    return std::nullopt;
}

std::string encode_floats(const std::vector<float>& v) {
    // Little-endian floats, as this machine holds them.
    return base64::encode({reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(float)});
}

// Turns one base64 member back into floats and names the key in each failure. The byte count is
// checked before the copy, because the target is sized by the expected vectors and not by the
// file.
Result<std::vector<float>> read_table(const json::Object& doc, std::string_view key, size_t vectors) {
    const json::Value* value = doc.find(key);
    const std::string* text = value ? value->get_string() : nullptr;
    if (!text) return fail(std::string(key) + ": missing");
    auto decoded = base64::decode(*text);
    if (!decoded) return fail(std::string(key) + ": " + decoded.error());
    const std::vector<uint8_t>& bytes = *decoded;
    // The 14 classes need 14 x 512 x 4 = 28672 bytes, the vocabulary 565 x 512 x 4 = 1157120.
    const size_t want = vectors * kDim * sizeof(float);
    if (bytes.size() != want) {
        return fail(std::string(key) + ": " + std::to_string(bytes.size()) + " bytes, " + std::to_string(want) +
                    " expected");
    }
    std::vector<float> out(vectors * kDim);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    if (auto bad = first_not_unit(out)) {
        return fail(std::string(key) + ": vector " + std::to_string(*bad) + " is not of unit length");
    }
    return out;
}

// Takes lower case only, since digests are compared as plain text and encoder_digests lowers those
// of the catalogue.
bool is_digest(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::span<const std::string_view> search_files() {
    // Looked up once and kept for the life of the process, so the returned view stays valid. An
    // unknown pack gives an empty list, which encoder_digests turns into an error.
    static const auto pack = modelpacks::pack_by_name(kSearchPack);
    return pack ? pack->files : std::span<const std::string_view>();
}

// A null pointer withdraws the vectors. Whoever copied the pointer earlier keeps the old table
// until letting go of it.
void set_ready(State& st, std::shared_ptr<const Vectors> v) {
    std::lock_guard lock(st.mutex);
    st.ready = std::move(v);
}

}  // namespace

std::span<const std::string_view> class_prompts() { return kClassPrompts; }

std::span<const std::string_view> rejection_prompts() { return kRejectionPrompts; }

// Text i belongs to vector i of the vocabulary table, so the order of rows first and rejection
// prompts after them is part of the stored format.
std::vector<std::string> vocab_texts() {
    std::vector<std::string> out;
    out.reserve(kVocab);
    for (const auto& row : scene_vocab::rows()) out.push_back(std::string(kVocabPrefix) + std::string(row.phrase));
    for (std::string_view p : kRejectionPrompts) out.emplace_back(p);
    return out;
}

const Compiled& compiled() {
    // An empty table here means the build does not carry it, which is what prepare tests to decide
    // whether there is work.
    static const Compiled c{analyze::scene_tables().v512, analyze::scene_tables().v768, scene_vocab::vectors()};
    return c;
}

// Lists name and digest in the pack's file order. The order matters: the lists are compared as
// sequences, and one missing file fails the whole set.
Result<Digests> encoder_digests(const fs::path& models) {
    Digests out;
    for (std::string_view name : search_files()) {
        const fs::path file = models / name;
        if (!fsys::stat(file.string())) return fail(file.string() + ": missing");
        const auto& catalogue = modelpacks::manifest();
        auto it = catalogue.find(name);
        if (it != catalogue.end() && !it->second.sha256.empty()) {
            // The file was checked against the catalogue's digest (and the check is remembered).
            if (!modelpacks::listed_intact(file)) return fail(file.string() + ": not the model list's file");
            out.emplace_back(std::string(name), text::ascii_lower(it->second.sha256));
        } else {
            // Without a listed digest the file itself has to be hashed.
            out.emplace_back(std::string(name), TRY(modelfiles::sha256_file(file)));
        }
    }
    // Two empty lists would compare as equal and let vectors of an unknown encoder pass as
    // current.
    if (out.empty()) return fail("the search pack has no files");
    return out;
}

// Embeds the prompts one by one in table order. The first failure ends it, so a table with gaps
// does not get out.
Result<Vectors> make(const fs::path& models, Digests digests) {
    const std::shared_ptr<engine::TextEncoder> encoder = TRY(textsearch::open_encoder(models));
    Vectors v;
    v.encoder = std::move(digests);
    auto embed_into = [&](std::vector<float>& table, std::string_view text) -> Result<void> {
        auto embedded = textsearch::embed_text(*encoder, {std::string(text)});
        if (!embedded) return fail("\"" + std::string(text) + "\": " + embedded.error());
        const std::vector<float>& e = *embedded;
        // The table is flat, so one vector of another length would shift all those behind it.
        if (e.size() != kDim) return fail("the text encoder gave " + std::to_string(e.size()) + " values");
        table.insert(table.end(), e.begin(), e.end());
        return {};
    };
    v.classes.reserve(kClasses * kDim);
    for (std::string_view p : kClassPrompts) TRY(embed_into(v.classes, p));
    v.vocab.reserve(kVocab * kDim);
    for (const std::string& t : vocab_texts()) TRY(embed_into(v.vocab, t));
    // Comes before the comparison of the classes, whose dot product is a cosine only for unit
    // vectors.
    if (first_not_unit(v.classes) || first_not_unit(v.vocab)) {
        return fail("the text encoder gave a vector that cannot be made unit length");
    }
    // An encoder that gives different prompts one direction would put every photo in one class.
    for (size_t i = 0; i < kClasses; ++i) {
        // Compares each pair once, 14 x 13 / 2 = 91 in all.
        for (size_t j = i + 1; j < kClasses; ++j) {
            const auto a = std::span<const float>(v.classes).subspan(i * kDim, kDim);
            const auto b = std::span<const float>(v.classes).subspan(j * kDim, kDim);
            if (analyze::dot(a, b) > kSameDirection) {
                return fail("the text encoder gives \"" + std::string(kClassPrompts[i]) + "\" and \"" +
                            std::string(kClassPrompts[j]) + "\" one direction");
            }
        }
    }
    return v;
}

std::string file_text(const Vectors& vectors) {
    // Insertion order keeps the digests in their sequence, so that parse rebuilds a list equal to
    // the one that was written.
    json::Object encoder(json::Order::insertion);
    for (const auto& [name, digest] : vectors.encoder) encoder.set(name, digest);
    json::Object doc(json::Order::insertion);
    doc.set("encoder", std::move(encoder));
    doc.set("classes", encode_floats(vectors.classes));
    doc.set("vocabulary", encode_floats(vectors.vocab));
    return json::to_string(json::Value(std::move(doc)));
}

// Checks form, sizes and unit length, but not whether the vectors belong to the installed encoder;
// prepare compares the digests for that.
Result<Vectors> parse(std::string_view text) {
    const json::Value doc = TRY(json::parse(text, json::Order::insertion));
    const json::Object* o = doc.get_object();
    if (!o) return fail("not a JSON object");
    const json::Value* enc = o->find("encoder");
    const json::Object* files = enc ? enc->get_object() : nullptr;
    if (!files || files->empty()) return fail("encoder: missing");
    Vectors v;
    for (const auto& [name, digest] : *files) {
        const std::string* d = digest.get_string();
        if (!d || !is_digest(*d)) return fail("encoder: " + name + ": not a SHA-256 digest");
        v.encoder.emplace_back(name, *d);
    }
    v.classes = TRY(read_table(*o, "classes", kClasses));
    v.vocab = TRY(read_table(*o, "vocabulary", kVocab));
    return v;
}

std::shared_ptr<State> state_of(engine::Engine& engine) {
    return engine.made_scene_vectors.with([](std::shared_ptr<State>& s) {
        if (!s) s = std::make_shared<State>();
        return s;
    });
}

Tables tables(engine::Engine& engine) { return tables(engine, compiled()); }

// Does not take the work lock, so it answers at once while vectors are being made, with empty
// spans for what is not there yet.
Tables tables(engine::Engine& engine, const Compiled& compiled) {
    Tables t;
    const auto st = state_of(engine);
    {
        std::lock_guard lock(st->mutex);
        // The caller must keep the returned object as long as it uses the spans, since this
        // pointer is what keeps made vectors alive.
        t.hold = st->ready;
    }
    const bool made = t.hold != nullptr;
    // A compiled table wins, and each table is chosen separately: a build with classes but no
    // vocabulary pairs its own classes with the made vocabulary.
    t.classes.v512 = !compiled.classes_512.empty() ? compiled.classes_512
                     : made                        ? std::span<const float>(t.hold->classes)
                                                   : std::span<const float>();
    // Comes from the build alone, because made vectors have 512 values.
    t.classes.v768 = compiled.classes_768;
    t.vocab = !compiled.vocab.empty() ? compiled.vocab : made ? std::span<const float>(t.hold->vocab)
                                                              : std::span<const float>();
    return t;
}

void prepare(engine::Engine& engine) { prepare(engine, compiled()); }

// Brings the ready vectors in line with the installed encoder files. The work lock is taken first
// and the mutex only briefly inside it; other code must keep that order.
void prepare(engine::Engine& engine, const Compiled& compiled) {
    if (!compiled.classes_512.empty() && !compiled.vocab.empty()) return;
    const auto st = state_of(engine);
    // One maker at a time: a second caller waits here and then usually finds vectors with its
    // digests ready.
    std::lock_guard work(st->work);
    const auto pack = modelpacks::pack_by_name(kSearchPack);
    if (!pack || !modelpacks::pack_installed(engine.models_folder, *pack)) {
        set_ready(*st, nullptr);
        return;
    }
    auto digests = encoder_digests(engine.models_folder);
    if (!digests) {
        log(digests.error());
        set_ready(*st, nullptr);
        return;
    }
    {
        std::lock_guard lock(st->mutex);
        if (st->ready && st->ready->encoder == *digests) return;
        // An encoder that has failed is not run again in this process while its files stay the
        // same.
        if (st->failed_for == *digests) return;
    }

    const fs::path file = engine.data_folder / kFileName;
    const std::string where = text::lossy_utf8(file.string());
    // When set_aside answers false, the file on disk is left alone and the new vectors serve from
    // memory only.
    bool may_write = true;
    auto bytes = fsys::read_file(file.string(), kMaxFileBytes);
    if (bytes) {
        auto read = parse(*bytes);
        if (read && read->encoder == *digests) {
            set_ready(*st, std::make_shared<const Vectors>(std::move(*read)));
            return;
        }
        // A file of other encoder files is simply replaced; one that cannot be read as ours is kept aside.
        if (!read) may_write = cache::set_aside(file, read.error());
    } else if (bytes.error().code == EFBIG) {
        // A file above the size limit is treated like one that cannot be parsed.
        may_write = cache::set_aside(file, bytes.error().text());
    } else if (bytes.error().code != ENOENT) {
        // A missing file is normal on a first run and is not logged. Other read errors are, and
        // the vectors are made all the same.
        log(where + ": " + bytes.error().text());
    }

    // Gets a copy of the digests, because the failure branch still needs them.
    auto made = make(engine.models_folder, *digests);
    if (!made) {
        log("could not be made with the search pack's text encoder: " + made.error());
        std::lock_guard lock(st->mutex);
        st->failed_for = *digests;
        st->ready = nullptr;
        return;
    }
    if (may_write) {
        const std::string text = file_text(*made);
        if (auto written = fsys::replace_file(file.string(), text); !written) {
            // They serve this run all the same; the next start makes them again.
            log(where + ": not written: " + errors::space_in(written.error(), file.parent_path().string(), text.size())
                                                .value_or(written.error().text()));
        }
    }
    // Stays behind the write, since the move empties what file_text reads.
    set_ready(*st, std::make_shared<const Vectors>(std::move(*made)));
}

void prepare_in_background(const std::shared_ptr<engine::Engine>& engine) {
    const Compiled& c = compiled();
    if (!c.classes_512.empty() && !c.vocab.empty()) return;
    const auto st = state_of(*engine);
    // One file is enough to start the thread; prepare does the full check of the pack. The disk is
    // asked before the mutex is taken.
    const bool any_file = std::ranges::any_of(search_files(), [&](std::string_view name) {
        return fsys::stat((engine->models_folder / name).string()).has_value();
    });
    {
        std::lock_guard lock(st->mutex);
        if (st->running) return;
        if (!any_file) {
            st->ready = nullptr;  // the pack is gone: so are its vectors
            return;
        }
        // Set before the thread exists, so a second call starts no other thread and a wait_idle
        // right after this call already waits.
        st->running = true;
    }
    // Holds the state and not the engine, so it can still run once the thread has let go of the
    // engine.
    auto end = [st] {
        {
            std::lock_guard lock(st->mutex);
            st->running = false;
        }
        st->idle.notify_all();
    };
    try {
        std::thread([held = engine, end]() mutable {
            ::pthread_setname_np(::pthread_self(), "zl-scene-vec");
            // An exception that left the thread function would end the process, so both handlers
            // only log it.
            try {
                prepare(*held);
            } catch (const std::exception& e) {
                log(std::string("stopped: ") + e.what());
            } catch (...) {
                log("stopped by an unexpected failure");
            }
            // Let go of the engine before the waiters hear of the end: whoever waits (the
            // owner of the engine, say) may then end it, and it must not end on this
            // thread while the process exits.
            held.reset();
            end();
        }).detach();
    } catch (const std::system_error& e) {
        log(std::string("no thread to make them: ") + e.what());
        // No thread will clear the flag in this case, and without this call wait_idle would block
        // forever.
        end();
    }
}

// Waits for the background thread only, not for a direct call of prepare. The condition is tested
// first, so it returns at once when nothing runs. The background thread itself must not call it.
void wait_idle(engine::Engine& engine) {
    const auto st = state_of(engine);
    std::unique_lock lock(st->mutex);
    st->idle.wait(lock, [&] { return !st->running; });
}

}  // namespace scene_vectors
