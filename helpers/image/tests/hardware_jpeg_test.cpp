// The hardware decoder's own state: session cache, failure counting, the resident input buffer.
#include "hardware_jpeg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "fixtures.h"
#include "standin_session.h"
#include "testsupport.h"

namespace image {
namespace {

using zltest::StandinMode;

// A scripted engine: creation answers come from a list (then success); every decode answers `decode_with`.
struct Script {
    // An empty entry lets that creation succeed, so {failed, nullopt} fails the first call and
    // passes the second.
    std::vector<std::optional<SessionError>> creations;
    // Looked up at every decode through the session's reference, so changing it also affects
    // sessions that already exist.
    std::optional<SessionError> decode_with;
    int created = 0;
};

// The decoder owns the factory but the test owns the script. Each test declares its Script before
// the HardwareJPEG, so the script is destroyed last and the references held here and in the
// sessions stay valid.
class ScriptedFactory : public SessionFactory {
public:
    explicit ScriptedFactory(Script& s) : s_(s) {}
    std::expected<std::unique_ptr<DecodeSession>, SessionError> create(int w, int h) override {
        // The count goes up before the outcome is known, so `created` includes attempts that fail.
        const std::size_t k = static_cast<std::size_t>(s_.created++);
        if (k < s_.creations.size() && s_.creations[k]) return std::unexpected(*s_.creations[k]);
        struct Session : DecodeSession {
            int w, h;
            Script& s;
            Session(int w, int h, Script& s) : w(w), h(h), s(s) {}
            std::expected<Pixels, SessionError> decode(std::span<const std::uint8_t>) override {
                if (s.decode_with) return std::unexpected(*s.decode_with);
                // The cast comes before the multiplication so that the product is computed in
                // size_t and not in int.
                return Pixels{w, h, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
            }
        };
        return std::make_unique<Session>(w, h, s_);
    }

private:
    Script& s_;
};

// A baseline, 8-bit, three-component, upright frame, so only the size differs between tests.
JPEGFrame frame(int w, int h) { return JPEGFrame{0xC0, 8, 3, w, h, 1}; }

class HardwareDecoder : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Initialised from `dir`, so it must stay declared after it.
    std::string file = (dir.path() / "any.jpg").string();
    void SetUp() override { testsupport::write_file(file, "not really a JPEG, the scripted engine does not care"); }
};

TEST_F(HardwareDecoder, FifthSizeEvictsTheOldestCreatedSession) {
    Script script;
    HardwareJPEG hw(std::make_unique<ScriptedFactory>(script));
    EXPECT_FALSE(hw.no_decoder());
    for (int w : {10, 20, 30, 40}) ASSERT_TRUE(hw.decode(file, frame(w, 8)));
    // Using 10 again must not save it: eviction goes by creation order, so 50 pushes out 10 and
    // leaves 20, 30, 40, 50. An order by last use would have dropped 20.
    ASSERT_TRUE(hw.decode(file, frame(10, 8))) << "a cached session is used, not moved";
    EXPECT_EQ(script.created, 4);
    ASSERT_TRUE(hw.decode(file, frame(50, 8)));
    EXPECT_EQ(hw.recent(), (std::deque<std::pair<int, int>>{{20, 8}, {30, 8}, {40, 8}, {50, 8}}));
    ASSERT_TRUE(hw.decode(file, frame(10, 8)));
    // Four first sizes, then 50, then 10 again make six.
    EXPECT_EQ(script.created, 6) << "the evicted size needs a new session";
}

// Each case plays a list of creation results and checks the state after the last one. In the third
// case the success in the middle clears two failures, so the two after it bring the count to 2,
// one short of the three that disable the decoder.
TEST_F(HardwareDecoder, FailuresMarkTheDecoderUnusable) {
    using E = SessionError;
    struct Case {
        const char* what;
        std::vector<std::optional<E>> creations;
        int attempts;
        bool unusable;
    } cases[] = {
        {"two failures are tolerated", {E::failed, E::failed}, 2, false},
        {"the third consecutive failure", {E::failed, E::failed, E::failed}, 3, true},
        {"a success resets the count", {E::failed, E::failed, std::nullopt, E::failed, E::failed}, 5, false},
        {"an unusable engine at once", {E::unusable}, 1, true},
    };
    for (const auto& c : cases) {
        Script script{c.creations, std::nullopt, 0};
        HardwareJPEG hw(std::make_unique<ScriptedFactory>(script));
        // Each attempt a new size, so that a created session is not simply reused.
        for (int i = 0; i < c.attempts; ++i) (void)hw.decode(file, frame(100 + i, 8));
        EXPECT_EQ(hw.no_decoder(), c.unusable) << c.what;
        // The same reservation is granted while the decoder is usable and refused once it is not.
        EXPECT_EQ(hw.reserve(true, 1, 0), !c.unusable) << c.what;
    }
}

TEST_F(HardwareDecoder, DeadSessionIsDroppedAndUnreadableFilesCountNothing) {
    Script script;
    script.decode_with = SessionError::invalid_session;
    HardwareJPEG hw(std::make_unique<ScriptedFactory>(script));
    EXPECT_FALSE(hw.decode(file, frame(64, 48)));
    EXPECT_TRUE(hw.recent().empty());
    // With the engine working again, the next two failures can come only from the files.
    script.decode_with.reset();
    testsupport::write_file(dir.path() / "empty.jpg", "");
    EXPECT_FALSE(hw.decode((dir.path() / "empty.jpg").string(), frame(64, 48)));
    EXPECT_FALSE(hw.decode((dir.path() / "missing.jpg").string(), frame(64, 48)));
    // No decode has succeeded so far, so this zero cannot come from a success clearing the count.
    EXPECT_EQ(hw.failures(), 0);
    EXPECT_FALSE(hw.no_decoder());
    // A frame beyond what one decode may allocate is refused before any session is made.
    const int created = script.created;
    // 65535 × 65535 is about 4.29 billion pixels, some 17 GB at four bytes each.
    EXPECT_FALSE(hw.decode(file, frame(65535, 65535)));
    EXPECT_EQ(script.created, created);
}

TEST_F(HardwareDecoder, InputBufferGrowsByHalvesAndLargeOnesAreReleased) {
    Script script;
    HardwareJPEG hw(std::make_unique<ScriptedFactory>(script));
    // Sets the file's length without writing data; the scripted engine ignores the content, so
    // only the size matters.
    auto sized = [&](const std::string& name, off_t bytes) {
        const auto p = (dir.path() / name).string();
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(::ftruncate(fd, bytes), 0);
        ::close(fd);
        return p;
    };
    ASSERT_TRUE(hw.decode(sized("a.jpg", 1000), frame(8, 8)));
    EXPECT_EQ(hw.input_capacity(), 1000u);
    ASSERT_TRUE(hw.decode(sized("b.jpg", 1200), frame(8, 8)));
    // Growing by half turns 1000 into 1500, which holds the 1200 bytes needed.
    EXPECT_EQ(hw.input_capacity(), 1500u);
    ASSERT_TRUE(hw.decode(sized("c.jpg", 900), frame(8, 8)));
    EXPECT_EQ(hw.input_capacity(), 1500u) << "kept for the next file";
    ASSERT_TRUE(hw.decode(sized("huge.jpg", static_cast<off_t>(kResidentInputLimit) + 1), frame(8, 8)));
    EXPECT_EQ(hw.input_capacity(), 0u) << "a buffer past the limit is not kept at its peak";
}

TEST_F(HardwareDecoder, StandinDecodesRealJpegs) {
    const auto q = zltest::jpeg(dir.path(), "q.jpg", "64x48");
    auto counts = std::make_shared<zltest::StandinCounts>();
    HardwareJPEG hw(zltest::standin_factory(StandinMode::works, counts));
    const auto px = hw.decode(q.string(), frame(64, 48));
    ASSERT_TRUE(px);
    EXPECT_EQ(px->channels, 4);
    // The tolerance leaves room for JPEG loss.
    EXPECT_NEAR(px->data[2], 255, 40) << "top-left quadrant is red: BGRA byte 2";
    EXPECT_FALSE(hw.decode(q.string(), frame(65, 48))) << "a frame that does not match the file";
    // The mismatched width is a new size, so it gets its own session before its decode fails.
    EXPECT_EQ(counts->created.load(), 2);
}

// Pixel i holds blue i, green 10i and red 7, so every pixel differs and a swapped channel shows.
// Pixel 3 goes in as 3, 30, 7, 255 and must come out as exactly 7, 30, 3, with alpha dropped.
TEST(HardwareScale, SameSizeCopiesWhateverTheScaler) {
    Pixels bgra{3, 2, 4, {}};
    for (int i = 0; i < 6; ++i) bgra.data.insert(bgra.data.end(), {std::uint8_t(i), std::uint8_t(10 * i), 7, 255});
    for (auto s : {Scaler::gpu, Scaler::cg, Scaler::lanczos5, Scaler::lanczos}) {
        auto rgb = scale_pixels(bgra, 3, 2, 1, s);
        ASSERT_TRUE(rgb);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(rgb->data[i * 3], 7);
            EXPECT_EQ(rgb->data[i * 3 + 1], 10 * i);
            EXPECT_EQ(rgb->data[i * 3 + 2], i);
        }
    }
}

}  // namespace
}  // namespace image
