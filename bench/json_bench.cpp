// Throughput of the JSON reader and base64 on a document shaped like the
// analysis-cache snapshot: 10,000 entries, each a photo record of 37 fields
// with two 512-float vectors and one face vector as base64 text, read with the
// cache's own record tables.
// Run: build/release/bin/json_bench (MB/s are reported as bytes_per_second).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/base64.h"
#include "cache/entry.h"
#include "json/json.h"
#include "library/photo.h"

namespace {

using cache::Entry;
using photo::Photo;

// Measures reading, skipping and writing one large JSON text, and base64 on a single vector.
// snapshot_text builds the text once and the snapshot benchmarks share it; read_snapshot turns it
// into this struct, both as the work being timed and as the input of the writing benchmark. Set-up
// stays outside the timed loops, and each benchmark reports the bytes it handled so that the
// library can work out a rate.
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
                // The map owns its keys, so the name is copied out of the view before the reader
                // moves on to the entry.
                std::string path(key);
                Entry e;
                TRY(json::read(r, e));
                // If a path occurs twice, the later entry replaces the earlier one.
                snap.entries.insert_or_assign(std::move(path), std::move(e));
            }
        } else if (key == "seq") {
            // Without this member seq stays empty, which is why it is optional.
            TRY(json::read(r, snap.seq));
        } else {
            // The value of an unknown member must still be consumed, or the next call would not
            // stand at a member name.
            TRY(r.skip());
        }
    }
    TRY(r.finish());
    return snap;
}

// Draws n values around 0 with a deviation of 0.05, so 512 of them have a length near 0.05 *
// sqrt(512), about 1.13. The generator is taken by reference: successive calls continue its
// sequence and give different vectors.
std::vector<float> random_vector(std::mt19937& rng, size_t n) {
    std::normal_distribution<float> d(0, 0.05f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// The text is built by the first call and kept for the life of the process. Callers fetch it
// before their timed loop, so that building it is not measured. The fixed seed makes the input
// repeatable.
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
            // Cycles through 0, 1 and 2 faces, 9,999 in all, or about one per photo. A photo with
            // none leaves face_min unset and gets no boxes or face vectors.
            p.face_count = i % 3;
            if (p.face_count) p.face_min = unit(rng);
            p.eyes_open = unit(rng);
            p.eye_method = "mediapipe";
            p.kind = "portrait";
            p.flags = {"blur"};
            p.taken_at = 63'900'000'000 + i;
            p.score = unit(rng);
            // Groups hold 4 photos in a row and scenes 40, and the first of a group is its best:
            // photo 42 is in group 10 and scene 1 and is not a best.
            p.group = i / 4;
            p.scene = i / 40;
            p.group_best = i % 4 == 0;
            // A box and a vector are added together, so both lists have face_count items and the
            // same index means the same face.
            for (uint32_t f = 0; f < p.face_count; ++f) {
                p.face_boxes.push_back({unit(rng), unit(rng), unit(rng), unit(rng)});
                e.fe.push_back(random_vector(rng, 128));
            }
            p.faces_done = true;
            p.media_done = true;
            // Widened before the shift, because a 32-bit value cannot be shifted by 32.
            e.hash = (uint64_t{rng()} << 32) | rng();
            e.emb = random_vector(rng, 512);
            e.sem = random_vector(rng, 512);
            e.color = {1, 2, 3, 250, 128, 64, 32, 16};
            // The photo number makes every path different; the check for 10,000 entries in
            // BM_ParseSnapshotTyped depends on that.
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

// Parses the same text into generic values instead of Entry records, so the gap to
// BM_ParseSnapshotTyped shows what the choice of target costs.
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

// Walks the whole text without keeping a result, which leaves the cost of reading alone.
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
    // Read once ahead of the loop, so only writing is timed. The entries come out in the order of
    // the hash map, not in that of the source text.
    auto snap = read_snapshot(snapshot_text());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        // Room for the whole text plus a margin, to keep regrowth of the string out of the
        // measurement.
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

// One argument object of many members, as a hostile page could send it: 80,000
// names (about 1 MiB), read keeping insertion order (the bridge's arguments) and in
// byte order, with the names arriving shuffled.
void BM_ParseManyMembers(benchmark::State& state) {
    auto order = state.range(0) ? json::Order::insertion : json::Order::sorted;
    std::string text = "{";
    for (int i = 0; i < 80000; ++i) {
        // 7919 and 80000 share no factor, so each number from 0 to 79999 appears exactly once, out
        // of order: 0, 7919, 15838, and for i = 11, 87109 % 80000 = 7109. The largest product,
        // 633,512,081, still fits an int.
        text += "\"" + std::to_string((i * 7919) % 80000) + "\":0";
        text += i + 1 < 80000 ? "," : "}";
    }
    for (auto _ : state) {
        auto v = json::parse(text, order);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseManyMembers)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Base64DecodeLenient(benchmark::State& state) {
    std::mt19937 rng(1);
    auto v = random_vector(rng, 512);
    std::string text = base64::encode({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4});
    // Allocated once and overwritten by each pass, so the loop does not pay for a new buffer.
    std::vector<uint8_t> out(base64::max_decoded_length(text.size()) + 1);
    for (auto _ : state) {
        auto got = base64::decode_lenient_into(text, out.data());
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeLenient);

// Same input as the lenient benchmark, but decode hands its result back by value instead of
// filling a buffer of the caller's.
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
        // encode_append adds to the end, so without this the string would grow with every pass.
        out.clear();
        base64::encode_append({reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the 2,048 raw bytes, whereas the decoders count the longer base64 text; the rates are
    // therefore not on the same scale.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size() * 4));
}
BENCHMARK(BM_Base64Encode);

}  // namespace

BENCHMARK_MAIN();
