// The event sink through which every event of the core reaches the page, and the
// table of photo objects it copies while visible scans run, so that a scan's reply
// can repeat only what its events have not already delivered.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/engine.h"
#include "json/json.h"
#include "shell/app_state.h"

namespace lib {

// Hashes paths with a seed drawn afresh each time the table is emptied.
struct SeededHash {
    uint64_t seed = 0;
    size_t operator()(std::string_view text) const;
};

// The photo objects of visible scans by path, and the number of such scans running.
struct ScanRows {
    std::unordered_map<std::string, json::Value, SeededHash> rows;
    uint64_t running = 0;
};

// Runs f on the application-wide table under its lock (a leaf lock: f locks nothing
// else, emits nothing and does no I/O).
template <typename F>
decltype(auto) with_scan_rows(F&& f);

// Stores a copy of a photo object under its "path" text, replacing an older copy;
// anything else (not an object, no "path", a "path" that is not text) is ignored.
// The caller holds the table's lock.
void capture_scan_photo(ScanRows& rows, const json::Value& value);

// A visible scan starts: one more slot.
void take_scan_slot();

// The stored object of a path, removed from the table; nothing when there is none.
std::optional<json::Value> take_scan_row(const std::string& path);

// A visible scan ends: one slot less (never below zero); when it was the last (or
// none was held) the table is emptied, its storage given back, and reseeded.
void release_scan_slot();

// Rows held now (for tests and diagnostics).
size_t scan_row_count();

// The sink the Engine emits through: copies the photos of "scan-photos" (an array or
// one object) and "scan-photo" while a slot is held, then hands the event to `emit`
// as JSON text. Never fails; a failing delivery is dropped.
engine::EventSink make_event_sink(Emit emit);

// ---------------------------------------------------------------------------

namespace detail {
std::mutex& scan_rows_mutex();
ScanRows& scan_rows_table();
}  // namespace detail

template <typename F>
decltype(auto) with_scan_rows(F&& f) {
    std::lock_guard lock(detail::scan_rows_mutex());
    return std::forward<F>(f)(detail::scan_rows_table());
}

}  // namespace lib
