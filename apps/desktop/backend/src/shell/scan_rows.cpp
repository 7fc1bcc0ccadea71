/*
 * Keeps copies of photo objects as scan events pass through to the page, in one table for the
 * whole process behind one mutex. A scan takes a slot, the sink copies photos while a slot is
 * held, the rows are taken out by path, and releasing the last slot swaps in an empty table with a
 * new hash seed. Without a slot, events still reach the page but leave no copy.
 */
#include "shell/scan_rows.h"

#include <sys/random.h>

#include <utility>

#include "base/siphash.h"

namespace lib {

namespace {
uint64_t random_seed() {
    uint64_t seed = 0;
    // With GRND_NONBLOCK the call fails instead of waiting when the kernel's pool is not ready
    // yet; the seed then comes from a stack address and the clock.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
        seed = reinterpret_cast<uintptr_t>(&seed) ^ static_cast<uint64_t>(time(nullptr));
    }
    return seed;
}

ScanRows fresh_table() {
    ScanRows table{std::unordered_map<std::string, json::Value, SeededHash>(0, SeededHash{random_seed()}), 0};
    return table;
}
}  // namespace

size_t SeededHash::operator()(std::string_view text) const {
    siphash::Hasher h(seed, ~seed);
    h.write(text);
    return static_cast<size_t>(h.finish());
}

namespace detail {
std::mutex& scan_rows_mutex() {
    static std::mutex mutex;
    return mutex;
}
ScanRows& scan_rows_table() {
    static ScanRows table = fresh_table();
    return table;
}
}  // namespace detail

void capture_scan_photo(ScanRows& rows, const json::Value& value) {
    const json::Object* object = value.get_object();
    if (!object) return;
    const json::Value* path = object->find("path");
    const std::string* text = path ? path->get_string() : nullptr;
    if (!text) return;
    rows.rows.insert_or_assign(*text, value);
}

void take_scan_slot() {
    with_scan_rows([](ScanRows& t) { ++t.running; });
}

std::optional<json::Value> take_scan_row(const std::string& path) {
    return with_scan_rows([&](ScanRows& t) -> std::optional<json::Value> {
        // Extracting the node lets the object be moved out without a copy, and a second call for
        // the same path finds nothing.
        auto node = t.rows.extract(path);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    });
}

void release_scan_slot() {
    // The old rows are dropped outside the lock: freeing many objects is no work for a leaf lock.
    ScanRows old = with_scan_rows([](ScanRows& t) {
        ScanRows dropped;
        if (t.running > 1) {
            --t.running;
            return dropped;
        }
        t.running = 0;
        // The assignment brings the new table's hasher along with its empty storage, so the new
        // seed takes effect here. With two slots held, the first release only lowers the count to
        // 1 and the second gets here.
        dropped = std::exchange(t, fresh_table());
        return dropped;
    });
}

size_t scan_row_count() {
    return with_scan_rows([](const ScanRows& t) { return t.rows.size(); });
}

engine::EventSink make_event_sink(Emit emit) {
    return [emit = std::move(emit)](std::string_view name, const json::Value& payload) {
        if (name == "scan-photos" || name == "scan-photo") {
            with_scan_rows([&](ScanRows& t) {
                if (t.running == 0) return;
                if (const json::Array* list = payload.get_array()) {
                    for (const json::Value& photo : *list) capture_scan_photo(t, photo);
                } else {
                    capture_scan_photo(t, payload);
                }
            });
        }
        // The copy is made before the delivery, so a row is already in the table when the page
        // hears of it, and the lock is no longer held while emit runs.
        if (!emit) return;
        try {
            emit(name, json::to_string(payload));
        } catch (...) {
            // A delivery that fails is dropped: the emitter is never told.
        }
    };
}

}  // namespace lib
