/*
 * Names the scenes of a shoot in two phases and sends the texts out as events. Each call takes a
 * generation number, copies the embeddings or thumbnail paths of a scene's first photos out of the
 * cache, and matches their summed direction against the vocabulary vectors. Scenes without a match
 * go on to the caption phase, where a stored or new English sentence is shortened and, for
 * Chinese, translated. The number is compared again between scenes, so a newer call ends an older
 * one early and without an error. Calls share the sentence map, which has to be read from its file
 * before captions are added, because saving rewrites the whole file.
 */
#include "engine/scene.h"

#include <unicode/utf8.h>

#include <cmath>

#include "analyze/scorer.h"
#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "engine/scene_vectors.h"
#include "json/json.h"
#include "library/media.h"
#include "models/florence.h"
#include "models/modelfiles.h"
#include "models/translate.h"

namespace engine {

namespace {

constexpr size_t kVocabPhotos = 6;
constexpr size_t kCaptionPhotos = 4;
// Counts new sentences, not scenes: with 20 new ones the map is saved after the 8th and the 16th
// and once more when the pass ends.
constexpr size_t kSaveEvery = 8;

// Tests for equality because begin_call raises the counter with each call, so the number of an
// older call does not match again.
bool still_current(const Engine& engine, uint64_t generation) {
    return engine.scene_generation.load() == generation;
}

json::Value scene_value(uint64_t id, std::string text) {
    json::Object o;
    o.set("id", json::Value(static_cast<unsigned long long>(id)));
    o.set("text", json::Value(std::move(text)));
    return json::Value(std::move(o));
}

// What the cache holds for one photo of a scene.
struct PhotoVector {
    std::vector<float> embedding;      // empty when there is none
    std::optional<std::string> thumb;  // to embed when the photo is cached without an embedding
};

// Loads the caption models into their slot when all five files are usable; nothing (and
// no error) when one is not.
Result<std::shared_ptr<CaptionModel>> caption_models(Engine& engine, const std::filesystem::path& models) {
    // The check and the load share one call on the slot, so a model that is already loaded is
    // reused by later passes.
    return engine.florence.with([&](std::shared_ptr<CaptionModel>& slot) -> Result<std::shared_ptr<CaptionModel>> {
        if (!slot) {
            for (auto name : florence::kFiles) {
                // The slot stays empty here, so files that are installed later are found by the
                // next call without a restart.
                if (!modelfiles::available(models, name)) return std::shared_ptr<CaptionModel>();
            }
            // A failed load leaves through TRY before the slot is assigned: the error ends the
            // pass, and a later call tries again.
            slot = std::make_shared<CaptionModel>(TRY(florence::load(models)));
        }
        return slot;
    });
}

// The translator from its slot, loading it when its files are there; a failure leaves it empty.
std::shared_ptr<Translator> translator(Engine& engine, const std::filesystem::path& models) {
    // A null pointer is the only sign of failure; run_pass then shows the English text.
    return engine.opus_mt.with([&](std::shared_ptr<Translator>& slot) {
        if (!slot) {
            for (auto name : {translate::kEncoder, translate::kDecoder, translate::kTokenizer}) {
                if (!modelfiles::available(models, name)) return std::shared_ptr<Translator>();
            }
            auto loaded = translate::load(models);
            if (loaded) slot = std::make_shared<Translator>(std::move(*loaded));
        }
        return slot;
    });
}

// Decodes UTF-8 into whole characters, so that acceptable_translation compares characters and not
// bytes. A malformed sequence becomes U+FFFD and decoding goes on behind it.
std::vector<UChar32> code_points(std::string_view s) {
    std::vector<UChar32> out;
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(b, i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

}  // namespace

// Brings both item shapes down to an id and a paths value, then checks these once for both. The
// first bad item fails the whole list, so the pass does not see half a request. An empty list and
// a scene without paths are accepted.
Result<std::vector<SceneReq>> parse_scene_reqs(const json::Value& value) {
    const json::Array* list = value.get_array();
    if (!list) return fail("scenes: expected a list");
    std::vector<SceneReq> out;
    for (const auto& item : *list) {
        const json::Value* id = nullptr;
        const json::Value* paths = nullptr;
        if (const json::Array* pair = item.get_array()) {
            if (pair->size() != 2) return fail("scenes: a scene pair must hold an id and its paths");
            id = &(*pair)[0];
            paths = &(*pair)[1];
        } else if (item.get_object()) {
            id = item.find("id");
            paths = item.find("paths");
            if (!id) return fail("scenes: missing field `id`");
            if (!paths) return fail("scenes: missing field `paths`");
        } else {
            return fail("scenes: a scene must be an object or a pair");
        }
        SceneReq req;
        const auto n = id->get_u64();
        if (!n) return fail("scenes: an id must be a whole number from 0 to 18446744073709551615");
        req.id = *n;
        const json::Array* ps = paths->get_array();
        if (!ps) return fail("scenes: paths must be a list of texts");
        for (const auto& p : *ps) {
            const std::string* s = p.get_string();
            if (!s) return fail("scenes: paths must be a list of texts");
            req.paths.push_back(*s);
        }
        out.push_back(std::move(req));
    }
    return out;
}

// A failure at any point empties the map, even after good members, so a damaged file costs the
// kept sentences but not the pass. Of a repeated key the later sentence stays.
std::map<std::string, std::string> read_scene_sentences(std::string_view text) {
    std::map<std::string, std::string> map;
    json::Reader r(text, json::Positions::hidden);
    auto body = [&]() -> Result<void> {
        TRY(r.begin_object());
        std::string_view key;
        while (TRY(r.next_member(key))) {
            // The assignment below evaluates its right side first, so the reader has moved on by
            // the time the map is indexed. The key is copied before that because it is only a
            // view.
            std::string name(key);
            map[std::move(name)] = std::string(TRY(r.read_str()));
        }
        return r.finish();
    };
    if (!body()) map.clear();
    return map;
}

// Members come out in the map's sorted order, so equal maps give equal text. The size test puts a
// comma before each member but the first, and an empty map gives "{}".
std::string write_scene_sentences(const std::map<std::string, std::string>& sentences) {
    std::string out = "{";
    for (const auto& [path, sentence] : sentences) {
        if (out.size() > 1) out += ',';
        out += json::to_string(json::Value(path));
        out += ':';
        out += json::to_string(json::Value(sentence));
    }
    return out + "}";
}

void save_scene_texts(Engine& engine) {
    const std::string file = (engine.data_folder / kSceneSentences).string();
    engine.scene_sentences.with([&](const std::optional<std::map<std::string, std::string>>& map) {
        // A map that was not read yet must not be written: it would replace the kept sentences
        // with nothing.
        if (!map) return;
        const std::string text = write_scene_sentences(*map);
        // The sentences stay in memory after a failed write, and the next save tries the whole map
        // again.
        if (auto done = fsys::replace_file(file, text); !done) {
            applog::write("场景描述没存上：" + errors::space_in(done.error(), engine.data_folder.string(), text.size())
                                                     .value_or(done.error().text()));
        }
    });
}

// Finds leftover English and stuttering output. "海海滩" fails on its first two characters and "海天海"
// on the first and third. A real word such as "星星" fails too, but chinese_text can still fall back
// to it as the first rejected text.
bool acceptable_translation(std::string_view text) {
    const auto cs = code_points(text);
    if (cs.empty()) return false;
    for (size_t i = 0; i < cs.size(); ++i) {
        if ((cs[i] >= 'A' && cs[i] <= 'Z') || (cs[i] >= 'a' && cs[i] <= 'z')) return false;
        if (i + 1 < cs.size() && cs[i] == cs[i + 1]) return false;
        if (i + 2 < cs.size() && cs[i] == cs[i + 2]) return false;
        if (i + 3 < cs.size() && cs[i] == cs[i + 2] && cs[i + 1] == cs[i + 3]) return false;
    }
    return true;
}

// For "A dog on the beach" the spellings are that text, the same with a full stop, "dog on the
// beach" and "dog on the beach.", tried in this order until one translation is acceptable.
std::string chinese_text(Translator& translator, std::string_view english) {
    const std::string trimmed = text::trim(english);
    std::string lower = text::to_lower(trimmed);
    for (std::string_view article : {"a ", "an ", "the "}) {
        // The space inside each article keeps a word such as "antique" whole, and the break
        // removes one article at most.
        if (lower.starts_with(article)) {
            lower.erase(0, article.size());
            break;
        }
    }
    std::optional<std::string> first_rejected;
    for (const std::string& candidate : {trimmed, trimmed + ".", lower, lower + "."}) {
        auto zh = translate::translate(translator, candidate);
        // A translator error ends the attempts at once, even when an earlier spelling gave a
        // rejected text that could have been used.
        if (!zh) return std::string(english);
        if (acceptable_translation(*zh)) return *zh;
        if (!first_rejected) first_rejected = std::move(*zh);
    }
    // An empty translation would leave the scene blank: the English text says more.
    if (!first_rejected || first_rejected->empty()) return std::string(english);
    return *first_rejected;
}

namespace {

// Takes the next call number; every older call sees from then on that it is no longer current.
uint64_t begin_call(Engine& engine) {
    // fetch_add answers the value before the addition: with the counter at 4 this call gets 5,
    // which is also what the counter now holds.
    return engine.scene_generation.fetch_add(1) + 1;
}

// Does both phases for one generation. The caller must keep the memory behind vocab_vectors alive
// until this returns, as it is only a view. Being overtaken by a newer call counts as success.
Result<void> run_pass(Engine& engine, const std::vector<SceneReq>& scenes, scene_vocab::Language language,
                      Captions captions, std::span<const float> vocab_vectors, uint64_t generation) {
    const std::filesystem::path models = engine.models_folder;

    // What the cache knows of each scene's first photos.
    std::vector<std::vector<PhotoVector>> known(scenes.size());
    bool any_thumb = false;
    // Only copies are made inside this call; the slow decoding and scoring happen afterwards, when
    // the cache is free for others again.
    engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        const cache::AnalysisCache& c = cache::ensure_loaded(slot, engine.data_folder);
        for (size_t s = 0; s < scenes.size(); ++s) {
            const auto& paths = scenes[s].paths;
            for (size_t k = 0; k < std::min(paths.size(), kVocabPhotos); ++k) {
                PhotoVector pv;
                if (auto emb = cache::search_embedding(c, paths[k])) {
                    pv.embedding.assign(emb->begin(), emb->end());
                } else if (auto it = c.entries.find(paths[k]); it != c.entries.end()) {
                    pv.thumb = it->second->photo.thumb;
                    any_thumb = true;
                }
                // A photo the cache does not know is added with both fields empty; the size check
                // in the vocabulary phase passes over it.
                known[s].push_back(std::move(pv));
            }
        }
    });
    std::shared_ptr<scorer::Scorer> clip;
    if (any_thumb) {
        // A scorer that does not load is no error: photos with only a thumbnail then add nothing,
        // and their scenes may end up with a caption.
        if (auto loaded = scorer::load_scorer(engine, scorer::Reach::full, scorer::Tier::fast)) clip = *loaded;
    }

    // The vocabulary phase.
    json::Array named;
    std::vector<size_t> left;
    for (size_t s = 0; s < scenes.size(); ++s) {
        // Names found so far are dropped here, since they are sent only after the loop.
        if (!still_current(engine, generation)) return {};
        std::vector<float> sum(scene_vocab::kDim, 0.0f);
        size_t added = 0;
        for (const PhotoVector& pv : known[s]) {
            std::vector<float> v = pv.embedding;
            if (v.empty() && pv.thumb && clip) {
                auto img = media::decode_native(*pv.thumb);
                if (!img) continue;
                auto scored = scorer::score_image(*clip, *img);
                if (!scored) continue;
                v = std::move(scored->first);
            }
            // Leaves out photos without a vector and vectors of another length, while the scene's
            // other photos still count.
            if (v.size() != scene_vocab::kDim) continue;
            for (size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
            ++added;
        }
        if (added == 0) {
            left.push_back(s);
            continue;
        }
        float len = 0.0f;
        for (float x : sum) len += x * x;
        // Only the direction matters, so the sum is scaled to length 1 and not divided by the
        // photo count: (3, 4) has length 5 and becomes (0.6, 0.8). The floor avoids a division by
        // zero when the vectors cancel out.
        const float norm = std::max(std::sqrt(len), 1e-9f);
        for (float& x : sum) x /= norm;
        if (auto row = scene_vocab::classify(sum, vocab_vectors)) {
            named.push_back(scene_value(scenes[s].id, scene_vocab::vocab_text(*row, language)));
        } else {
            left.push_back(s);
        }
    }
    if (!named.empty() && still_current(engine, generation))
        engine.events("scene-texts", json::Value(std::move(named)));
    // Also sent as 0 of 0 when no scene is left, so a listener gets the total in either case.
    emit_progress(engine, "scene-text-progress", 0, left.size());
    if (captions == Captions::vocabulary_only || left.empty()) return {};

    // The models and the sentence map.
    const std::shared_ptr<CaptionModel> florence_models = TRY(caption_models(engine, models));
    // Without the model files the remaining scenes get no text, and the pass still succeeds.
    if (!florence_models) return {};
    std::shared_ptr<Translator> opus;
    if (language == scene_vocab::Language::chinese) opus = translator(engine, models);
    engine.scene_sentences.with([&](std::optional<std::map<std::string, std::string>>& map) {
        // A map already in memory is kept, because it may hold sentences that the file does not
        // have yet.
        if (map) return;
        auto text = fsys::read_file((engine.data_folder / kSceneSentences).string());
        map = text ? read_scene_sentences(*text) : std::map<std::string, std::string>();
    });

    // The caption phase.
    size_t fresh = 0;
    for (size_t p = 0; p < left.size(); ++p) {
        // Breaks instead of returning, so that the sentences made so far reach the save behind the
        // loop.
        if (!still_current(engine, generation)) break;
        const SceneReq& scene = scenes[left[p]];
        bool save_due = false;
        std::optional<std::string> thumb;
        engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            const cache::AnalysisCache& c = cache::ensure_loaded(slot, engine.data_folder);
            std::optional<uint32_t> fewest;
            for (size_t k = 0; k < std::min(scene.paths.size(), kCaptionPhotos); ++k) {
                auto it = c.entries.find(scene.paths[k]);
                if (it == c.entries.end()) continue;
                const photo::Photo& ph = it->second->photo;
                // Takes the photo with the fewest faces, and the strict comparison keeps the
                // earlier one on a tie: face counts of 2, 0, 1 and 0 choose the second photo.
                if (!fewest || ph.face_count < *fewest) {
                    fewest = ph.face_count;
                    thumb = ph.thumb;
                }
            }
        });
        std::optional<std::string> sentence;
        if (thumb) {
            // Sentences are kept by thumbnail path and not by scene id, so a photo that lands in
            // another scene later needs no new caption.
            sentence = engine.scene_sentences.with([&](std::optional<std::map<std::string, std::string>>& map) {
                std::optional<std::string> found;
                if (map) {
                    if (auto it = map->find(*thumb); it != map->end()) found = it->second;
                }
                return found;
            });
            if (!sentence) {
                if (auto img = media::decode_native(*thumb)) sentence = florence::describe(*florence_models, *img);
                if (sentence) {
                    // The caption was made outside the map's lock, so the map is looked at afresh
                    // before the sentence goes in.
                    engine.scene_sentences.with([&](std::optional<std::map<std::string, std::string>>& map) {
                        if (!map) map.emplace();
                        (*map)[*thumb] = *sentence;
                    });
                    ++fresh;
                    save_due = fresh % kSaveEvery == 0;
                }
            }
        }
        if (sentence) {
            if (auto shown = scene_vocab::display_text(*sentence)) {
                std::string out = opus ? chinese_text(*opus, *shown) : *shown;
                engine.events("scene-text", scene_value(scene.id, std::move(out)));
            }
        }
        // Counts scenes without a thumbnail or a caption as well, so the progress reaches the
        // total unless a newer call steps in.
        emit_progress(engine, "scene-text-progress", p + 1, left.size());
        // Comes after the events, so the file write does not hold back this scene's text.
        if (save_due) save_scene_texts(engine);
    }
    save_scene_texts(engine);
    return {};
}

}  // namespace

Result<void> scene_text(Engine& engine, const std::vector<SceneReq>& scenes, scene_vocab::Language language,
                        Captions captions) {
    // Vectors still being made are waited for: a scene they can name needs no caption.
    return scene_text(engine, scenes, language, captions, [&] {
        // Has to come before tables, which hands out only what is ready and does not make
        // anything.
        scene_vectors::prepare(engine);
        return scene_vectors::tables(engine);
    });
}

Result<void> scene_text(Engine& engine, const std::vector<SceneReq>& scenes, scene_vocab::Language language,
                        Captions captions, const std::function<scene_vectors::Tables()>& wait_for_vectors) {
    // The number is taken before the wait: a call made while this one waits is the newer one
    // and must win, whichever of the two the wait lets go first.
    const uint64_t generation = begin_call(engine);
    // Must stay alive through run_pass: the vocabulary span may point into vectors that this
    // object holds.
    const scene_vectors::Tables tables = wait_for_vectors();
    if (!still_current(engine, generation)) return {};
    return run_pass(engine, scenes, language, captions, tables.vocab, generation);
}

Result<void> scene_text(Engine& engine, const std::vector<SceneReq>& scenes, scene_vocab::Language language,
                        Captions captions, std::span<const float> vocab_vectors) {
    return run_pass(engine, scenes, language, captions, vocab_vectors, begin_call(engine));
}

}  // namespace engine
