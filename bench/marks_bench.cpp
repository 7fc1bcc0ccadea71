// write_marks on 500 JPEGs (3000 x 2000, about 1.5 MB each) through the command table, as
// the page calls it: one call with every photo, then undo_marks with its records. Prints
// the median wall time of each over several runs.
// Usage: marks_bench [folder on the disk to measure] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "commands/files.h"
#include "engine/engine.h"
#include "json/json.h"
#include "shell/app_state.h"

namespace {

namespace fs = std::filesystem;
// Times a pair of commands that undo each other on a folder of identical JPEGs. main encodes one
// picture, writes it under every name and builds one list of items; each run then sends the list
// to write_marks and passes the records from its answer to undo_marks. The order matters: the undo
// needs those records, and it puts the photos back for the next run. A short count from either
// command ends the program, so that partial work never enters the medians.
constexpr int kPhotos = 500;

// Turns the callback style of invoke_handler into a blocking call. The promise can only be moved,
// so a shared pointer lets the resolver's lambda be copied. The command must answer exactly once:
// a second answer would throw in set_value, and with none get() would wait forever.
Result<json::Value> call(const lib::Commands& commands, lib::AppState& state, lib::TaskPool& pool,
                         const std::string& name, json::Value args) {
    auto promise = std::make_shared<std::promise<Result<json::Value>>>();
    auto future = promise->get_future();
    lib::invoke_handler(commands, state, pool,
                        lib::Call{name, std::move(args),
                                  lib::Resolver([promise](Result<json::Value> r) { promise->set_value(std::move(r)); })});
    return future.get();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zl-marks-bench";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    fs::create_directories(root / "photos");
    pixels::Image img = pixels::make(3000, 2000, 3);
    // A smooth picture with some grain: about the size of a camera's JPEG of that many pixels.
    for (size_t i = 0; i < img.data.size(); ++i) {
        size_t px = i / 3, x = px % 3000, y = px / 3000;
        // The slopes wrap at 200 and the grain adds 0 to 31, so the sum is at most 230 and fits a
        // byte. For i = 9,000,004, x is 1, y is 1000 and the channel is 1: 0 + 125 + 40 = 165
        // before grain.
        img.data[i] = static_cast<uint8_t>((x / 12 + y / 8 + (i % 3) * 40) % 200 + (((i * 2654435761u) >> 24) & 31));
    }
    auto jpeg = codecs::encode_jpeg(img, 90);
    if (!jpeg) {
        std::fprintf(stderr, "encode: %s\n", jpeg.error().c_str());
        return 1;
    }
    json::Array items;
    for (int i = 0; i < kPhotos; ++i) {
        fs::path p = root / "photos" / ("IMG_" + std::to_string(i) + ".jpg");
        // Photos from an earlier run are kept if their length matches the fresh encoding; the
        // content is not compared.
        if (!fs::exists(p) || fs::file_size(p) != jpeg->size()) {
            std::FILE* f = std::fopen(p.c_str(), "wb");
            std::fwrite(jpeg->data(), 1, jpeg->size(), f);
            std::fclose(f);
        }
        json::Object item(json::Order::insertion);
        item.set("path", p.string());
        // Gives 167 rejects and 333 keeps, with scores from 0.5 to 0.9; photo 7 is a keep with
        // 0.7.
        item.set("state", i % 3 == 0 ? "reject" : "keep");
        item.set("score", 0.5 + (i % 5) / 10.0);
        items.emplace_back(std::move(item));
    }
    lib::AppState state;
    fs::create_directories(root / "data");
    state.engine = std::make_shared<engine::Engine>(
        engine::Folders{root / "data", root / "thumbs", root / "models", root / "models"}, "bench",
        [](std::string_view, const json::Value&) {});
    lib::Commands commands;
    lib::add_file_commands(commands);
    // Declared after state and commands, so it is destroyed before them.
    lib::TaskPool pool(2);

    std::vector<double> write_s, undo_s;
    for (int run = 0; run < runs; ++run) {
        json::Object args(json::Order::insertion);
        // The list is needed again in the next run, so it is not moved. Filling args happens
        // before t0 and is not timed.
        args.set("items", items);
        args.set("stars", true);
        args.set("labels", true);
        auto t0 = std::chrono::steady_clock::now();
        auto written = call(commands, state, pool, "write_marks", json::Value(std::move(args)));
        auto t1 = std::chrono::steady_clock::now();
        if (!written || written->find("embedded")->get_u64() != static_cast<uint64_t>(kPhotos)) {
            std::fprintf(stderr, "write_marks: %s\n", written ? json::to_string(*written).substr(0, 300).c_str()
                                                              : written.error().c_str());
            return 1;
        }
        json::Object undo(json::Order::insertion);
        // Taken from the answer before t2, so the undo time covers only the command and its
        // dispatch.
        undo.set("before", *written->find("undo"));
        auto t2 = std::chrono::steady_clock::now();
        auto undone = call(commands, state, pool, "undo_marks", json::Value(std::move(undo)));
        auto t3 = std::chrono::steady_clock::now();
        if (!undone || undone->find("restored")->get_array()->size() != static_cast<size_t>(kPhotos)) {
            std::fprintf(stderr, "undo_marks failed\n");
            return 1;
        }
        write_s.push_back(std::chrono::duration<double>(t1 - t0).count());
        undo_s.push_back(std::chrono::duration<double>(t3 - t2).count());
    }
    // The time per photo is the median spread over all photos: 0.5 s over 500 gives 1.00 ms.
    std::printf("write_marks, %d JPEGs of %.1f MB: median %.3f s (%.2f ms per photo) over %d runs\n", kPhotos,
                jpeg->size() / 1e6, median(write_s), median(write_s) * 1000 / kPhotos, runs);
    std::printf("undo_marks,  %d JPEGs: median %.3f s (%.2f ms per photo)\n", kPhotos, median(undo_s),
                median(undo_s) * 1000 / kPhotos);
    return 0;
}
