#include "overlay/view.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

struct Report {
    double zoom, x, y;
    int64_t seq;
    int32_t kind;
};
std::vector<Report> reports;
void record(double zoom, double x, double y, int64_t seq, int32_t kind) { reports.push_back({zoom, x, y, seq, kind}); }

using Params = std::array<double, overlay::kViewParams>;

// A 1000 x 600 photo frame at (100, 50), clipped to the window, with a navigator.
Params geometry(double scale = 1, double x = 0, double y = 0, double seq = 1, double glide = 0, double nav_w = 160,
                double nav_h = 96) {
    return {100, 50, 1000, 600, 0, 0, 1200, 800, scale, x, y, seq, nav_w, nav_h, glide};
}

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        reports.clear();
        view.set_callback(record);
    }
    // Shows the photo and lets the clock pass the throttle, so the next change reports at once.
    void show(const Params& p = geometry()) {
        view.show("/photos/a.jpg", p.data());
        t += 1;
    }
    void run_for(double seconds) {
        for (double end = t + seconds; t < end;) {
            t += 1.0 / 120;
            view.advance();
        }
    }
    double t = 100;
    overlay::View view{[this] { return t; }};
};

TEST_F(ViewTest, ScrollZoomsAboutThePointerAndNeverPans) {
    show();
    // The photo point under the pointer before the zoom.
    double px = 300, py = 200;
    auto fraction = [&](double x, double y) {
        auto r = view.image_rect();
        return std::pair((x - r.x) / r.w, (y - r.y) / r.h);
    };
    auto before = fraction(px, py);
    view.scroll(100, true, px, py);
    EXPECT_NEAR(view.scale(), std::exp(0.22), 1e-12);
    auto after = fraction(px, py);
    EXPECT_NEAR(after.first, before.first, 1e-12);
    EXPECT_NEAR(after.second, before.second, 1e-12);

    // A wheel without precise deltas counts each step as 30.
    double z = view.scale();
    view.scroll(1, false, px, py);
    EXPECT_NEAR(view.scale(), z * std::exp(30 * 0.0022), 1e-12);
}

TEST_F(ViewTest, ZoomAndPanStayWithinTheirLimits) {
    show();
    view.zoom_at(0, 0, true, 2);
    view.mouse_down(600, 300, 1);
    view.mouse_drag(600 + 5000, 300 - 5000);
    // At zoom 2 with a 1000 x 600 box the pan reaches half the box.
    EXPECT_DOUBLE_EQ(view.pan_x(), 500);
    EXPECT_DOUBLE_EQ(view.pan_y(), -300);
    view.mouse_up();
    view.zoom_at(600, 300, false, 40);
    EXPECT_DOUBLE_EQ(view.scale(), 10);
    view.zoom_at(600, 300, false, 0.5);
    EXPECT_DOUBLE_EQ(view.scale(), 1);
    EXPECT_DOUBLE_EQ(view.pan_x(), 0);
    EXPECT_DOUBLE_EQ(view.pan_y(), 0);
}

TEST_F(ViewTest, DoubleClickZoomsInAboutThePointOrBackToOne) {
    struct Case {
        double start;
        double target;
    };
    // 1.01 is not zoomed, so it zooms in; 1.5 is, so it zooms back.
    for (Case c : {Case{1, 3}, Case{1.01, 3}, Case{1.5, 1}}) {
        SCOPED_TRACE(c.start);
        view.hide();
        show(geometry(c.start, 0, 0, c.start * 100));
        double px = 350, py = 200;
        view.mouse_down(px, py, 2);
        EXPECT_TRUE(view.animating());
        run_for(0.4);
        EXPECT_FALSE(view.animating());
        EXPECT_NEAR(view.scale(), c.target, 1e-9);
        if (c.target == 1) {
            EXPECT_DOUBLE_EQ(view.pan_x(), 0);
        } else {
            double mx = view.box().mid_x(), my = view.box().mid_y();
            double k = 3 / c.start;
            EXPECT_NEAR(view.pan_x(), (px - mx) - k * (px - mx), 1e-9);
            EXPECT_NEAR(view.pan_y(), (py - my) - k * (py - my), 1e-9);
        }
        // The last report carries the end of the animation.
        ASSERT_FALSE(reports.empty());
        EXPECT_NEAR(reports.back().zoom, c.target, 1e-9);
    }
}

TEST_F(ViewTest, ZoomAndPanComeFromThePageOnlyWithANewSequenceNumber) {
    show(geometry(2, 100, 50, 7));
    EXPECT_DOUBLE_EQ(view.scale(), 2);

    // Same number: geometry yes, zoom and pan no.
    auto same = geometry(4, 0, 0, 7, 0, 0, 0);
    same[0] = 120;
    view.move(same.data());
    EXPECT_DOUBLE_EQ(view.box().x, 120);
    EXPECT_DOUBLE_EQ(view.scale(), 2);
    EXPECT_DOUBLE_EQ(view.pan_x(), 100);
    EXPECT_FALSE(view.nav_rect());

    // A new number with glide animates to the page's values.
    view.move(geometry(4, 0, 0, 8, 1).data());
    EXPECT_TRUE(view.animating());
    EXPECT_DOUBLE_EQ(view.scale(), 2);
    run_for(0.4);
    EXPECT_DOUBLE_EQ(view.scale(), 4);
    EXPECT_DOUBLE_EQ(view.pan_x(), 0);
    EXPECT_EQ(view.seq(), 8);

    // 7.0 and 7 are one number; a fraction or a number beyond 64 bits is ignored whole.
    auto odd = geometry(3, 0, 0, 8.5);
    odd[0] = 0;
    view.move(odd.data());
    odd[11] = 1e30;
    view.move(odd.data());
    EXPECT_DOUBLE_EQ(view.box().x, 100);
    EXPECT_EQ(view.seq(), 8);

    // Gestures never change the number, and every report carries it.
    view.scroll(50, true, 500, 300);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().seq, 8);
}

TEST_F(ViewTest, MovesWhileHiddenChangeNothing) {
    show(geometry(3, 10, 10, 5));
    view.hide();
    EXPECT_FALSE(view.showing());
    EXPECT_DOUBLE_EQ(view.scale(), 1);
    EXPECT_DOUBLE_EQ(view.pan_x(), 0);
    auto moved = geometry(2, 0, 0, 6);
    moved[0] = 999;
    view.move(moved.data());
    EXPECT_DOUBLE_EQ(view.box().x, 100);
    EXPECT_EQ(view.seq(), 5);
    // The detail patch needs a photo on screen.
    EXPECT_FALSE(view.show_detail({0, 0, 0.5, 0.5}));
}

TEST_F(ViewTest, ShowFadesOnlyANewPhoto) {
    auto p = geometry();
    EXPECT_TRUE(view.show("/a.jpg", p.data()));
    EXPECT_FALSE(view.show("/a.jpg", p.data()));
    EXPECT_TRUE(view.show("/b.jpg", p.data()));
}

TEST_F(ViewTest, TheNavigatorFollowsZoomAndCentresTheClickedPoint) {
    // Without a navigator size, at zoom 1 or without a box width: no navigator.
    show(geometry(2, 0, 0, 1, 0, 0, 0));
    EXPECT_FALSE(view.nav_rect());
    show(geometry(1, 0, 0, 2));
    EXPECT_FALSE(view.nav_rect());
    auto flat = geometry(2, 0, 0, 3);
    flat[2] = 0;
    show(flat);
    EXPECT_FALSE(view.nav_rect());

    show(geometry(4, 0, 0, 4));
    ASSERT_TRUE(view.nav_rect());
    auto nav = *view.nav_rect();
    EXPECT_EQ(nav, (overlay::Rect{1100 - 14 - 160, 650 - 14 - 96, 160, 96}));
    auto v = view.visible_fraction();
    EXPECT_NEAR(v.x, 0.375, 1e-12);
    EXPECT_NEAR(v.w, 0.25, 1e-12);

    // A click a quarter into the navigator brings that photo point to the box centre.
    reports.clear();
    view.mouse_down(nav.x + nav.w / 4, nav.y + nav.h / 4, 1);
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports.front().kind, 1);
    EXPECT_DOUBLE_EQ(reports.front().zoom, 4);
    EXPECT_DOUBLE_EQ(reports.front().x, 0);  // the press reports the state before the jump
    EXPECT_DOUBLE_EQ(view.pan_x(), 0.25 * 1000 * 4);
    EXPECT_DOUBLE_EQ(view.pan_y(), 0.25 * 600 * 4);
    // Dragging keeps centring, also past the navigator's edge, within the pan limits.
    view.mouse_drag(nav.x - 50, nav.max_y() + 50);
    EXPECT_DOUBLE_EQ(view.pan_x(), 1500);
    EXPECT_DOUBLE_EQ(view.pan_y(), -900);
    EXPECT_EQ(view.cursor_at(nav.x + 1, nav.y + 1), overlay::Cursor::crosshair);
    view.mouse_up();
}

TEST_F(ViewTest, EveryPressIsReportedBeforeWhatItCauses) {
    show(geometry(2, 0, 0, 1, 0, 0, 0));
    reports.clear();
    view.mouse_down(400, 300, 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, 1);
    EXPECT_EQ(view.cursor_at(400, 300), overlay::Cursor::closed_hand);
    t += 0.02;
    view.mouse_drag(450, 320);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].kind, 0);
    EXPECT_DOUBLE_EQ(reports[1].x, 50);
    EXPECT_DOUBLE_EQ(reports[1].y, 20);
    view.mouse_up();
    EXPECT_EQ(reports.size(), 3u);  // the final state, at once
    EXPECT_EQ(view.cursor_at(400, 300), overlay::Cursor::open_hand);

    // At zoom 1 a single click only reports the press.
    show(geometry(1, 0, 0, 2));
    reports.clear();
    view.mouse_down(400, 300, 1);
    view.mouse_drag(500, 300);
    view.mouse_up();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(view.cursor_at(400, 300), overlay::Cursor::arrow);
}

TEST_F(ViewTest, ReportsAreThrottledAndTheFinalStateAlwaysArrives) {
    show();
    reports.clear();
    // Nine wheel steps 5 ms apart: reports at 0, 15 and 30 ms only.
    for (int i = 0; i < 9; ++i) {
        if (i > 0) t += 0.005;
        view.scroll(10, true, 600, 300);
        view.advance();
    }
    double burst_end = t;
    size_t during = reports.size();
    EXPECT_EQ(during, 3u);
    EXPECT_TRUE(view.needs_ticks());
    // Nothing more before 50 ms have passed since the last step ...
    t = burst_end + 0.045;
    view.advance();
    EXPECT_EQ(reports.size(), during);
    // ... and the last state after.
    t = burst_end + 0.051;
    view.advance();
    ASSERT_EQ(reports.size(), during + 1);
    EXPECT_DOUBLE_EQ(reports.back().zoom, view.scale());
    EXPECT_FALSE(view.needs_ticks());
}

TEST_F(ViewTest, TheDetailPatchLiesOnTheDisplayedPhoto) {
    show(geometry(2, 0, 0, 1, 0, 0, 0));
    ASSERT_TRUE(view.show_detail({0.5, 0.25, 0.25, 0.5}));
    auto img = view.image_rect();
    EXPECT_EQ(img, (overlay::Rect{-400, -250, 2000, 1200}));
    EXPECT_EQ(*view.detail_rect(), (overlay::Rect{600, 50, 500, 600}));
    // A move keeps it on the photo; hide removes it.
    view.move(geometry(2, 100, 0, 2, 0, 0, 0).data());
    EXPECT_DOUBLE_EQ(view.detail_rect()->x, 700);
    view.hide();
    EXPECT_FALSE(view.detail_rect());
}

TEST_F(ViewTest, TheCursorChangesOnlyWithWhatItDependsOn) {
    show();
    EXPECT_TRUE(view.take_cursor_change());
    view.move(geometry(1, 0, 0, 1).data());
    EXPECT_FALSE(view.take_cursor_change());
    view.scroll(200, true, 600, 300);
    EXPECT_TRUE(view.take_cursor_change());
}

}  // namespace
