// The text encoder (tokenizer, ONNX session, 768-to-512 projection) and the ranking
// of cached photos against a query's vector, colours and people condition.
#include "search/textsearch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "library/files.h"
#include "models/modelfiles.h"

namespace textsearch {

namespace {

// Ranks the cached photos of the chosen folders against a parsed query, and turns query text into
// the vector that ranking needs. search() embeds the text first, through the encoder kept in the
// Engine's slot. Then, inside the cache's with(), it makes a candidate of each indexed path,
// scores or drops it, sorts the scored ones and cuts the list. Hits travel as pairs of candidate
// position and score, and photo fields are copied out only for the survivors. cut_hits takes the
// first hit as the leader, so sort_hits has to run before it.
constexpr size_t kProjectionFloats = kQueryDim * kTokenWidth;  // 393,216
// Keeps an all-zero vector at zero: without a floor, 0 / 0 would fill it with NaN.
constexpr double kMinNorm = 1e-9;
constexpr float kColourWeight = 0.1f;
constexpr float kBackgroundWeight = 0.25f;  // also the least background colour score
constexpr float kPeopleBonus = 0.06f;
// The two cosine limits apply only to queries made of text alone. A best score of 0.26 empties the
// list even though it lies above kMinCosine.
constexpr float kMinBestCosine = 0.265f;
constexpr float kMinCosine = 0.245f;
constexpr float kTextCut = 0.05f;
constexpr float kShareCut = 0.7f;
// The relative cut starts at this many hits; shorter lists are kept as they are.
constexpr size_t kCutFrom = 4;

// Divides by the Euclidean norm (at least 1e-9).
void normalise(std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    const double norm = std::max(std::sqrt(sum), kMinNorm);
    for (float& x : v) x = static_cast<float>(x / norm);
}

// The first output of one run, as floats.
Result<std::vector<float>> run_encoder(onnx::Session& session, std::vector<int64_t>& ids, std::vector<int64_t>& mask) {
    try {
        if (session.GetOutputCount() == 0) return fail("the text model has no output");
        Ort::AllocatorWithDefaultOptions alloc;
        // Owns the name that output_name points into, so it has to live until Run returns.
        const Ort::AllocatedStringPtr output = session.GetOutputNameAllocated(0, alloc);
        const char* output_name = output.get();
        static const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const int64_t shape[2] = {1, static_cast<int64_t>(ids.size())};
        // The tensors wrap the caller's buffers without copying them, so ids and mask must stay
        // alive and keep their size until the run is over.
        Ort::Value inputs[2] = {
            Ort::Value::CreateTensor<int64_t>(mem, ids.data(), ids.size(), shape, 2),
            Ort::Value::CreateTensor<int64_t>(mem, mask.data(), mask.size(), shape, 2),
        };
        static constexpr const char* kInputs[2] = {"input_ids", "attention_mask"};
        auto outputs = session.Run(Ort::RunOptions{nullptr}, kInputs, inputs, 2, &output_name, 1);
        if (outputs.empty() || !outputs[0].IsTensor()) return fail("the text model gave no tensor output");
        auto info = outputs[0].GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return fail("the text model's output is not a tensor of 32-bit floats");
        }
        const float* p = outputs[0].GetTensorData<float>();
        // Copied out because the tensor's memory goes away with outputs on return.
        return std::vector<float>(p, p + info.GetElementCount());
    } catch (const Ort::Exception& e) {
        return fail(e.what());
    }
}

// The unit-length projected embedding of one prompt.
Result<std::vector<float>> embed_prompt(engine::TextEncoder& encoder, const std::string& prompt) {
    std::vector<int64_t> ids = TRY(encoder.tokenizer.encode(prompt));
    if (ids.empty()) return fail("empty query");
    // The limit counts special tokens too: of 70 ids the last 6 are dropped.
    if (ids.size() > kMaxTokens) ids.resize(kMaxTokens);
    const size_t n = ids.size();
    // Single prompts are never padded: every token is attended to.
    std::vector<int64_t> mask(n, 1);
    const std::vector<float> rows =
        TRY(encoder.session.with_session([&](onnx::Session& s, size_t) { return run_encoder(s, ids, mask); }));
    // Pooling indexes rows by token and column, so the count has to fit exactly: 5 tokens need 5 *
    // 768 = 3,840 values. Any other count would mean reading past the end or mixing up the
    // columns.
    if (rows.size() != n * kTokenWidth) {
        return fail("unexpected text model output (" + std::to_string(rows.size()) + " values for " +
                    std::to_string(n) + " tokens)");
    }
    // Mean over the tokens, summed in double so that rounding errors of many small additions stay
    // small.
    std::vector<double> pooled(kTokenWidth, 0.0);
    size_t counted = 0;
    for (size_t t = 0; t < n; ++t) {
        if (mask[t] == 0) continue;
        ++counted;
        for (size_t k = 0; k < kTokenWidth; ++k) pooled[k] += rows[t * kTokenWidth + k];
    }
    const double divisor = static_cast<double>(std::max<size_t>(counted, 1));
    for (double& x : pooled) x /= divisor;
    std::vector<float> out(kQueryDim);
    for (size_t j = 0; j < kQueryDim; ++j) {
        // The projection is stored row by row, so output j starts at float j * 768. Each output is
        // the dot product of its row with the pooled vector.
        const float* row = encoder.projection.data() + j * kTokenWidth;
        double dot = 0;
        for (size_t k = 0; k < kTokenWidth; ++k) dot += static_cast<double>(row[k]) * pooled[k];
        out[j] = static_cast<float>(dot);
    }
    // Has to come before normalise: one infinite value would make the norm infinite and turn the
    // others into zeros.
    if (!std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); })) {
        return fail("text model produced a non-finite embedding");
    }
    normalise(out);
    return out;
}

}  // namespace

Result<std::shared_ptr<engine::TextEncoder>> open_encoder(const std::filesystem::path& models) {
    onnx::Session session = TRY(onnx::open_session(models / kEncoderFile, std::nullopt));
    const std::string definition = TRY(modelfiles::read_bytes(models, kTokenizerFile));
    QueryTokenizer tok = TRY(QueryTokenizer::parse(definition));
    const std::string dense = TRY(modelfiles::read_bytes(models, kProjectionFile));
    // 393,216 floats of 4 bytes are 1,572,864 bytes. The memcpy below copies dense.size() bytes,
    // so this test also keeps it inside the vector.
    if (dense.size() != kProjectionFloats * sizeof(float)) return fail("text projection has an unexpected size");
    std::vector<float> projection(kProjectionFloats);
    std::memcpy(projection.data(), dense.data(), dense.size());  // little-endian floats, as this machine reads them
    // Filled with push_back because an initializer list would copy the session instead of moving
    // it.
    std::vector<onnx::Session> one;
    one.push_back(std::move(session));
    return std::make_shared<engine::TextEncoder>(std::move(tok), std::move(projection),
                                                 onnx::SessionPool(std::move(one)));
}

namespace {

// Categories up to 4 ask for exactly that many faces, 5 for four or more, and 6 for two or more. A
// photo with 4 faces therefore matches 4, 5 and 6, while one with 3 faces matches 3 and 6.
bool people_match(uint32_t category, uint32_t faces) {
    if (category <= 4) return faces == category;
    if (category == 5) return faces >= 4;
    return faces >= 2;
}

// The score of one candidate, or nothing when it is dropped.
std::optional<float> score_of(const ParsedQuery& q, const std::optional<std::vector<float>>& query_vector,
                              const SearchCandidate& c) {
    float score = 0;
    if (query_vector) {
        // With text in the query, a photo without an embedding cannot be compared and is dropped,
        // whatever its colours or faces.
        if (!c.embedding) return std::nullopt;
        // A stored embedding shorter than 512 values is compared over its own length, which keeps
        // the loop in bounds.
        const size_t n = std::min(kQueryDim, c.embedding->size());
        double dot = 0;
        for (size_t i = 0; i < n; ++i) dot += static_cast<double>((*query_vector)[i]) * (*c.embedding)[i];
        score = static_cast<float>(dot);
    }
    if (!q.colours.empty()) {
        if (!c.signature) return std::nullopt;
        // The signature holds the background scores 10 places after the whole-picture ones: colour
        // 3 is read at 3, or at 13 for a background query.
        const size_t offset = q.background ? 10 : 0;
        float sum = 0;
        for (uint8_t colour : q.colours) {
            const size_t at = colour + offset;
            sum += at < c.signature->size() ? static_cast<float>((*c.signature)[at]) / 255.0f : 0.0f;
        }
        // The mean over the wanted colours, from 0 to 1. Bytes 255 and 51 give (1.0 + 0.2) / 2 =
        // 0.6, which adds 0.06 to an ordinary query and 0.15 to a background one.
        const float colour_score = sum / static_cast<float>(q.colours.size());
        if (q.background) {
            // For one colour, byte 63 gives 0.247 and drops the photo, while byte 64 gives 0.251
            // and keeps it. Ordinary colour queries have no such floor; there a weak match only
            // adds little.
            if (colour_score < kBackgroundWeight) return std::nullopt;
            score += kBackgroundWeight * colour_score;
        } else {
            score += kColourWeight * colour_score;
        }
    }
    // The face count moves a photo but does not drop it here: a match and a mismatch end up 0.12
    // apart.
    if (q.people) score += people_match(*q.people, c.face_count) ? kPeopleBonus : -kPeopleBonus;
    return score;
}

// Applies the absolute and relative cuts and the limit to hits sorted best first.
void cut_hits(const ParsedQuery& q, std::vector<std::pair<size_t, float>>& hits) {
    auto keep_from = [&](float threshold) {
        // Written as a negated comparison so that a NaN score is removed as well.
        std::erase_if(hits, [&](const auto& h) { return !(h.second >= threshold); });
    };
    // Only here is the score a bare text similarity. Colour and people terms shift it, so fixed
    // limits would no longer fit.
    if (q.text && q.colours.empty() && !q.people && !hits.empty()) {
        float best = hits.front().second;
        // The list is sorted, but a NaN counts as equal to its neighbours and can leave a larger
        // score behind the front, so the whole list is searched.
        for (const auto& h : hits) best = std::max(best, h.second);
        if (!(best >= kMinBestCosine)) {
            hits.clear();
            return;
        }
        keep_from(kMinCosine);
    }
    if (hits.size() >= kCutFrom) {
        const float first = hits.front().second;
        // With text the margin is a difference: a leader at 0.40 keeps scores from 0.35. Without
        // text it is a share: a people query led by 0.06 keeps scores from 0.042, so mismatches at
        // -0.06 go. If every photo is a mismatch, the threshold is -0.042 and the list becomes
        // empty.
        keep_from(q.text ? first - kTextCut : first * kShareCut);
    }
    if (hits.size() > kMaxHits) hits.resize(kMaxHits);
}

}  // namespace

Result<std::shared_ptr<engine::TextEncoder>> load_encoder(engine::Engine& engine) {
    return engine.text_encoder.with(
        [&](std::shared_ptr<engine::TextEncoder>& slot) -> Result<std::shared_ptr<engine::TextEncoder>> {
            // A failed load returns before the assignment, so the slot stays empty and the next
            // call tries again. Callers get their own shared pointer, which keeps the encoder
            // alive even if the slot is emptied later.
            if (!slot) slot = TRY(open_encoder(engine.models_folder));
            return slot;
        });
}

Result<std::vector<float>> embed_text(engine::TextEncoder& encoder, const std::vector<std::string>& prompts) {
    std::vector<float> sum(kQueryDim, 0.0f);
    for (const std::string& prompt : prompts) {
        const std::vector<float> unit = TRY(embed_prompt(encoder, prompt));
        for (size_t i = 0; i < kQueryDim; ++i) sum[i] += unit[i];
    }
    // Scaling to unit length makes dividing by the number of prompts unnecessary: (1, 0) and (0,
    // 1) sum to (1, 1) and become (0.707, 0.707). Without prompts the result stays all zeros.
    normalise(sum);
    return sum;
}

std::optional<SearchCandidate> next_indexed(std::span<const std::string> paths, size_t& at,
                                            const cache::AnalysisCache& cache) {
    while (at < paths.size()) {
        // Steps past the path before looking it up, so the caller can pass the same `at` again and
        // go on with the following path.
        const std::string& path = paths[at++];
        auto it = cache.entries.find(path);
        // An entry holding a null pointer counts as not indexed.
        if (it == cache.entries.end() || !it->second) continue;
        SearchCandidate c;
        c.entry = it->second;
        c.embedding = cache::search_embedding(cache, path);
        c.signature = cache::color_of(cache, path);
        c.face_count = c.entry->photo.face_count;
        return c;
    }
    return std::nullopt;
}

// Being stable, it leaves photos with equal scores in the order in which search() listed their
// paths.
void sort_hits(std::vector<std::pair<size_t, float>>& hits) {
    // "Greater" is false whenever a NaN takes part, so such pairs count as equal.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

json::Value hits_json(const std::vector<SearchHit>& hits) {
    json::Array list;
    list.reserve(hits.size());
    for (const SearchHit& h : hits) {
        list.emplace_back(json::Object({{"path", h.path},
                                        {"name", h.name},
                                        {"thumb", h.thumb},
                                        {"width", h.width},
                                        {"height", h.height},
                                        {"score", json::Value::from_f32(h.score)}},
                                       json::Order::insertion));
    }
    return list;
}

// Both parts are needed because score_of drops a photo without an embedding for text queries and
// one without a signature for colour queries.
bool is_ready(const cache::AnalysisCache& cache, const std::string& path) {
    return cache::search_embedding(cache, path).has_value() && cache::color_of(cache, path).has_value();
}

bool available(const std::filesystem::path& models_folder) {
    return modelfiles::available(models_folder, kEncoderFile) && modelfiles::available(models_folder, kTokenizerFile) &&
           modelfiles::available(models_folder, kProjectionFile);
}

Result<std::vector<SearchHit>> search(engine::Engine& engine, const std::vector<std::string>& dirs,
                                      std::string_view query) {
    const ParsedQuery q = parse_query(query);
    std::optional<std::vector<float>> query_vector;
    if (q.text) {
        // Embedded before the cache lock is taken: a model load or run never holds the cache.
        std::shared_ptr<engine::TextEncoder> encoder = TRY(load_encoder(engine));
        query_vector = TRY(embed_text(*encoder, q.prompts));
    }
    const std::vector<std::string> paths = files::sorted_unique(dirs);
    // The candidates hold views into the cache, so scoring, sorting and copying all finish inside
    // this call, and only hits with their own strings leave it.
    return engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        const cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
        std::vector<SearchCandidate> candidates;
        std::vector<std::pair<size_t, float>> hits;
        size_t at = 0;
        while (auto c = next_indexed(paths, at, cache)) {
            // candidates.size() is the position this candidate takes on the next line. Dropped
            // candidates are stored too, which keeps positions and hits in step.
            if (auto score = score_of(q, query_vector, *c)) hits.emplace_back(candidates.size(), *score);
            candidates.push_back(std::move(*c));
        }
        sort_hits(hits);
        cut_hits(q, hits);
        std::vector<SearchHit> out;
        out.reserve(hits.size());
        for (const auto& [position, score] : hits) {
            const photo::Photo& p = candidates[position].entry->photo;
            out.push_back({p.path, p.name, p.thumb, p.width, p.height, score});
        }
        return out;
    });
}

}  // namespace textsearch
