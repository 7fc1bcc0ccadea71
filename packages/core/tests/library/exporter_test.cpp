#include "library/exporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/applog.h"
#include "base/errors.h"
#include "base/seams.h"
#include "engine/engine.h"
#include "engine/scope.h"
#include "fakes.h"
#include "json/value.h"
#include "library/files.h"
#include "nas/fake.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using exporter::ExportResult;
using exporter::FailedItem;
using exporter::WithRaw;
using testsupport::read_file;
using testsupport::write_file;

// The photo test and the RAW companions as the library would give them: photos by
// extension; a photo's companions are the RAW files of the same stem beside it.
bool is_photo(std::string_view path) {
    // Looks at the name alone and is case-sensitive. A directory called folder.jpg passes, so the
    // exporter has to find out for itself that it is not a file.
    for (std::string_view ext : {".jpg", ".JPG", ".png", ".CR3", ".dng"}) {
        if (path.ends_with(ext)) return true;
    }
    return false;
}

std::vector<std::string> with_companions(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    auto add = [&](const std::string& p) {
        // Keeps the first occurrence and drops later ones, so the order of the input survives and
        // a path listed twice is exported once when companions are asked for.
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    for (const std::string& p : paths) {
        add(p);
        fs::path raw = fs::path(p).replace_extension(".CR3");
        // A companion follows its photo directly, and just when it exists: {IMG_1.jpg, IMG_2.jpg}
        // with IMG_2.CR3 on disk gives IMG_1.jpg, IMG_2.jpg, IMG_2.CR3.
        if (raw.string() != p && fs::exists(raw)) add(raw.string());
    }
    return out;
}

// A context with recorded progress events.
struct Exporting {
    explicit Exporting(std::string data) {
        context.data_folder = std::move(data);
        context.cancel = cancel;
        // Captures this, so the object must stay where it was built; the mutex member already
        // rules out copying and moving. Tests that assign their own progress callback no longer
        // fill events.
        context.progress = [this](uint64_t done, uint64_t total) {
            std::lock_guard lock(mutex);
            events.emplace_back(done, total);
        };
        context.is_photo = is_photo;
        context.with_companions = with_companions;
    }
    Result<ExportResult> operator()(const std::vector<std::string>& paths, const std::string& dest,
                                    WithRaw raw = WithRaw::no) {
        return exporter::run(context, paths, dest, raw);
    }
    // Shared with the context, so a test can set it from a callback while run is working.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    exporter::ExportContext context;
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> events;
};

fs::path photo(const fs::path& p, std::string_view bytes, int64_t mtime = 1600000000) {
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    // Leaves the access time alone and sets a modification time with 250 ns in it, so that a copy
    // which keeps whole seconds only would be noticed.
    timespec times[2] = {{0, UTIME_OMIT}, {mtime, 250}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
}

// Hidden names are included, so a forgotten temporary file, whose name starts with a dot, makes a
// comparison with the expected set fail.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(ExportNames, SplitNumberAndKey) {
    struct Case {
        std::string name, stem, temp, numbered, key;
        std::optional<std::string> ext;
    };
    // The key drops one trailing " (digits)" from the stem, which ties numbered copies to their
    // base name: "IMG_1 (17).jpg" gives "IMG_1.jpg". Letters, empty brackets or a stem that is
    // nothing but "(2)" are left as they are. Numbering does not look at an existing number and
    // always appends, so "IMG_1 (2).jpg" becomes "IMG_1 (2) (2).jpg". A leading dot does not start
    // an extension.
    std::vector<Case> cases = {
        {"IMG_1.jpg", "IMG_1", ".IMG_1.zlpart.jpg", "IMG_1 (2).jpg", "IMG_1.jpg", "jpg"},
        {"IMG_1 (2).jpg", "IMG_1 (2)", ".IMG_1 (2).zlpart.jpg", "IMG_1 (2) (2).jpg", "IMG_1.jpg", "jpg"},
        {"IMG_1 (17).jpg", "IMG_1 (17)", ".IMG_1 (17).zlpart.jpg", "IMG_1 (17) (2).jpg", "IMG_1.jpg", "jpg"},
        {"IMG_1 (a).jpg", "IMG_1 (a)", ".IMG_1 (a).zlpart.jpg", "IMG_1 (a) (2).jpg", "IMG_1 (a).jpg", "jpg"},
        {"(2).jpg", "(2)", ".(2).zlpart.jpg", "(2) (2).jpg", "(2).jpg", "jpg"},
        {"IMG_1 ().jpg", "IMG_1 ()", ".IMG_1 ().zlpart.jpg", "IMG_1 () (2).jpg", "IMG_1 ().jpg", "jpg"},
        {"photo (3)", "photo (3)", ".photo (3).zlpart", "photo (3) (2)", "photo", std::nullopt},
        {".profile", ".profile", "..profile.zlpart", ".profile (2)", ".profile", std::nullopt},
        {"a.b.tar", "a.b", ".a.b.zlpart.tar", "a.b (2).tar", "a.b.tar", "tar"},
        {"..", "..", "....zlpart", ".. (2)", "..", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parts = exporter::split_name(c.name);
        EXPECT_EQ(parts.stem, c.stem) << c.name;
        EXPECT_EQ(parts.extension, c.ext) << c.name;
        EXPECT_EQ(exporter::temp_name(c.name, ""), c.temp) << c.name;
        EXPECT_EQ(exporter::numbered_name(c.name, 2), c.numbered) << c.name;
        EXPECT_EQ(exporter::name_key(c.name), c.key) << c.name;
    }
    // The suffix goes between the marker and the extension, which gives two runs different
    // temporary names for the same photo.
    EXPECT_EQ(exporter::temp_name("IMG_1.jpg", "-7-1"), ".IMG_1.zlpart-7-1.jpg");
}

TEST(ExportNames, SameBytesComparesWholeFiles) {
    testsupport::TempDir dir;
    std::string big(262144 * 2 + 10, 'x');
    std::string other = big;
    // The changed byte is at 262149, beyond the first 262144, so comparing just the start of the
    // files would call them equal.
    other[262144 + 5] = 'y';
    write_file(dir / "a", big);
    write_file(dir / "b", big);
    write_file(dir / "c", other);
    // A pure prefix of "a", 10 bytes shorter. It is compared in both orders, since either file may
    // be the one that ends first.
    write_file(dir / "d", big.substr(0, 262144 * 2));
    write_file(dir / "e", "");
    write_file(dir / "f", "");
    EXPECT_TRUE(exporter::same_bytes((dir / "a").string(), (dir / "b").string()));
    EXPECT_FALSE(exporter::same_bytes((dir / "a").string(), (dir / "c").string()));
    EXPECT_FALSE(exporter::same_bytes((dir / "a").string(), (dir / "d").string()));
    EXPECT_FALSE(exporter::same_bytes((dir / "d").string(), (dir / "a").string()));
    EXPECT_TRUE(exporter::same_bytes((dir / "e").string(), (dir / "f").string()));
    // A file that cannot be opened counts as different, not as an error.
    EXPECT_FALSE(exporter::same_bytes((dir / "a").string(), (dir / "missing").string()));
}

TEST(ExportLocal, RepeatIsSafeAndCountsAsThePhotoSays) {
    testsupport::TempDir dir;
    fs::path src = dir / "shoot";
    auto a = photo(src / "IMG_1.jpg", "first photo");
    auto b = photo(src / "IMG_2.jpg", "second photo");
    auto raw = photo(src / "IMG_2.CR3", "raw of the second");
    fs::create_directories(src / "folder.jpg");
    photo(src / "notes.txt", "not a photo");
    // Six entries: two photos, a missing file, a directory, a text file and a repeat. With
    // companions the repeat goes and IMG_2.CR3 joins, so the total is six again.
    std::vector<std::string> paths = {a.string(), b.string(), (src / "gone.jpg").string(), (src / "folder.jpg").string(),
                                      (src / "notes.txt").string(), a.string()};
    fs::path dest = dir / "out" / "picks";  // created with its parents

    Exporting run(dir.path().string());
    auto first = run(paths, dest.string(), WithRaw::yes);  // the RAW companion joins, the repeat of IMG_1 goes
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->copied, 3u);
    EXPECT_EQ(first->skipped, 3u);  // missing, folder, not a photo
    EXPECT_TRUE(first->failed.empty());
    EXPECT_FALSE(first->cancelled);
    EXPECT_FALSE(first->remote);
    EXPECT_EQ(first->dest, dest.string());
    EXPECT_EQ(names_in(dest), (std::set<std::string>{"IMG_1.jpg", "IMG_2.jpg", "IMG_2.CR3"}));
    EXPECT_EQ(read_file(dest / "IMG_2.CR3"), "raw of the second");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "IMG_1.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250);
    // The three sources that cannot be copied are counted as done at the start, hence 3 of 6
    // first; each of the three copies then adds one.
    std::vector<std::pair<uint64_t, uint64_t>> expected = {{3, 6}, {4, 6}, {5, 6}, {6, 6}};
    EXPECT_EQ(run.events, expected);
    EXPECT_EQ(json::to_string(exporter::to_json(*first)),
              R"({"copied":3,"skipped":3,"dest":")" + dest.string() + R"(","remote":false,"failed":[],"cancelled":false})");

    // The recorder keeps adding across runs, so it is emptied before the next one.
    run.events.clear();
    // Without companions the list is taken as given, repeat included. Nothing needs copying: three
    // entries are unusable and the other three are already there, so all six are reported in a
    // single event.
    auto second = run(paths, dest.string());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->copied, 0u);
    EXPECT_EQ(second->skipped, 6u);
    EXPECT_EQ(run.events, (std::vector<std::pair<uint64_t, uint64_t>>{{6, 6}}));
    EXPECT_EQ(names_in(dest).size(), 3u);

    // A photo listed twice is copied once.
    auto twice = run({a.string(), a.string()}, (dir / "other").string());
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->copied, 1u);
    EXPECT_EQ(twice->skipped, 1u);
    EXPECT_EQ(names_in(dir / "other").size(), 1u);
}

TEST(ExportLocal, NumberedVariantsAreRecognisedAndTaken) {
    testsupport::TempDir dir;
    fs::path dest = dir / "dest";
    // Takes the plain name with other content, so the two sources of that name have to go to the
    // numbers 2 and 3.
    photo(dest / "IMG_1.jpg", "another shoot's IMG_1", 1500000000);
    auto one = photo(dir / "a" / "IMG_1.jpg", "shoot A");
    auto two = photo(dir / "b" / "IMG_1.jpg", "shoot B, longer");
    auto same = photo(dir / "c" / "IMG_5.jpg", "same bytes, other time", 1700000000);
    // No IMG_5.jpg exists in the destination. The copy can be found just because the key of "IMG_5
    // (4).jpg" is "IMG_5.jpg", and with differing times the bytes have to decide.
    photo(dest / "IMG_5 (4).jpg", "same bytes, other time", 1500000000);
    // The name is free, so it is kept as it is; the number in it belongs to the source.
    auto copy_named = photo(dir / "d" / "IMG_9 (2).jpg", "a source that looks numbered");

    Exporting run(dir.path().string());
    auto r = run({one.string(), two.string(), same.string(), copy_named.string()}, dest.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->copied, 3u);
    EXPECT_EQ(r->skipped, 1u);
    EXPECT_EQ(read_file(dest / "IMG_1.jpg"), "another shoot's IMG_1");  // never replaced
    EXPECT_EQ(read_file(dest / "IMG_1 (2).jpg"), "shoot A");
    EXPECT_EQ(read_file(dest / "IMG_1 (3).jpg"), "shoot B, longer");
    EXPECT_EQ(read_file(dest / "IMG_9 (2).jpg"), "a source that looks numbered");

    // Again, from a destination where the time of one copy was lost: recognised by content.
    timespec times[2] = {{0, UTIME_OMIT}, {1400000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dest / "IMG_1 (2).jpg").c_str(), times, 0), 0);
    auto again = run({one.string(), two.string(), same.string(), copy_named.string()}, dest.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->copied, 0u);
    EXPECT_EQ(again->skipped, 4u);
    // The two IMG_1 copies beside the older IMG_1.jpg, IMG_5 (4).jpg and IMG_9 (2).jpg: the repeat
    // added nothing.
    EXPECT_EQ(names_in(dest).size(), 5u);
}

TEST(ExportLocal, DestinationErrors) {
    testsupport::TempDir dir;
    auto a = photo(dir / "IMG_1.jpg", "x");
    write_file(dir / "file", "a file where a folder should be");
    Exporting run(dir.path().string());
    // The folder cannot be created below a regular file, so the run as a whole fails instead of
    // listing each photo, and the error names the folder.
    auto r = run({a.string()}, (dir / "file" / "sub").string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find((dir / "file" / "sub").string()), std::string::npos) << r.error();
}

// Free space is checked first; a full volume in the middle fails that file and all later ones.
TEST(ExportLocal, SpaceBeforeAndDuringTheRun) {
    testsupport::SmallTmpfs volume(64 * 1024);
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    testsupport::TempDir dir;
    auto free = errors::free_space(volume.path().string());
    ASSERT_TRUE(free);
    // The sums below count in pages of 4096 bytes, so they hold only if the free space is a whole
    // number of pages.
    ASSERT_EQ(*free % 4096, 0u);

    // Exactly as much as is free: the export runs and fills the volume.
    std::vector<std::string> exact;
    // Cuts the free space into files of at most 16384 bytes, the last taking what is left. Each
    // size is a multiple of 4096, so no page is partly used and the files fill the volume exactly.
    for (uint64_t i = 0, left = *free; left > 0; ++i) {
        uint64_t size = std::min<uint64_t>(left, 16384);
        exact.push_back(photo(dir / "exact" / ("E" + std::to_string(i) + ".jpg"), std::string(size, 'e')).string());
        left -= size;
    }
    {
        Exporting run(dir.path().string());
        auto r = run(exact, (volume.path() / "fits").string());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->copied, exact.size());
        EXPECT_TRUE(r->failed.empty());
    }
    // Gives the space back before the next case, which compares against the value of free measured
    // at the start.
    fs::remove_all(volume.path() / "fits");

    // One byte more than is free: refused before anything is written, naming the folder and
    // the whole pages the photo takes there.
    auto big = photo(dir / "big.jpg", std::string(*free + 1, 'b'));
    {
        Exporting run(dir.path().string());
        auto r = run({big.string()}, (volume.path() / "big").string());
        ASSERT_FALSE(r);
        // The text is "space:", the folder, the bytes needed and the bytes free. One byte over the
        // free space starts another page, so the need is free + 4096 and not free + 1.
        EXPECT_EQ(r.error(), "space:" + (volume.path() / "big").string() + ": " + std::to_string(*free + 4096) + ":" +
                                 std::to_string(*free));
        // The folder itself is created before the check, which is why it exists here and has to be
        // removed afterwards.
        EXPECT_TRUE(fs::is_empty(volume.path() / "big"));
    }
    fs::remove_all(volume.path() / "big");

    // Files of 4,097 bytes take two pages each: the sum of their bytes fits, their pages do not,
    // and the refusal counts the pages, so that freeing what it says is enough.
    std::vector<std::string> odd;
    for (int i = 0; i < 10; ++i) odd.push_back(photo(dir / "odd" / ("O" + std::to_string(i) + ".jpg"), std::string(4097, 'o')).string());
    {
        // In numbers: 10 files of 4097 bytes are 40,970 bytes, but at two pages each they occupy
        // 81,920, more than the 65,536 the volume can hold.
        ASSERT_LT(10u * 4097, *free);
        ASSERT_GT(10u * 2 * 4096, *free);
        Exporting run(dir.path().string());
        auto r = run(odd, (volume.path() / "odd").string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "space:" + (volume.path() / "odd").string() + ": " + std::to_string(10 * 2 * 4096) + ":" +
                                 std::to_string(*errors::free_space(volume.path().string())));
        EXPECT_TRUE(fs::is_empty(volume.path() / "odd"));
    }
    fs::remove_all(volume.path() / "odd");

    // The volume fills while the photos are copied (another program writes there): that photo
    // and every later one fail with the folder that had no room, and no temporary is left.
    std::vector<std::string> later;
    for (int i = 0; i < 4; ++i) later.push_back(photo(dir / "later" / ("L" + std::to_string(i) + ".jpg"), std::string(4096, 'l')).string());
    const fs::path dest = volume.path() / "later";
    Exporting run(dir.path().string());
    // Replaces the recording callback. The four one-page photos pass the check at the start; once
    // the first is copied, this writes blocks until the volume refuses more, so the second photo
    // meets a full disk.
    run.context.progress = [&](uint64_t done, uint64_t) {
        if (done != 1) return;
        std::ofstream filler(volume.path() / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    };
    auto r = run(later, dest.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->copied, 1u);
    ASSERT_EQ(r->failed.size(), 3u);
    const std::string& text = r->failed.front().error;
    // Just the need of one page, 4096, is pinned; the free amount after it is left open.
    EXPECT_TRUE(text.starts_with("space:" + dest.string() + ": 4096:")) << text;
    for (size_t i = 0; i < r->failed.size(); ++i) {
        EXPECT_EQ(r->failed[i].path, later[1 + i]);
        // The later photos carry the very same text as the first that failed, and they stay in
        // input order after L0, hence the index 1 + i.
        EXPECT_EQ(r->failed[i].error, text);
    }
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(names_in(dest), std::set<std::string>{"L0.jpg"});  // no temporary file left
    EXPECT_EQ(read_file(dest / "L0.jpg"), std::string(4096, 'l'));
}

TEST(ExportLocal, CancelStopsBetweenFiles) {
    testsupport::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(photo(dir / "src" / ("P" + std::to_string(i) + ".jpg"), "p").string());
    Exporting run(dir.path().string());
    run.cancel->store(true);  // a pending cancel from before is cleared at the start
    run.context.progress = [&](uint64_t done, uint64_t) {
        // Set from the callback after the second photo, so the run notices it before starting the
        // third.
        if (done == 2) run.cancel->store(true);
    };
    auto r = run(paths, (dir / "dest").string());
    // A cancelled run is still a success with its counts filled in, and the photos finished by
    // then stay in the destination.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(r->copied, 2u);
    EXPECT_EQ(names_in(dir / "dest").size(), 2u);
}

TEST(ExportLocal, FileFailuresAndUnsetTimes) {
    testsupport::TempDir dir;
    testsupport::TempDir logs;
    applog::ScopedLogDir log_dir(logs.path());
    auto a = photo(dir / "src" / "A.jpg", "a");
    auto b = photo(dir / "src" / "B.jpg", "b");
    auto c = photo(dir / "src" / "C.jpg", "c");
    fs::path dest = dir / "dest";
    Exporting run(dir.path().string());
    {
        // The pattern is the start of a temporary name, which picks out one photo whatever suffix
        // the run adds. A failed time is tolerated and A counts as copied; a failed rename means B
        // never gets its final name and is reported as failed.
        seams::ScopedFault no_time(seams::FsOp::set_times, EPERM, ".A.zlpart");
        seams::ScopedFault broken(seams::FsOp::rename, EIO, ".B.zlpart");
        auto r = run({a.string(), b.string(), c.string()}, dest.string());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->copied, 2u);
        ASSERT_EQ(r->failed.size(), 1u);
        EXPECT_EQ(r->failed[0].path, b.string());
        EXPECT_NE(r->failed[0].error.find((dest / "B.jpg").string()), std::string::npos) << r->failed[0].error;
    }
    // B is missing under its temporary name too: a failed rename must clean up after itself.
    EXPECT_EQ(names_in(dest), (std::set<std::string>{"A.jpg", "C.jpg"}));
    // The log line says, in Chinese, that one photo could not be given its original's modification
    // time and will be recognised by content at the next export.
    EXPECT_NE(read_file(logs / "app.log").find("导出到 " + dest.string() + "：1 张没能设上原图的修改时间（下次导出时按内容认）"),
              std::string::npos);
    // The copy without its time is still recognised next time, by its bytes.
    auto again = run({a.string()}, dest.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->skipped, 1u);
}

TEST(ExportLocal, AFileWrittenToWhileItIsCopiedIsNotCountedAsCopied) {
    testsupport::TempDir dir;
    auto a = photo(dir / "src" / "A.jpg", "aaaa");
    auto b = photo(dir / "src" / "B.jpg", "bbbb");
    fs::path dest = dir / "dest";
    Exporting run(dir.path().string());
    // Starts as an error, so the check after the join can pass only if the thread really stored a
    // result.
    Result<ExportResult> r = fail("not run");
    {
        // A's copy is held once its bytes are in, while more is written to A.
        seams::ScopedHold held(seams::FsOp::set_times, ".A.zlpart");
        // The export needs its own thread because it blocks inside the hold while this one changes
        // the source.
        std::thread exporting([&] { r = run({a.string(), b.string()}, dest.string()); });
        ASSERT_TRUE(held.wait_held(std::chrono::seconds(30)));
        {
            // Appending changes both the size and the modification time of A after its bytes were
            // read.
            std::ofstream grow(a, std::ios::app | std::ios::binary);
            grow << "more";
        }
        // Must come before the join: the export is waiting in the hold and would never finish.
        held.release();
        exporting.join();
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->copied, 1u);
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(r->failed[0].path, a.string());
    EXPECT_EQ(r->failed[0].error, a.string() + ": the file changed while it was copied");
    // The outdated copy of A is removed rather than left under its name, and the run goes on to B.
    EXPECT_EQ(names_in(dest), (std::set<std::string>{"B.jpg"}));
    // Once it is left alone, the next export copies it as it is then.
    auto again = run({a.string(), b.string()}, dest.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->copied, 1u);
    EXPECT_EQ(read_file(dest / "A.jpg"), "aaaamore");
}

// Clones where the file system can (a loop-mounted XFS with reflinks), falls back otherwise.
TEST(ExportLocal, ClonesOrFallsBack) {
    testsupport::TempDir dir;
    std::string data(3 * 1024 * 1024, '\0');
    // The bytes vary with their position, so a piece that is lost or written to the wrong place
    // shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    {
        auto src = photo(dir / "src" / "A.jpg", data);
        // Both quick ways, cloning and copying a range in the kernel, are refused with errors that
        // mean "not possible here". The copy must still come out whole by other means.
        seams::ScopedFault no_clone(seams::FsOp::clone, EOPNOTSUPP);
        seams::ScopedFault no_range(seams::FsOp::copy_range, EXDEV);
        Exporting run(dir.path().string());
        auto r = run({src.string()}, (dir / "plain").string());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->copied, 1u);
        EXPECT_EQ(read_file(dir / "plain" / "A.jpg"), data);
    }

    // The fallback part above has already run by now; just the part that needs a mount is skipped.
    if (::geteuid() != 0 || testsupport::run({"sh", "-c", "command -v mkfs.xfs"}).status != 0) {
        GTEST_SKIP() << "needs root and mkfs.xfs for a reflink volume";
    }
    fs::path image = dir / "xfs.img";
    fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    write_file(image, "");
    fs::resize_file(image, 320ull * 1024 * 1024);
    auto mk = testsupport::run({"mkfs.xfs", "-q", "-m", "reflink=1", image.string()});
    ASSERT_EQ(mk.status, 0) << mk.out;
    auto mount = testsupport::run({"mount", "-o", "loop", image.string(), mnt.string()});
    if (mount.status != 0) GTEST_SKIP() << "cannot mount a loop device here: " << mount.out;
    struct Unmount {
        fs::path p;
        // Runs on every way out, including a failed assertion. Declared after the temporary
        // folder, it is destroyed first, so the volume is gone before the folder is deleted;
        // MNT_DETACH lets the unmount go through even while something is still open.
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    // The source lies on the mounted volume as well, because blocks can be shared only within one
    // file system.
    auto src = photo(mnt / "src" / "A.jpg", data);
    Exporting run(dir.path().string());
    auto r = run({src.string()}, (mnt / "dest").string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->copied, 1u);
    EXPECT_EQ(read_file(mnt / "dest" / "A.jpg"), data);
    auto frag = testsupport::run({"filefrag", "-v", (mnt / "dest" / "A.jpg").string()});
    // Equal content cannot tell a clone from a copy. filefrag marks extents used by more than one
    // file as shared, which proves that the blocks were cloned.
    EXPECT_NE(frag.out.find("shared"), std::string::npos) << frag.out;
}

// Two runs at once into one folder: distinct temporary files, no file replaced, every copy whole.
TEST(ExportLocal, TwoRunsAtOnce) {
    testsupport::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) {
        // Each photo has its own length and letter, so a copy mixed up with another photo, or cut
        // short, cannot match its source.
        paths.push_back(photo(dir / "src" / ("P" + std::to_string(i) + ".jpg"), std::string(50000 + i, 'a' + i % 26)).string());
    }
    fs::path dest = dir / "dest";
    Exporting one(dir.path().string());
    Exporting two(dir.path().string());
    Result<ExportResult> r1, r2;
    std::thread t1([&] { r1 = one(paths, dest.string()); });
    std::thread t2([&] { r2 = two(paths, dest.string()); });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1) << r1.error();
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_TRUE(r1->failed.empty());
    EXPECT_TRUE(r2->failed.empty());
    auto names = names_in(dest);
    // If one run had replaced a file of the other, there would be fewer names than copies. The sum
    // is 20 when each photo is copied by one run and recognised by the other, and at most 40.
    EXPECT_EQ(names.size(), r1->copied + r2->copied);
    for (const std::string& name : names) {
        EXPECT_NE(name[0], '.') << name;
        // Both runs may have copied the same photo, one of them as "P3 (2).jpg"; the key leads
        // back to P3.jpg. The slash in the search makes the whole file name match.
        std::string key = exporter::name_key(name);
        auto src = std::find_if(paths.begin(), paths.end(), [&](const std::string& p) { return p.ends_with("/" + key); });
        ASSERT_NE(src, paths.end()) << name;
        EXPECT_EQ(read_file(dest / name), read_file(*src)) << name;
    }
    for (const std::string& p : paths) EXPECT_TRUE(names.contains(fs::path(p).filename().string()));
}

// ---------------------------------------------------------------------------
// NAS destinations, against the fake NAS client

struct NasSetup {
    testsupport::TempDir dir;
    testsupport::FakeNas fake;
    // Built on an empty owner, the pointer has no reference count and deletes nothing; the fake
    // must therefore outlive each context that holds it, which the member order and the tests'
    // scopes see to.
    std::shared_ptr<nas::NasClient> client{std::shared_ptr<nas::NasClient>(), &fake.client};  // not owned
    NasSetup() {
        // Read from the data folder by the export, which needs it to turn nas/n1/... into the
        // server's address and name.
        write_file(dir / "nas.json", R"({"list":[{"id":"n1","name":"Studio","host":"10.0.0.9","user":"","enabled":true}]})");
    }
    std::string mirror(const std::string& rest = "") const {
        return (dir.path() / "nas" / "n1").string() + (rest.empty() ? "" : "/" + rest);
    }
};

TEST(ExportNas, OutcomesOfTheClient) {
    NasSetup nas;
    auto a = photo(nas.dir / "src" / "A.jpg", "a");
    auto b = photo(nas.dir / "src" / "B.jpg", "b");
    auto c = photo(nas.dir / "src" / "C.jpg", "c");
    auto d = photo(nas.dir / "src" / "D.jpg", "d");
    // A and D fall through to written. With the missing file, which is skipped without asking the
    // client, that makes 2 copied, 2 skipped and 1 failed.
    nas.fake.outcome = [&](const std::string& p) {
        if (p == b.string()) return nas::WriteOutcome{nas::WriteKind::skipped, {}};
        if (p == c.string()) return nas::WriteOutcome{nas::WriteKind::failed, "denied:no access"};
        return nas::WriteOutcome{nas::WriteKind::written, {}};
    };
    Exporting run(nas.dir.path().string());
    run.context.nas = nas.client;
    auto r = run({a.string(), (nas.dir / "src" / "gone.jpg").string(), b.string(), c.string(), d.string()},
                 nas.mirror("photos/2024"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->remote);
    EXPECT_EQ(r->dest, "smb://10.0.0.9/photos/2024");
    EXPECT_EQ(r->copied, 2u);
    EXPECT_EQ(r->skipped, 2u);
    EXPECT_EQ(r->failed, (std::vector<FailedItem>{{c.string(), "denied:no access"}}));
    EXPECT_FALSE(r->cancelled);
    // The missing file is already counted when A is finished, so the first event is 2 of 5.
    // Skipped and failed photos move the count on as well.
    EXPECT_EQ(run.events, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    auto writes = nas.fake.writes();
    // All sources travel in one request, with the folder given relative to the server.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].id, "n1");
    EXPECT_EQ(writes[0].remote_folder, "photos/2024");
    EXPECT_EQ(nas.fake.connects(), (std::vector<std::string>{"n1:"}));
}

// A source out of scope that is passed over counts as skipped and in the total, to a
// folder or a share alike; the others out of scope fail and are not counted.
TEST(ExportNas, PassedOverSourcesAreSkippedAndRefusedOnesFail) {
    NasSetup nas;
    auto a = photo(nas.dir / "src" / "A.jpg", "a");
    const std::string passed = (nas.dir / "src" / "gone.jpg").string(), refused = (nas.dir / "x.jpg").string();
    nas.fake.outcome = [](const std::string&) { return nas::WriteOutcome{nas::WriteKind::written, {}}; };
    for (const std::string& dest : {nas.mirror("photos"), (nas.dir / "out").string()}) {
        Exporting run(nas.dir.path().string());
        run.context.nas = nas.client;
        // Just A is in scope. Of the two others, passed_over decides which is quietly skipped and
        // which is refused.
        run.context.allowed = [&](std::string_view p) { return p == a.string(); };
        run.context.passed_over = [&](std::string_view p) { return p == passed; };
        auto r = run({passed, a.string(), refused}, dest);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->copied, 1u) << dest;
        EXPECT_EQ(r->skipped, 1u) << dest;
        EXPECT_EQ(r->failed, (std::vector<FailedItem>{{refused, std::string(engine::kNotScanned)}})) << dest;
        // The total is A and the passed-over source; the refused one is in the failed list but not
        // in the 2.
        EXPECT_EQ(run.events.back(), (std::pair<uint64_t, uint64_t>{2, 2})) << dest;
    }
}

TEST(ExportNas, CancelAndStoppedClient) {
    {
        NasSetup nas;
        std::vector<std::string> paths;
        for (int i = 0; i < 4; ++i) paths.push_back(photo(nas.dir / "src" / ("P" + std::to_string(i) + ".jpg"), "p").string());
        Exporting run(nas.dir.path().string());
        run.context.nas = nas.client;
        nas.fake.before_file = [&](size_t i) {
            // The index starts at 0, so three photos are through when the flag is set and the
            // fourth is not written.
            if (i == 3) run.cancel->store(true);
        };
        auto r = run(paths, nas.mirror("share"));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->cancelled);
        EXPECT_EQ(r->copied, 3u);
    }
    // Two ways to lose the client: it is stopped before the request, or it takes the request and
    // never answers. Both must end in the same result instead of a wait without end.
    for (bool dropped_reply : {false, true}) {
        NasSetup nas;
        auto a = photo(nas.dir / "src" / "A.jpg", "a");
        auto b = photo(nas.dir / "src" / "B.jpg", "b");
        Exporting run(nas.dir.path().string());
        run.context.nas = nas.client;
        // Lets the run get past connecting, so that it is the write that fails. The run then
        // succeeds with each photo listed as failed.
        nas.fake.client.set_connected("n1", true);  // connected before the thread went away
        if (dropped_reply) {
            nas.fake.drop_write_replies = true;
        } else {
            nas.fake.stop();
        }
        auto r = run({a.string(), b.string()}, nas.mirror("share/x"));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->remote);
        EXPECT_EQ(r->copied, 0u);
        EXPECT_EQ(r->failed, (std::vector<FailedItem>{{a.string(), "the NAS client has stopped"},
                                                      {b.string(), "the NAS client has stopped"}}));
    }
}

TEST(ExportNas, RefusedDestinations) {
    NasSetup nas;
    // Connecting would fail for every case below, so the first three errors show that the path is
    // checked before the server is contacted.
    nas.fake.connect_results["n1"] = fail("net:the server cannot be reached (refused)");
    auto a = photo(nas.dir / "src" / "A.jpg", "a");
    Exporting run(nas.dir.path().string());
    run.context.nas = nas.client;
    struct Case {
        std::string dest;
        std::string error;
    };
    // A share has to be named, and ".." is refused even where the path would resolve to a valid
    // folder, as nas/x/../n1/share does. In the connection error the server's name is put in after
    // the "net:" prefix, which stays first.
    std::vector<Case> cases = {
        {nas.mirror(), "choose a folder inside a share"},
        {nas.mirror("share/../../n2/share"), "a NAS folder cannot be given with \"..\" in its path"},
        {nas.dir.path().string() + "/nas/x/../n1/share", "a NAS folder cannot be given with \"..\" in its path"},
        {nas.mirror("share"), "net:Studio: the server cannot be reached (refused)"},
    };
    for (const Case& c : cases) {
        auto r = run({a.string()}, c.dest);
        ASSERT_FALSE(r) << c.dest;
        EXPECT_EQ(r.error(), c.error) << c.dest;
    }
    EXPECT_TRUE(nas.fake.writes().empty());
    EXPECT_FALSE(fs::exists(nas.dir / "nas"));  // nothing was written into a mirror locally
}

}  // namespace

namespace {

// Through the Engine: its cancel flag, its data folder and "export-progress" events.
TEST(ExportEngine, EventsAndDefaults) {
    testsupport::TempDir dir;
    fakes::EventLog log;
    engine::Engine engine(engine::Folders{dir.path(), dir / "thumbs", dir / "models", dir / "models"}, "1.0", log.sink());
    // A cancel left over from before must not stop the export; the flag is checked to be cleared
    // further down.
    engine.export_cancel->store(true);
    auto a = photo(dir / "src" / "IMG_1.jpg", "a");
    auto raw = photo(dir / "src" / "IMG_1.dng", "raw");  // not a photo without an image helper: skipped
    // Only photos of folders this run scanned are read.
    engine::Engine fresh(engine::Folders{dir.path(), dir / "thumbs", dir / "models", dir / "models"}, "1.0",
                         [](std::string_view, const json::Value&) {});
    auto unscanned = exporter::export_photos(fresh, nullptr, {a.string()}, (dir / "other").string(), WithRaw::no);
    ASSERT_TRUE(unscanned) << unscanned.error();
    EXPECT_EQ(unscanned->failed, (std::vector<exporter::FailedItem>{{a.string(), std::string(engine::kNotScanned)}}));
    EXPECT_EQ(unscanned->copied, 0u);
    // Takes the place of a scan. The RAW file is listed too, so that it is in scope when it joins
    // as a companion.
    engine::remember_listed(engine, {}, files::PhotoListing{{a.string(), raw.string()}, {}, {}});
    auto r = exporter::export_photos(engine, nullptr, {a.string()}, (dir / "dest").string(), WithRaw::yes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->copied, 1u);
    EXPECT_EQ(r->skipped, 1u);
    EXPECT_FALSE(r->cancelled);
    EXPECT_FALSE(engine.export_cancel->load());
    // The RAW file is counted as skipped first, giving 1 of 2; the copied photo completes the
    // total.
    EXPECT_EQ(log.texts("export-progress"),
              (std::vector<std::string>{R"({"done":1,"total":2})", R"({"done":2,"total":2})"}));

    // A NAS destination without a running NAS client.
    write_file(dir / "nas.json", R"({"list":[{"id":"n1","name":"Studio","host":"h","user":"","enabled":true}]})");
    auto n = exporter::export_photos(engine, nullptr, {a.string()}, (dir / "nas" / "n1" / "share").string(), WithRaw::no);
    ASSERT_FALSE(n);
    // With no client at all the whole export fails and names the server, unlike a client that
    // stops later, where the photos fail one by one.
    EXPECT_EQ(n.error(), "Studio: the NAS client has stopped");
}

}  // namespace
