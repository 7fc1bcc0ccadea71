// The main window's remembered place: size, position, maximised and full screen, kept in
// ".window-state.json" as one object per window label. Visibility and decorations are
// written as they are but never restored.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace host {

struct WindowState {
    int width = 0, height = 0;
    int x = 0, y = 0;
    int prev_x = 0, prev_y = 0;  // the position before the window was maximised
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

// A screen's usable area (without panels), in screen coordinates.
struct ScreenArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// The size and place made to fit the area: no wider or taller than it, and moved onto it
// when it would stand partly off it (a screen unplugged or made smaller since). The minimum
// size gives way to a screen smaller than it. An empty area leaves the state as it is.
WindowState fit_to_screen(WindowState s, const ScreenArea& area, int min_width, int min_height);

// The state kept for the label; nothing when the file is missing, unreadable or holds no
// usable entry (a width or height below 1).
std::optional<WindowState> load_window_state(const std::filesystem::path& file, std::string_view label);

// Writes the label's entry, keeping the other labels' entries; the file is replaced whole.
Result<void> save_window_state(const std::filesystem::path& file, std::string_view label, const WindowState& state);

}  // namespace host
