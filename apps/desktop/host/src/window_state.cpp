/*
 * Turns one label's entry in a JSON file into a WindowState and back, and fits such a state to a
 * screen. Reading insists only on a usable width and height and fills other gaps with defaults,
 * while saving reads the file again to merge its entry into what is there. Neither of them calls
 * the fitting, so a caller applies it to a loaded state itself.
 */
#include "window_state.h"

#include <algorithm>

#include "base/fsys.h"
#include "json/json.h"

namespace host {

namespace {

std::optional<int> int_of(const json::Value& entry, std::string_view key) {
    const json::Value* v = entry.find(key);
    if (!v) return std::nullopt;
    if (auto i = v->get_i64()) return static_cast<int>(*i);
    // A number read as floating point loses its fraction: 812.6 gives 812.
    if (auto f = v->get_f64()) return static_cast<int>(*f);
    return std::nullopt;
}

bool bool_of(const json::Value& entry, std::string_view key, bool fallback) {
    const json::Value* v = entry.find(key);
    auto b = v ? v->get_bool() : std::nullopt;
    return b ? *b : fallback;
}

}  // namespace

std::optional<WindowState> load_window_state(const std::filesystem::path& file, std::string_view label) {
    auto text = fsys::read_file(file.string());
    if (!text) return std::nullopt;
    auto root = json::parse(*text, json::Order::insertion);
    if (!root) return std::nullopt;
    const json::Value* entry = root->find(label);
    if (!entry || !entry->get_object()) return std::nullopt;
    WindowState s;
    auto w = int_of(*entry, "width"), h = int_of(*entry, "height");
    if (!w || !h || *w < 1 || *h < 1) return std::nullopt;
    s.width = *w;
    s.height = *h;
    s.x = int_of(*entry, "x").value_or(0);
    s.y = int_of(*entry, "y").value_or(0);
    // Falls back to the position just read, so x and y have to be set first.
    s.prev_x = int_of(*entry, "prev_x").value_or(s.x);
    s.prev_y = int_of(*entry, "prev_y").value_or(s.y);
    s.maximized = bool_of(*entry, "maximized", false);
    s.visible = bool_of(*entry, "visible", true);
    s.decorated = bool_of(*entry, "decorated", true);
    s.fullscreen = bool_of(*entry, "fullscreen", false);
    return s;
}

WindowState fit_to_screen(WindowState s, const ScreenArea& area, int min_width, int min_height) {
    if (area.width < 1 || area.height < 1) return s;
    // The area is applied last so that it wins over the minimum: a minimum of 800 on an area 640
    // wide gives 640.
    s.width = std::min(std::max(s.width, min_width), area.width);
    s.height = std::min(std::max(s.height, min_height), area.height);
    // The size is already cut to the area, so the upper bound cannot fall below the lower one,
    // which std::clamp requires. With an area from 100, 1000 wide, a window 400 wide at 900 moves
    // to 700.
    s.x = std::clamp(s.x, area.x, area.x + area.width - s.width);
    s.y = std::clamp(s.y, area.y, area.y + area.height - s.height);
    return s;
}

Result<void> save_window_state(const std::filesystem::path& file, std::string_view label, const WindowState& s) {
    json::Object root(json::Order::insertion);
    // A file that cannot be read or parsed leaves the root empty, and the save goes on with this
    // label alone.
    if (auto text = fsys::read_file(file.string())) {
        if (auto old = json::parse(*text, json::Order::insertion); old && old->get_object()) root = *old->get_object();
    }
    json::Object entry(json::Order::insertion);
    entry.set("width", s.width);
    entry.set("height", s.height);
    entry.set("x", s.x);
    entry.set("y", s.y);
    entry.set("prev_x", s.prev_x);
    entry.set("prev_y", s.prev_y);
    entry.set("maximized", s.maximized);
    entry.set("visible", s.visible);
    entry.set("decorated", s.decorated);
    entry.set("fullscreen", s.fullscreen);
    root.set(std::string(label), json::Value(std::move(entry)));
    auto written = fsys::replace_file(file.string(), json::to_string(json::Value(std::move(root))), 0600);
    if (!written) return fail(file.string() + ": " + written.error().text());
    return {};
}

}  // namespace host
