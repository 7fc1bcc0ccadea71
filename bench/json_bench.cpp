// Throughput of the JSON reader and base64 on a document shaped like the
// analysis-cache snapshot: 10,000 entries, each a photo record of 37 fields
// with two 512-float vectors and one face vector as base64 text.
// Run: build/release/bin/json_bench (MB/s are reported as bytes_per_second).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base64.h"
#include "json.h"

namespace {

Result<void> read_packed(json::Reader& r, std::vector<float>& v) {
    if (TRY(r.peek()) == json::Kind::array) return json::read(r, v);
    std::string_view text = TRY(r.read_str("packed floats or a list of numbers"));
    v.resize(base64::max_decoded_length(text.size()) / 4 + 1);
    auto got = base64::decode_lenient_into(text, reinterpret_cast<uint8_t*>(v.data()));
    if (!got || *got % 4 != 0) return fail(r.error("bad packed vector"));
    v.resize(*got / 4);
    return {};
}

void write_packed(json::Writer& w, const std::vector<float>& v) {
    std::string text;
    base64::encode_append({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, text);
    w.string(text);
}

Result<void> read_packed_list(json::Reader& r, std::vector<std::vector<float>>& v) {
    TRY(r.begin_array("a list of vectors"));
    v.clear();
    while (TRY(r.next_element())) TRY(read_packed(r, v.emplace_back()));
    return {};
}

void write_packed_list(json::Writer& w, const std::vector<std::vector<float>>& v) {
    w.begin_array();
    for (const auto& e : v) write_packed(w, e);
    w.end_array();
}

struct Photo {
    std::string path, name, thumb;
    uint32_t width = 0, height = 0;
    float sharpness = 0, brightness = 0, clipped_high = 0, clipped_low = 0, sharp_score = 0, expo_score = 0,
          tech_score = 0;
    std::optional<float> clip_score, sys_score, ai_score, pref_score;
    float pref_delta = 0;
    uint32_t face_count = 0;
    std::optional<float> face_min, eyes_open;
    std::optional<std::string> eye_method;
    std::string kind;
    bool utility = false;
    std::vector<std::string> flags;
    std::optional<int64_t> taken_at;
    float score = 0;
    uint64_t group = 0, scene = 0;
    bool group_best = false;
    std::vector<std::array<float, 4>> face_boxes;
    std::vector<int32_t> people;
    bool faces_done = false;
    std::vector<std::string> companions;
    bool hdr = false, motion = false, media_done = false;
    uint16_t rotation = 0;

    static const json::Record<Photo>& json_record() {
        using json::field;
        using json::Need;
        static constexpr json::Field<Photo> fields[] = {
            field<&Photo::path>("path"),
            field<&Photo::name>("name"),
            field<&Photo::thumb>("thumb"),
            field<&Photo::width>("width"),
            field<&Photo::height>("height"),
            field<&Photo::sharpness>("sharpness"),
            field<&Photo::brightness>("brightness"),
            field<&Photo::clipped_high>("clipped_high"),
            field<&Photo::clipped_low>("clipped_low"),
            field<&Photo::sharp_score>("sharp_score"),
            field<&Photo::expo_score>("expo_score"),
            field<&Photo::tech_score>("tech_score"),
            field<&Photo::clip_score>("clip_score", Need::optional),
            field<&Photo::sys_score>("sys_score", Need::optional),
            field<&Photo::ai_score>("ai_score", Need::optional),
            field<&Photo::pref_score>("pref_score", Need::optional),
            field<&Photo::pref_delta>("pref_delta", Need::optional),
            field<&Photo::face_count>("face_count"),
            field<&Photo::face_min>("face_min", Need::optional),
            field<&Photo::eyes_open>("eyes_open", Need::optional),
            field<&Photo::eye_method>("eye_method", Need::optional),
            field<&Photo::kind>("kind", Need::optional),
            field<&Photo::utility>("utility"),
            field<&Photo::flags>("flags"),
            field<&Photo::taken_at>("taken_at", Need::optional),
            field<&Photo::score>("score"),
            field<&Photo::group>("group"),
            field<&Photo::scene>("scene"),
            field<&Photo::group_best>("group_best"),
            field<&Photo::face_boxes>("face_boxes", Need::optional),
            field<&Photo::people>("people", Need::write_only),
            field<&Photo::faces_done>("faces_done", Need::optional),
            field<&Photo::companions>("companions", Need::optional),
            field<&Photo::hdr>("hdr", Need::optional),
            field<&Photo::motion>("motion", Need::optional),
            field<&Photo::media_done>("media_done", Need::optional),
            field<&Photo::rotation>("rotation", Need::optional),
        };
        static constexpr json::Record<Photo> record{"Photo", fields};
        return record;
    }
};

struct Entry {
    std::string tag;
    uint64_t size = 0;
    int64_t mtime = 0;
    Photo photo;
    uint64_t hash = 0;
    std::vector<float> emb, sem;
    std::vector<uint8_t> color;
    std::vector<std::vector<float>> fe;

    static const json::Record<Entry>& json_record() {
        using json::field;
        using json::field_with;
        using json::Need;
        static constexpr json::Field<Entry> fields[] = {
            field<&Entry::tag>("tag", Need::optional),
            field<&Entry::size>("size"),
            field<&Entry::mtime>("mtime"),
            field<&Entry::photo>("photo"),
            field<&Entry::hash>("hash"),
            field_with<&Entry::emb, read_packed, write_packed>("emb"),
            field_with<&Entry::sem, read_packed, write_packed>("sem", Need::optional),
            field<&Entry::color>("color", Need::optional),
            field_with<&Entry::fe, read_packed_list, write_packed_list>("fe", Need::optional),
        };
        static constexpr json::Record<Entry> record{"Entry", fields};
        return record;
    }
};

struct Snapshot {
    std::unordered_map<std::string, Entry> entries;
    std::optional<uint64_t> seq;
};

Result<Snapshot> read_snapshot(std::string_view text) {
    json::Reader r(text);
    Snapshot snap;
    TRY(r.begin_object("struct BaseIn"));
    std::string_view key;
    while (TRY(r.next_member(key))) {
        if (key == "entries") {
            TRY(r.begin_object());
            while (TRY(r.next_member(key))) {
                std::string path(key);
                Entry e;
                TRY(json::read(r, e));
                snap.entries.insert_or_assign(std::move(path), std::move(e));
            }
        } else if (key == "seq") {
            TRY(json::read(r, snap.seq));
        } else {
            TRY(r.skip());
        }
    }
    TRY(r.finish());
    return snap;
}

std::vector<float> random_vector(std::mt19937& rng, size_t n) {
    std::normal_distribution<float> d(0, 0.05f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

const std::string& snapshot_text() {
    static const std::string text = [] {
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> unit(0, 1);
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("entries");
        w.begin_object();
        for (int i = 0; i < 10000; ++i) {
            Entry e;
            e.tag = "v3|b32|thumb640";
            e.size = 20'000'000 + rng() % 10'000'000;
            e.mtime = 1'700'000'000 + i;
            Photo& p = e.photo;
            p.path = "/home/user/Pictures/2026-06-12 Wedding/IMG_" + std::to_string(10000 + i) + ".CR3";
            p.name = "IMG_" + std::to_string(10000 + i) + ".CR3";
            p.thumb = "/home/user/.cache/com.zephlin.app/thumbs/" + std::to_string(rng()) + ".jpg";
            p.width = 6000;
            p.height = 4000;
            p.sharpness = unit(rng) * 500;
            p.brightness = unit(rng);
            p.clipped_high = unit(rng) * 0.01f;
            p.clipped_low = unit(rng) * 0.01f;
            p.sharp_score = unit(rng);
            p.expo_score = unit(rng);
            p.tech_score = unit(rng);
            p.clip_score = unit(rng);
            p.ai_score = unit(rng);
            p.face_count = i % 3;
            if (p.face_count) p.face_min = unit(rng);
            p.eyes_open = unit(rng);
            p.eye_method = "mediapipe";
            p.kind = "portrait";
            p.flags = {"blur"};
            p.taken_at = 63'900'000'000 + i;
            p.score = unit(rng);
            p.group = i / 4;
            p.scene = i / 40;
            p.group_best = i % 4 == 0;
            for (uint32_t f = 0; f < p.face_count; ++f) {
                p.face_boxes.push_back({unit(rng), unit(rng), unit(rng), unit(rng)});
                e.fe.push_back(random_vector(rng, 128));
            }
            p.faces_done = true;
            p.media_done = true;
            e.hash = (uint64_t{rng()} << 32) | rng();
            e.emb = random_vector(rng, 512);
            e.sem = random_vector(rng, 512);
            e.color = {1, 2, 3, 250, 128, 64, 32, 16};
            w.key(p.path);
            json::write(w, e);
        }
        w.end_object();
        w.key("seq");
        w.u64(123456);
        w.end_object();
        return out;
    }();
    return text;
}

void BM_ParseSnapshotTyped(benchmark::State& state) {
    const std::string& text = snapshot_text();
    for (auto _ : state) {
        auto snap = read_snapshot(text);
        if (!snap || snap->entries.size() != 10000) state.SkipWithError("snapshot did not read");
        benchmark::DoNotOptimize(snap);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseSnapshotTyped)->Unit(benchmark::kMillisecond);

void BM_ParseSnapshotValueTree(benchmark::State& state) {
    const std::string& text = snapshot_text();
    for (auto _ : state) {
        auto v = json::parse(text);
        if (!v) state.SkipWithError("snapshot did not parse");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSnapshotValueTree)->Unit(benchmark::kMillisecond);

void BM_SkipSnapshot(benchmark::State& state) {
    const std::string& text = snapshot_text();
    for (auto _ : state) {
        json::Reader r(text);
        if (!r.skip() || !r.finish()) state.SkipWithError("snapshot did not skip");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipSnapshot)->Unit(benchmark::kMillisecond);

void BM_WriteSnapshot(benchmark::State& state) {
    auto snap = read_snapshot(snapshot_text());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        out.reserve(snapshot_text().size() + 1024);
        json::Writer w(out);
        w.begin_object();
        w.key("entries");
        w.begin_object();
        for (const auto& [path, e] : snap->entries) {
            w.key(path);
            json::write(w, e);
        }
        w.end_object();
        w.key("seq");
        w.u64(*snap->seq);
        w.end_object();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteSnapshot)->Unit(benchmark::kMillisecond);

void BM_Base64DecodeLenient(benchmark::State& state) {
    std::mt19937 rng(1);
    auto v = random_vector(rng, 512);
    std::string text = base64::encode({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4});
    std::vector<uint8_t> out(base64::max_decoded_length(text.size()) + 1);
    for (auto _ : state) {
        auto got = base64::decode_lenient_into(text, out.data());
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeLenient);

void BM_Base64DecodeStrict(benchmark::State& state) {
    std::mt19937 rng(1);
    auto v = random_vector(rng, 512);
    std::string text = base64::encode({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4});
    for (auto _ : state) {
        auto got = base64::decode(text);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeStrict);

void BM_Base64Encode(benchmark::State& state) {
    std::mt19937 rng(1);
    auto v = random_vector(rng, 512);
    std::string out;
    for (auto _ : state) {
        out.clear();
        base64::encode_append({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size() * 4));
}
BENCHMARK(BM_Base64Encode);

}  // namespace

BENCHMARK_MAIN();
