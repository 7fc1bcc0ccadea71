// The window's kept size and place against the screen it opens on.
#include "window_state.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using host::ScreenArea;
using host::WindowState;

WindowState at(int x, int y, int w, int h) {
    WindowState s;
    s.x = x;
    s.y = y;
    s.width = w;
    s.height = h;
    return s;
}

TEST(WindowState, FitsTheScreenItOpensOn) {
    struct Case {
        const char* what;
        WindowState in;
        ScreenArea area;
        int x, y, w, h;
    };
    const ScreenArea laptop{0, 0, 1280, 800};
    // The size is clamped first, then the place. Off the right and bottom, 900 + 1100 passes 1280,
    // so x becomes 1280 - 1100 = 180, and y becomes 800 - 700 = 100. The minimum of 1040 by 660
    // gives way to a smaller screen, and an empty area leaves the state as it was.
    const Case cases[] = {
        {"fits already", at(10, 20, 1100, 700), laptop, 10, 20, 1100, 700},
        {"the default size on a small screen", at(0, 0, 1440, 900), laptop, 0, 0, 1280, 800},
        {"below the minimum", at(0, 0, 300, 200), laptop, 0, 0, 1040, 660},
        {"off the right and bottom", at(900, 500, 1100, 700), laptop, 180, 100, 1100, 700},
        {"on a screen that is gone", at(3000, -400, 1100, 700), laptop, 180, 0, 1100, 700},
        {"a second screen with a panel", at(1900, 0, 1440, 900), {1920, 32, 1280, 768}, 1920, 32, 1280, 768},
        {"a screen smaller than the minimum", at(0, 0, 1440, 900), {0, 0, 800, 600}, 0, 0, 800, 600},
        {"no screen known", at(5000, 5000, 1440, 900), {}, 5000, 5000, 1440, 900},
    };
    for (const auto& c : cases) {
        WindowState s = host::fit_to_screen(c.in, c.area, 1040, 660);
        // The four numbers compare as one array, so a failure prints them all. The extra
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ((std::array{s.x, s.y, s.width, s.height}), (std::array{c.x, c.y, c.w, c.h})) << c.what;
    }
}

}  // namespace
