// write_marks and undo_marks through the dispatcher on real JPEGs, RAW sidecars and
// folders, read back by exiftool and exiv2.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cache/cache.h"
#include "commands/command_fixture.h"
#include "engine/cache.h"
#include "library/marks_readers.h"
#include "library/xmp.h"
#include "testsupport.h"

namespace {

using namespace commandtest;
using testsupport::read_file;
using testsupport::run;
using testsupport::write_file;

fs::path jpeg(const fs::path& path) {
    testsupport::photo(path, {"jpeg", "--size", "48x32", "--pattern", "noise"});
    auto r = run({"exiftool", "-q", "-overwrite_original", "-EXIF:Make=Testmaker", path.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    return path;
}

using markstest::exiftool_marks;
using markstest::exiv2_marks;

// The compressed picture: from the start of scan to the end.
std::string scan_data(const std::string& bytes) {
    auto segs = xmp::jpeg_segments(bytes);
    if (!segs || segs->empty() || segs->back().marker != 0xDA) return {};
    return bytes.substr(segs->back().offset);
}

std::string item(const fs::path& p, const std::string& state, const std::string& more = "") {
    return R"({"path":)" + quoted(p.string()) + R"(,"state":")" + state + "\"" + more + "}";
}

std::string marks_args(const std::vector<std::string>& items, bool stars = true, bool labels = true) {
    std::string list;
    for (const auto& i : items) list += (list.empty() ? "" : ",") + i;
    return R"({"items":[)" + list + R"(],"stars":)" + (stars ? "true" : "false") + R"(,"labels":)" +
           (labels ? "true" : "false") + "}";
}

class MarksTest : public CommandTest {
protected:
    // The size the photo's cache entry has for the next run of the program: the cache files
    // read afresh (this run holds their lock, so that read is a read-only one).
    uint64_t size_after_restart(const fs::path& photo) {
        cache::AnalysisCache reread = cache::load(state.engine->data_folder / cache::kSnapshotName);
        auto it = reread.entries.find(photo.string());
        if (it == reread.entries.end()) {
            ADD_FAILURE() << photo << " has no entry after a restart";
            return 0;
        }
        EXPECT_EQ(it->second->mtime, mtime_of(photo));
        return it->second->size;
    }
};

TEST_F(MarksTest, TheMarkRuleDecidesRatingAndLabel) {
    struct Case {
        const char* state;
        std::string more;
        bool stars, labels;
        std::string expected;  // exiftool's lines; "-" when the item is dropped
    };
    const std::vector<Case> cases{
        {"keep", R"(,"score":0.61)", true, true, "4\nGreen\n"},
        {"keep", R"(,"score":0.6)", true, false, "3\n"},
        {"keep", R"(,"score":0)", true, false, "1\n"},
        {"keep", R"(,"score":1)", true, false, "5\n"},
        {"keep", R"(,"score":0.9,"stars":0)", true, false, "1\n"},
        {"keep", R"(,"stars":9)", true, false, "5\n"},
        {"keep", R"(,"stars":null,"score":2)", true, false, "5\n"},
        {"review", "", true, false, "-"},
        {"review", R"(,"stars":3)", true, true, "3\nYellow\n"},
        {"review", "", true, true, "Yellow\n"},
        {"reject", "", true, true, "-1\nRed\n"},
        {"reject", "", false, true, "Red\n"},
        {"Keep", R"(,"score":1)", true, true, "-"},
        {"keep", R"(,"score":1)", false, false, "-"},
    };
    std::vector<std::string> items;
    std::vector<fs::path> photos;
    for (size_t i = 0; i < cases.size(); ++i) {
        photos.push_back(jpeg(dir / "photos" / ("case" + std::to_string(i) + ".jpg")));
    }
    listed(photos);
    size_t embedded = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto r = call("write_marks", marks_args({item(photos[i], c.state, c.more)}, c.stars, c.labels));
        ASSERT_TRUE(r) << r.error();
        if (c.expected == "-") {
            EXPECT_EQ(json::to_string(*r), R"({"sidecars":0,"embedded":0,"skipped":[],"failed":[],"undo":[]})") << i;
            EXPECT_EQ(exiftool_marks(photos[i]), "") << i;
            continue;
        }
        ++embedded;
        EXPECT_EQ(exiftool_marks(photos[i]), c.expected) << i << " " << c.state << c.more;
        EXPECT_EQ(exiv2_marks(photos[i]), c.expected) << i;
    }
    EXPECT_EQ(embedded, 11u);
}

TEST_F(MarksTest, AJpegIsMarkedInPlaceAndUndoneByteForByte) {
    fs::path photo = jpeg(dir / "photos" / "IMG_1.JPG");
    listed({photo});
    set_mtime(photo, 1'600'000'000);
    ASSERT_EQ(::chmod(photo.c_str(), 0444), 0);
    const std::string original = read_file(photo);

    // A cache entry for the photo keeps matching the rewritten file.
    state.engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        auto& c = cache::ensure_loaded(slot, state.engine->data_folder);
        auto e = std::make_shared<cache::Entry>();
        e->size = original.size();
        e->mtime = 1'600'000'000;
        c.entries[photo.string()] = e;
    });

    auto first = call("write_marks", marks_args({item(photo, "keep", R"(,"stars":4)")}));
    ASSERT_TRUE(first) << first.error();
    const std::string marked_once = read_file(photo);
    EXPECT_EQ(exiftool_marks(photo), "4\nGreen\n");
    EXPECT_EQ(scan_data(marked_once), scan_data(original));
    EXPECT_EQ(mtime_of(photo), 1'600'000'000);
    struct stat st {};
    ASSERT_EQ(::stat(photo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(json::to_string(*first), R"({"sidecars":0,"embedded":1,"skipped":[],"failed":[],"undo":[{"path":)" +
                                           quoted(photo.string()) + R"(,"carrier":"jpeg","file":)" +
                                           quoted(photo.string()) + R"(,"was":null,"mtime":1600000000}]})");
    state.engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        const auto& e = slot->entries.at(photo.string());
        EXPECT_EQ(e->size, marked_once.size());
        EXPECT_FALSE(slot->dirty.contains(photo.string())) << "written to the journal already";
    });
    EXPECT_EQ(size_after_restart(photo), marked_once.size());

    // Marked again: the segment is replaced, and the record holds the first packet.
    auto second = call("write_marks", marks_args({item(photo, "reject")}));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(exiftool_marks(photo), "-1\nRed\n");
    const json::Value& undo2 = (*testsupport::member(*second, "undo").get_array())[0];
    ASSERT_NE(testsupport::member(undo2, "was").get_string(), nullptr);

    // Undone newest first: the exact bytes of each step come back.
    json::Array both{undo2, (*testsupport::member(*first, "undo").get_array())[0]};
    auto undone = call("undo_marks", R"({"before":)" + json::to_string(json::Value(both)) + "}");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(json::to_string(*undone), R"({"restored":[)" + quoted(photo.string()) + "," + quoted(photo.string()) +
                                            R"(],"failed":[]})");
    EXPECT_TRUE(read_file(photo) == original);
    EXPECT_EQ(mtime_of(photo), 1'600'000'000);
    ASSERT_EQ(::stat(photo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(size_after_restart(photo), original.size());
}

// Marks written while the data disk is full still reach the analysis cache's record: the next
// run finds each marked photo as the cache knows it, and does not analyse it again.
TEST_F(MarksTest, MarksOnAFullDataDiskKeepTheCachesStampsForTheNextRun) {
    const fs::path data = state.engine->data_folder;
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=80m") != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{data};
    std::vector<fs::path> photos;
    std::vector<std::string> items;
    for (int i = 0; i < 5; ++i) {
        photos.push_back(jpeg(dir / "photos" / ("IMG_" + std::to_string(i) + ".jpg")));
        items.push_back(item(photos.back(), i % 2 ? "keep" : "reject"));
    }
    listed(photos);
    state.engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        auto& c = cache::ensure_loaded(slot, data);
        for (const fs::path& p : photos) {
            auto e = std::make_shared<cache::Entry>();
            e->size = fs::file_size(p);
            e->mtime = mtime_of(p);
            e->photo.path = p.string();
            e->emb.assign(512, 0.123456789f);
            c.entries[p.string()] = e;
            c.dirty.insert(p.string());
        }
    });
    engine::save_cache(*state.engine);
    {
        std::ofstream filler(data / "filler", std::ios::binary);
        const std::string block(1 << 16, 'x');
        for (size_t size : {block.size(), size_t{4096}}) {
            while (filler.write(block.data(), static_cast<std::streamsize>(size)) && filler.flush()) {
            }
            filler.clear();
        }
    }
    auto marked = call("write_marks", marks_args(items));
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(json::to_string(*marked->find("embedded")), "5");
    for (const fs::path& p : photos) EXPECT_EQ(size_after_restart(p), fs::file_size(p)) << p;
}

TEST_F(MarksTest, ARawCompanionGetsASidecarThatUndoPutsBack) {
    fs::path photo = jpeg(dir / "photos" / "IMG_2.jpg");
    write_file(dir / "photos" / "IMG_2.NEF", std::string(9000, 'r'));
    write_file(dir / "photos" / "IMG_3.tif", std::string(9000, 't'));
    const std::string old_sidecar = "<x:xmpmeta>no description here</x:xmpmeta>";
    write_file(dir / "photos" / "IMG_3.xmp", old_sidecar);
    listed({photo, dir / "photos" / "IMG_2.NEF", dir / "photos" / "IMG_3.tif"});
    const std::string original = read_file(photo);

    auto r = call("write_marks", marks_args({item(photo, "keep", R"(,"stars":2)"),
                                             item(dir / "photos" / "IMG_3.tif", "reject")}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->find("embedded"), json::Value(1));
    EXPECT_EQ(*r->find("sidecars"), json::Value(2));
    const json::Array& undo = *testsupport::member(*r, "undo").get_array();
    ASSERT_EQ(undo.size(), 3u);
    EXPECT_EQ(*undo[1].find("carrier"), json::Value("sidecar"));
    EXPECT_EQ(*undo[1].find("path"), json::Value((dir / "photos" / "IMG_2.NEF").string()));
    EXPECT_EQ(*undo[1].find("file"), json::Value((dir / "photos" / "IMG_2.xmp").string()));
    EXPECT_TRUE(testsupport::member(undo[1], "was").is_null());
    EXPECT_EQ(exiftool_marks(dir / "photos" / "IMG_2.xmp"), "2\nGreen\n");
    EXPECT_EQ(exiv2_marks(dir / "photos" / "IMG_3.xmp"), "-1\nRed\n");
    EXPECT_EQ(read_file(dir / "photos" / "IMG_2.NEF"), std::string(9000, 'r'));

    // A sidecar already gone counts as put back.
    fs::remove(dir / "photos" / "IMG_2.xmp");
    auto undone = call("undo_marks", R"({"before":)" + json::to_string(*r->find("undo")) + "}");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(json::to_string(*undone->find("failed")), "[]");
    EXPECT_EQ(testsupport::member(*undone, "restored").get_array()->size(), 3u);
    EXPECT_TRUE(read_file(photo) == original);
    EXPECT_FALSE(fs::exists(dir / "photos" / "IMG_2.xmp"));
    EXPECT_EQ(read_file(dir / "photos" / "IMG_3.xmp"), old_sidecar);
}

// A sidecar the write made and that is gone since, with the folder it lay in, is put
// back: there is nothing left to delete. A folder that became a link is no such case.
TEST_F(MarksTest, ASidecarGoneWithItsFolderCountsAsRestored) {
    const fs::path p = dir / "photos";
    fs::create_directories(p / "gone");
    fs::create_directories(p / "linked");
    fs::create_directories(dir / "outside");
    const fs::path gone = p / "gone" / "a.NEF", linked = p / "linked" / "b.NEF";
    write_file(gone, std::string(9000, 'a'));
    write_file(linked, std::string(9000, 'b'));
    listed({gone, linked});
    auto written = call("write_marks", marks_args({item(gone, "keep", R"(,"stars":2)"), item(linked, "reject")}));
    ASSERT_TRUE(written) << written.error();
    ASSERT_EQ(*written->find("sidecars"), json::Value(2));
    const json::Array& undo = *testsupport::member(*written, "undo").get_array();
    ASSERT_EQ(undo.size(), 2u);
    EXPECT_TRUE(testsupport::member(undo[0], "was").is_null());

    fs::remove_all(p / "gone");
    // The folder swapped for a link to one that holds a sidecar of that name: it stays.
    write_file(dir / "outside" / "b.xmp", "not ours");
    fs::rename(p / "linked", dir / "linked-aside");
    fs::create_symlink(dir / "outside", p / "linked");
    auto undone = call("undo_marks", R"({"before":)" + json::to_string(json::Value(undo)) + "}");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(json::to_string(*undone),
              R"({"restored":[)" + quoted(gone.string()) + R"(],"failed":[)" + quoted(linked.string()) + "]}");
    EXPECT_EQ(read_file(dir / "outside" / "b.xmp"), "not ours");
    EXPECT_FALSE(fs::exists(p / "gone"));
}

TEST_F(MarksTest, FilesThatCarryNoMarksAreSkippedAndMissingOnesFail) {
    const fs::path p = dir / "photos";
    write_file(p / "a.png", std::string(9000, 'p'));
    write_file(p / "noext", std::string(9000, 'n'));
    write_file(p / ".jpg", std::string(9000, 'h'));
    fs::create_directories(p / "folder.jpg");
    fs::path gone = jpeg(p / "gone.jpg");
    fs::remove(gone);  // deleted between listing and marking
    auto r = call("write_marks", marks_args({item(p / "a.png", "keep"), item(p / "noext", "keep"),
                                             item(p / ".jpg", "keep"), item(p / "folder.jpg", "keep"),
                                             item(gone, "keep")}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::to_string(*r), R"({"sidecars":0,"embedded":0,"skipped":[)" + quoted((p / "a.png").string()) +
                                       "," + quoted((p / "noext").string()) + "," + quoted((p / ".jpg").string()) +
                                       R"(],"failed":[{"path":)" + quoted((p / "folder.jpg").string()) +
                                       R"(,"error":"missing"},{"path":)" + quoted(gone.string()) +
                                       R"(,"error":"missing"}],"undo":[]})");
    EXPECT_EQ(read_file(p / "a.png"), std::string(9000, 'p'));

    // Arguments of the wrong kind fail the whole call before anything is written.
    fs::path photo = jpeg(p / "b.jpg");
    const std::string before = read_file(photo);
    for (const std::string& bad : {item(photo, "keep", R"(,"stars":1.5)"), item(photo, "keep", R"(,"score":"x")"),
                                   std::string(R"({"state":"keep"})")}) {
        auto e = call("write_marks", marks_args({item(photo, "keep"), bad}));
        ASSERT_FALSE(e) << bad;
        EXPECT_TRUE(e.error().starts_with("invalid args `items` for command `write_marks`: ")) << e.error();
    }
    EXPECT_EQ(text("write_marks", R"({"items":[],"stars":true})"),
              "error: invalid args `labels` for command `write_marks`: command write_marks missing required key labels");
    EXPECT_TRUE(read_file(photo) == before);
}

TEST_F(MarksTest, AReadOnlyFolderFailsEachFileWithTheSystemsTextAndKeepsIt) {
    testsupport::SmallTmpfs volume(4 << 20);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    fs::path photo = jpeg(volume.path() / "c.jpg");
    write_file(volume.path() / "c.cr2", std::string(9000, 'c'));
    listed({photo, volume.path() / "c.cr2"});
    const std::string before = read_file(photo);
    ASSERT_EQ(::mount(nullptr, volume.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    auto r = call("write_marks", marks_args({item(photo, "keep", R"(,"stars":5)")}));
    ASSERT_TRUE(r) << r.error();
    const std::string rofs = "Read-only file system (os error 30)";
    EXPECT_EQ(json::to_string(*r->find("failed")),
              R"([{"path":)" + quoted(photo.string()) + R"(,"error":")" + rofs + R"("},{"path":)" +
                  quoted((volume.path() / "c.cr2").string()) + R"(,"error":")" + rofs + R"("}])");
    EXPECT_TRUE(read_file(photo) == before);
    EXPECT_EQ(testsupport::member(*r, "undo").get_array()->size(), 0u);
}

// Only photos below the scanned folders are marked: not a file elsewhere, not one in a
// hidden folder the scan passed over, not a link that leads out.
TEST_F(MarksTest, OnlyPhotosOfTheScannedFoldersAreMarked) {
    const fs::path p = dir / "photos";
    fs::path elsewhere = jpeg(dir / "elsewhere.jpg");
    fs::create_directories(p / ".cache");
    fs::path hidden = jpeg(p / ".cache" / "h.jpg");
    fs::create_symlink(elsewhere, p / "link.jpg");
    fs::path inside = jpeg(p / "in.jpg");
    listed({inside});
    const std::string before = read_file(elsewhere);
    const std::vector<fs::path> refused{elsewhere, hidden, p / "link.jpg", p / ".." / "elsewhere.jpg"};
    std::vector<std::string> items;
    for (const fs::path& f : refused) items.push_back(item(f, "keep", R"(,"stars":3)"));
    items.push_back(item(inside, "keep", R"(,"stars":3)"));
    auto r = call("write_marks", marks_args(items));
    ASSERT_TRUE(r) << r.error();
    std::string failed;
    for (const fs::path& f : refused)
        failed += (failed.empty() ? "" : ",") + (R"({"path":)" + quoted(f.string()) + R"(,"error":"not in a scanned folder"})");
    EXPECT_EQ(json::to_string(*r->find("failed")), "[" + failed + "]");
    EXPECT_EQ(*r->find("embedded"), json::Value(1));
    EXPECT_TRUE(read_file(elsewhere) == before);
    EXPECT_EQ(exiftool_marks(hidden), "");
    EXPECT_EQ(exiftool_marks(inside), "3\nGreen\n");
}

// An undo record is acted on only as this run's write_marks handed it out: one made up,
// or changed in any field, would rewrite or delete a file the marks never touched.
TEST_F(MarksTest, UndoRecordsOnlyPutBackChangesThisRunMade) {
    const fs::path p = dir / "photos";
    fs::path photo = jpeg(p / "d.jpg");
    fs::path other = jpeg(p / "other.jpg");
    write_file(p / "d.nef", std::string(9000, 'd'));
    write_file(p / "notes.txt", "keep me");
    listed({photo, other, p / "d.nef"});
    const std::string original = read_file(photo), other_bytes = read_file(other);
    auto written = call("write_marks", marks_args({item(photo, "keep", R"(,"stars":4)")}));
    ASSERT_TRUE(written) << written.error();
    const json::Array& undo = *testsupport::member(*written, "undo").get_array();
    ASSERT_EQ(undo.size(), 2u);  // the JPEG, then the RAW's sidecar
    const std::string marked = read_file(photo);

    auto changed = [](json::Value record, const char* key, json::Value value) {
        record.get_object()->set(key, std::move(value));
        return json::to_string(record);
    };
    const std::vector<std::string> forged{
        changed(undo[0], "file", json::Value(other.string())),       // another JPEG
        changed(undo[0], "path", json::Value(other.string())),
        changed(undo[0], "was", json::Value("aGVsbG8=")),            // other bytes
        changed(undo[0], "mtime", json::Value(int64_t{1})),
        changed(undo[1], "file", json::Value((p / "notes.txt").string())),  // would delete it
        R"({"path":)" + quoted((p / "d.nef").string()) + R"(,"carrier":"sidecar","file":)" +
            quoted((p / "notes.txt").string()) + R"(,"was":"aGVsbG8="})",
        R"({"path":)" + quoted(photo.string()) + R"(,"carrier":"Jpeg","file":)" + quoted(photo.string()) + "}",
        R"({"path":)" + quoted(photo.string()) + R"(,"carrier":"jpeg","file":)" + quoted(photo.string()) +
            R"(,"was":"not base64!"})",
    };
    std::string list;
    for (const auto& r : forged) list += (list.empty() ? "" : ",") + r;
    auto r = call("undo_marks", R"({"before":[)" + list + "]}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testsupport::member(*r, "restored").get_array()->size(), 0u);
    EXPECT_EQ(testsupport::member(*r, "failed").get_array()->size(), forged.size());
    EXPECT_TRUE(read_file(photo) == marked);
    EXPECT_TRUE(read_file(other) == other_bytes);
    EXPECT_EQ(read_file(p / "notes.txt"), "keep me");
    EXPECT_TRUE(fs::exists(p / "d.xmp"));
    const std::string logged = log();
    EXPECT_NE(logged.find("undo marks " + other.string() + ": not a change this program made"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("undo marks " + photo.string() + ": unknown carrier Jpeg"), std::string::npos) << logged;
    EXPECT_NE(logged.find("undo marks " + photo.string() + ": undo record is damaged: "), std::string::npos);

    // The records as they were handed out put everything back.
    auto undone = call("undo_marks", R"({"before":)" + json::to_string(*written->find("undo")) + "}");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(testsupport::member(*undone, "restored").get_array()->size(), 2u);
    EXPECT_TRUE(read_file(photo) == original);
    EXPECT_FALSE(fs::exists(p / "d.xmp"));
    EXPECT_EQ(text("undo_marks", R"({"before":[]})"), R"({"restored":[],"failed":[]})");
}

TEST_F(MarksTest, UndoWithoutAPacketRemovesEveryXmpSegment) {
    fs::path photo = jpeg(dir / "photos" / "e.jpg");
    listed({photo, dir / "photos" / "f.jpg"});
    const std::string original = read_file(photo);
    auto written = call("write_marks", marks_args({item(photo, "reject")}));
    ASSERT_TRUE(written) << written.error();
    const std::string record = json::to_string(*written->find("undo"));
    // A second XMP segment right after the start of image, as another program might add.
    auto segment = [](const std::string& packet) {
        std::string payload = std::string(xmp::segment_signature) + packet;
        size_t len = payload.size() + 2;
        return std::string("\xFF\xE1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + payload;
    };
    const std::string marked = read_file(photo);
    write_file(photo, marked.substr(0, 2) + segment("<b/>") + marked.substr(2));
    auto r = call("undo_marks", R"({"before":)" + record + "}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testsupport::member(*r, "restored").get_array()->size(), 1u);
    EXPECT_TRUE(read_file(photo) == original);

    // A packet the JPEG segment cannot hold is refused and the file kept.
    fs::path big_one = jpeg(dir / "photos" / "f.jpg");
    const std::string plain = read_file(big_one);
    write_file(big_one, plain.substr(0, 2) + segment(std::string(65001, 'x')) + plain.substr(2));
    auto marked_big = call("write_marks", marks_args({item(big_one, "reject")}));
    ASSERT_TRUE(marked_big) << marked_big.error();
    const std::string before_undo = read_file(big_one);
    auto refused = call("undo_marks", R"({"before":)" + json::to_string(*marked_big->find("undo")) + "}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(testsupport::member(*refused, "failed").get_array()->size(), 1u);
    EXPECT_NE(log().find("the XMP packet is too large for a JPEG segment"), std::string::npos) << log();
    EXPECT_TRUE(read_file(big_one) == before_undo);
}

// A scanned folder swapped again and again with a link to another folder that holds a
// JPEG of the same name: each write lands in the scanned photo or fails, never outside.
TEST_F(MarksTest, AFolderSwappedForALinkLeadsNoMarkOutside) {
    const fs::path p = dir / "photos", outside = dir / "outside" / "a.jpg";
    fs::create_directories(p / "day");
    fs::path photo = jpeg(p / "day" / "a.jpg");
    fs::create_directories(outside.parent_path());
    fs::copy_file(photo, outside);
    fs::create_symlink(outside.parent_path(), p / "elsewhere");
    const std::string outside_bytes = read_file(outside);
    listed({photo});
    const std::string args = marks_args({item(photo, "keep", R"(,"stars":3)")});
    uint64_t escapes = 0, embedded = 0;
    Swapper swapper(p / "day", p / "elsewhere");
    for (int i = 0; i < 500; ++i) {
        auto r = call("write_marks", args);
        ASSERT_TRUE(r) << r.error();
        embedded += *testsupport::member(*r, "embedded").get_u64();
        if (read_file(outside) != outside_bytes) {
            ++escapes;
            write_file(outside, outside_bytes);
        }
    }
    EXPECT_GT(swapper.stop(), 0u);
    EXPECT_EQ(escapes, 0u) << "of 500 writes";
    EXPECT_GT(embedded, 0u);
    EXPECT_EQ(exiftool_marks(photo), "3\nGreen\n");
}

// An undo record serves once, and only on its own photo where the scan listed it: not
// again after a later write, and not after the photo became a link to a JPEG elsewhere.
TEST_F(MarksTest, AnUndoRecordServesOnceAndNeverThroughALink) {
    const fs::path p = dir / "photos";
    fs::path photo = jpeg(p / "a.jpg");
    listed({photo});
    const std::string original = read_file(photo);
    auto undo_of = [&](const std::string& args) {
        auto written = call("write_marks", args);
        EXPECT_TRUE(written) << written.error();
        return written ? R"({"before":)" + json::to_string(*written->find("undo")) + "}" : std::string();
    };
    const std::string first = undo_of(marks_args({item(photo, "keep", R"(,"stars":2)")}));
    EXPECT_EQ(text("undo_marks", first), R"({"restored":[)" + quoted(photo.string()) + R"(],"failed":[]})");
    EXPECT_TRUE(read_file(photo) == original);

    // Touched since, the photo gets a record of its own from the next write.
    set_mtime(photo, 1'400'000'000);
    const std::string second = undo_of(marks_args({item(photo, "reject")}));
    ASSERT_NE(second, first);
    const std::string rejected = read_file(photo);
    const std::string refused = R"({"restored":[],"failed":[)" + quoted(photo.string()) + "]}";
    EXPECT_EQ(text("undo_marks", first), refused) << "used once already: it would undo the later write";
    EXPECT_TRUE(read_file(photo) == rejected);

    // The photo made a link to a marked JPEG outside: neither its XMP nor its time change.
    const fs::path outside = dir / "outside.jpg";
    fs::copy_file(photo, outside);
    set_mtime(outside, 1'500'000'000);
    fs::rename(photo, p / "aside.jpg");
    fs::create_symlink(outside, photo);
    EXPECT_EQ(text("undo_marks", second), refused);
    EXPECT_TRUE(read_file(outside) == rejected);
    EXPECT_EQ(mtime_of(outside), 1'500'000'000);

    // A record that failed is still good for its own photo.
    fs::remove(photo);
    fs::rename(p / "aside.jpg", photo);
    EXPECT_EQ(text("undo_marks", second), R"({"restored":[)" + quoted(photo.string()) + R"(],"failed":[]})");
    EXPECT_TRUE(read_file(photo) == original);
    EXPECT_EQ(mtime_of(photo), 1'400'000'000);
}

}  // namespace
