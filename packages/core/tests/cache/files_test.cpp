// The snapshot's text read on a thread of its own while it is parsed, with small sizes so
// that a small file passes through many reads: what the caller is promised, a caller
// that reads past it, a file that changes size, and a load whose records outgrow the
// margin.
#include "cache/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cache/cache.h"
#include "cache/fixtures.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

class Streamed : public testing::Test {
protected:
    void SetUp() override {
        page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        cache::set_stream_sizes({page, 4 * page, 2 * page});
        for (size_t i = 0; text.size() < 300 * page + 123; ++i) text += std::to_string(i * 7919 % 100003) + ',';
        testsupport::write_file(file, text);
    }
    void TearDown() override { cache::set_stream_sizes({}); }

    size_t page = 4096;
    testsupport::TempDir dir;
    fs::path file = dir / "text";
    std::string text;
};

TEST_F(Streamed, ACallerThatReportsAsItGoesReadsTheWholeFile) {
    auto s = cache::StreamedText::open(file);
    ASSERT_TRUE(s && *s) << (s ? "missing" : s.error());
    cache::StreamedText& t = ***s;
    ASSERT_EQ(t.text().size(), text.size());
    // Reports at uneven steps within the margin; every promised byte is the file's.
    size_t at = 0;
    t.consumed(0);
    while (at < text.size()) {
        size_t next = std::min(at + page + page / 3, text.size());
        ASSERT_EQ(t.text().substr(at, next - at), std::string_view(text).substr(at, next - at)) << "at " << at;
        at = next;
        t.consumed(at);
    }
    auto whole = t.finish();
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(*whole);
}

TEST_F(Streamed, ACallerThatRunsPastThePromiseOrAFileThatChangesMustReadAgain) {
    {
        auto s = cache::StreamedText::open(file);
        ASSERT_TRUE(s && *s);
        (**s)->consumed(0);
        (**s)->consumed(10 * page);  // read past the two pages promised
        auto whole = (**s)->finish();
        ASSERT_TRUE(whole);
        EXPECT_FALSE(*whole);
    }
    {
        // The reader waits a window ahead of the caller, so the file grows while it is read.
        auto s = cache::StreamedText::open(file);
        ASSERT_TRUE(s && *s);
        std::ofstream(file, std::ios::app) << "more";
        size_t at = 0;
        for ((**s)->consumed(0); at < text.size();) (**s)->consumed(at = std::min(at + page, text.size()));
        auto whole = (**s)->finish();
        ASSERT_TRUE(whole);
        EXPECT_FALSE(*whole);
    }
    // Dropped half-way: the reader stops.
    auto s = cache::StreamedText::open(file);
    ASSERT_TRUE(s && *s);
    (**s)->consumed(0);
    s->reset();
    EXPECT_FALSE(*cache::StreamedText::open(dir / "missing"));
}

TEST_F(Streamed, ALoadWhoseRecordsOutgrowTheMarginReadsTheWholeFileAgain) {
    // Records of about five pages each, against a margin of two: every parse overtakes the
    // reader, and the load still gives every entry (and sets nothing aside).
    const fs::path snap = dir / "data" / "analysis-cache.json";
    fs::create_directories(snap.parent_path());
    std::string out = R"({"entries":{)";
    std::vector<cache::Entry> made;
    for (int i = 0; i < 40; ++i) {
        made.push_back(cachetest::make_entry("/p" + std::to_string(i) + ".jpg", i + 1, 2048, 2));
        if (i) out += ',';
        out += "\"" + made.back().photo.path + "\":";
        cache::write_entry(out, made.back());
    }
    out += "},\"seq\":0}";
    testsupport::write_file(snap, out);
    ASSERT_GT(out.size() / 40, 4 * page);
    cache::AnalysisCache c = cache::load(snap);
    ASSERT_EQ(c.entries.size(), 40u);
    EXPECT_EQ(*c.entries.at("/p7.jpg"), made[7]);
    EXPECT_TRUE(fs::exists(snap));
    EXPECT_FALSE(c.read_only());
}

}  // namespace
