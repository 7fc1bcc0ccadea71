/*
 * Checks the photo name rules, the folder walk, the pairing of RAW files with pictures and the
 * filter for remote listings. The walk tests build small trees with `put`, list them, and compare
 * paths that `relative` has cut down to the part below the temporary folder. Which formats count
 * as photos depends on the registered image helper, so a test that needs HEIC, TIFF or RAW holds a
 * `WithHelper` and a test that needs its absence registers a null one for its scope. Some tests
 * also set a log folder, a descriptor limit or an injected fault, and these must be in place
 * before the walk starts.
 */
#include "library/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/applog.h"
#include "base/seams.h"
#include "fakes.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// A photo file of `size` bytes (8,192 by default, the smallest that counts).
void put(const fs::path& root, const std::string& rel, size_t size = 8192) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    // The unnamed stream is flushed and closed at the end of this statement, so the full size is
    // on disk before a walk looks at it.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// Cuts the temporary folder off by prefix, slash included. With the root `/tmp/t`, `/tmp/t/a.jpg`
// becomes `a.jpg`, while `/tmp/t2/a.jpg` keeps its full path behind "(outside) ", so a stray
// result fails the comparison visibly.
Paths relative(const testsupport::TempDir& dir, const Paths& paths) {
    Paths out;
    const std::string root = dir.path().string() + "/";
    for (const auto& p : paths) out.push_back(p.rfind(root, 0) == 0 ? p.substr(root.size()) : "(outside) " + p);
    return out;
}

// Copies into a map with the default order, because a map ordered by `pathorder::Less` is a
// different type and could not be compared with the plain maps the tests expect.
std::map<std::string, Paths> relative(const testsupport::TempDir& dir,
                                      const std::map<std::string, Paths, pathorder::Less>& m) {
    std::map<std::string, Paths> out;
    for (const auto& [k, v] : m) out[relative(dir, {k})[0]] = relative(dir, v);
    return out;
}

// Holds the fake image helper registered while the object lives. It has to exist before the call
// under test, because the name check looks at the helper registered at that moment.
class WithHelper {
public:
    WithHelper() : reg_(engine::IMAGE_HELPER, std::make_unique<fakes::ImageHelper>()) {}

private:
    engine::ScopedRegistration<engine::ImageHelper> reg_;
};

TEST(PhotoNames, IgnoredNames) {
    struct Case {
        std::string name;
        bool ignored;
    };
    // A name is ignored if it starts with a dot or equals a known system name in any letter case.
    // The false rows show that a longer name (`@eaDir2`), a part of one (`System Volume`), an
    // inner dot and an empty name do not match.
    const Case cases[] = {
        {".", true},
        {"..", true},
        {"._IMG_1.JPG", true},
        {".hidden", true},
        {"@eaDir", true},
        {"@EADIR", true},
        {"__macosx", true},
        {"#recycle", true},
        {"@recycle", true},
        {"@__thumb", true},
        {"#SNAPSHOT", true},
        {"thumbs.db", true},
        {"Lost+Found", true},
        {"DESKTOP.INI", true},
        {"$recycle.bin", true},
        {"@recently-snapshot", true},
        {"system volume information", true},
        {"", false},
        {"IMG_1.JPG", false},
        {"@eaDir2", false},
        {"recycle", false},
        {"System Volume", false},
        {"a.hidden", false},
    };
    for (const auto& c : cases) EXPECT_EQ(files::is_ignored_name(c.name), c.ignored) << c.name;
}

TEST(PhotoNames, ExtensionAndKindOrder) {
    struct Case {
        std::string path;
        std::string ext;
        int kind;
    };
    // The extension comes from the last real path component: a trailing `/` or `/.` is passed
    // over, and a name whose only dot leads has none. An extension that is not valid UTF-8 reads
    // as empty, and only ASCII letters are lowered, so the two bytes of É stay as they are. Kind 0
    // is JPEG, 1 is HEIC or HEIF, and 2 is everything else, including no extension.
    const Case cases[] = {
        {"/p/IMG_1.JPG", "jpg", 0}, {"/p/a.JPE", "jpe", 0},
        {"/p/a.Jpeg", "jpeg", 0},   {"/p/a.HEIC", "heic", 1},
        {"/p/a.heif", "heif", 1},   {"/p/a.png", "png", 2},
        {"/p/a.tar.GZ", "gz", 2},   {"/p/.profile", "", 2},
        {"/p/..", "", 2},           {"/p/photo", "", 2},
        {"/p.d/photo", "", 2},      {"/p/a.", "", 2},
        {"/p/a.JPG/", "jpg", 0},    {"/p/a.jpg/.", "jpg", 0},
        {"/p/a.\xff", "", 2},       {"/p/a.J\xc3\x89", "j\xc3\x89", 2},
        {"a.CR3", "cr3", 2},        {"", "", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::extension_lower(c.path), c.ext) << c.path;
        EXPECT_EQ(files::kind_order(c.path), c.kind) << c.path;
    }
    // The kind decides before the path: a JPEG in `/z` precedes a HEIC in `/a`. Only equal kinds,
    // such as PNG and WebP, fall back to the path.
    EXPECT_TRUE(files::by_kind_then_path("/z/a.jpg", "/a/a.heic"));
    EXPECT_TRUE(files::by_kind_then_path("/a/a.png", "/a/a.webp"));
    EXPECT_FALSE(files::by_kind_then_path("/a/a.webp", "/a/a.png"));
}

TEST(PhotoNames, PhotoNameWithAndWithoutImageHelper) {
    struct Case {
        const char* name;
        bool without_helper;
        bool with_helper;
    };
    // JPEG and WebP count in both columns, HEIC, TIFF and RAW need the helper, and text, video or
    // a bare name count in neither.
    const Case cases[] = {
        {"a.jpg", true, true},  {"a.WEBP", true, true},  {"a.heic", false, true}, {"a.TIF", false, true},
        {"a.cr3", false, true}, {"a.txt", false, false}, {"photo", false, false}, {"a.mov", false, false},
    };
    for (const auto& c : cases) {
        engine::ScopedRegistration<engine::ImageHelper> none(engine::IMAGE_HELPER, nullptr);
        EXPECT_EQ(files::is_photo_name(c.name), c.without_helper) << c.name;
        // Stacked on the null registration above. Locals are destroyed in reverse order, so this
        // one goes first and the next pass starts again with no helper.
        WithHelper helper;
        EXPECT_EQ(files::is_photo_name(c.name), c.with_helper) << c.name;
    }
    // A helper that accepts the empty extension makes a file without one a photo.
    engine::ScopedRegistration<engine::ImageHelper> empty_ok(
        engine::IMAGE_HELPER, std::make_unique<fakes::ImageHelper>(std::set<std::string>{""}));
    EXPECT_TRUE(files::is_photo_name("/p/photo"));
    // The set given to the fake takes the place of its usual formats, so HEIC is refused here
    // although the default fake accepts it.
    EXPECT_FALSE(files::is_photo_name("/p/a.heic"));
}

TEST(PhotoListing, RawPairsChooseTheirFace) {
    WithHelper helper;
    struct Case {
        const char* name;
        Paths files;
        Paths photos;
        std::map<std::string, Paths> companions;
    };
    // Files pair when they share a folder and a stem, compared without regard to case. A RAW file
    // then leaves the photo list and becomes a companion of the picture that sorts first by kind
    // and then path. With `a.jpg`, `a.png` and `a.dng`, the JPEG has the lower kind and takes the
    // DNG, while the PNG stays a photo with no companion. RAW files without a picture remain
    // photos themselves. Only the last extension is cut off, so `a.b.jpg` has the stem `a.b` and
    // does not take `a.cr3`.
    const Case cases[] = {
        {"jpeg and raw", {"IMG_1.JPG", "IMG_1.CR3"}, {"IMG_1.JPG"}, {{"IMG_1.JPG", {"IMG_1.CR3"}}}},
        {"stem ignores case", {"IMG_1.jpg", "img_1.NEF"}, {"IMG_1.jpg"}, {{"IMG_1.jpg", {"img_1.NEF"}}}},
        {"jpeg before others", {"a.jpg", "a.png", "a.dng"}, {"a.jpg", "a.png"}, {{"a.jpg", {"a.dng"}}}},
        {"heic before png", {"a.heic", "a.png", "a.nef"}, {"a.heic", "a.png"}, {{"a.heic", {"a.nef"}}}},
        {"equal kind by path", {"a.png", "a.webp", "a.arw"}, {"a.png", "a.webp"}, {{"a.png", {"a.arw"}}}},
        {"several raws", {"b.jpg", "b.nef", "b.dng"}, {"b.jpg"}, {{"b.jpg", {"b.dng", "b.nef"}}}},
        {"only raws", {"r.cr2", "r.dng", "s.nef"}, {"r.cr2", "r.dng", "s.nef"}, {}},
        {"only pictures", {"p.jpg", "p.png"}, {"p.jpg", "p.png"}, {}},
        {"folders never pair", {"x/a.jpg", "y/a.cr3", "x/sub/a.cr3"}, {"x/a.jpg", "x/sub/a.cr3", "y/a.cr3"}, {}},
        {"unicode stem case", {"ÉTÉ.jpg", "été.dng"}, {"ÉTÉ.jpg"}, {{"ÉTÉ.jpg", {"été.dng"}}}},
        {"dot names are stems", {"a.b.jpg", "a.b.cr3", "a.cr3"}, {"a.b.jpg", "a.cr3"}, {{"a.b.jpg", {"a.b.cr3"}}}},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, since many cases share the stem `a` and leftovers would
        // pair with the next case's files.
        testsupport::TempDir dir;
        for (const auto& f : c.files) put(dir.path(), f);
        auto listing = files::list_photos({dir.path().string()});
        EXPECT_EQ(relative(dir, listing.photos), c.photos) << c.name;
        EXPECT_EQ(relative(dir, listing.companions), c.companions) << c.name;
        // Stats run parallel to photos, one slot each; a RAW file moved to the companions has no
        // slot.
        EXPECT_EQ(listing.stats.size(), listing.photos.size());
    }
}

TEST(PhotoListing, WhatTheWalkSkips) {
    testsupport::TempDir dir;
    const fs::path shoot = dir / ".shoot";  // a chosen top folder is walked whatever its name
    // One byte below the limit, next to a file exactly on it, which pins the comparison as "at
    // least 8,192".
    put(shoot, "small.jpg", 8191);
    put(shoot, "big.jpg", 8192);
    put(shoot, "._IMG_1.JPG");
    put(shoot, ".hidden/IMG_2.JPG");
    put(shoot, "@eaDir/IMG_3.JPG");
    put(shoot, "@EADIR/IMG_4.JPG");
    put(shoot, "#recycle/x/IMG_5.JPG");
    put(shoot, "notes.txt");
    put(shoot, "sub/a b/IMG_6.jpg");
    put(dir.path(), "outside/linked.jpg");
    put(dir.path(), "outside/folder/in.jpg");
    // Both link targets lie outside the walked folder, so their photos could only turn up by
    // following a link.
    fs::create_symlink(dir / "outside/linked.jpg", shoot / "link.jpg");
    fs::create_symlink(dir / "outside/folder", shoot / "linked-folder");
    // A pipe with a photo name: only regular files may be listed, and opening a pipe to read could
    // block for want of a writer.
    mkfifo((shoot / "pipe.jpg").c_str(), 0600);
    for (bool helper : {false, true}) {
        // The optional lets the helper outlive the `if` and stay registered during the listing.
        // The result must be the same with and without it.
        std::optional<WithHelper> with;
        if (helper) with.emplace();
        auto listing = files::list_photos({shoot.string()});
        EXPECT_EQ(relative(dir, listing.photos), (Paths{".shoot/big.jpg", ".shoot/sub/a b/IMG_6.jpg"}));
    }
    // The chosen folder may itself be a link.
    fs::create_directory_symlink(shoot, dir / "shoot-link");
    // The paths keep the link's own name and are not resolved to `.shoot`, so callers get back the
    // folder they chose.
    EXPECT_EQ(relative(dir, files::walk_photos((dir / "shoot-link").string())),
              (Paths{"shoot-link/big.jpg", "shoot-link/sub/a b/IMG_6.jpg"}));
}

TEST(PhotoListing, HelperFormatsAreListedOnlyWithAHelper) {
    testsupport::TempDir dir;
    for (const char* f : {"a.heic", "b.tif", "c.jpg", "photo", "d.CR3"}) put(dir.path(), f);
    {
        engine::ScopedRegistration<engine::ImageHelper> none(engine::IMAGE_HELPER, nullptr);
        // `photo` is missing from both results: a name without an extension is refused by the
        // default fake too.
        EXPECT_EQ(relative(dir, files::walk_photos(dir.path().string())), (Paths{"c.jpg"}));
    }
    WithHelper helper;
    EXPECT_EQ(relative(dir, files::walk_photos(dir.path().string())), (Paths{"a.heic", "b.tif", "c.jpg", "d.CR3"}));
}

TEST(PhotoListing, OverlappingFoldersListEachFileOnceInPathOrder) {
    testsupport::TempDir dir;
    for (const char* f : {"a/x.jpg", "a/b/y.jpg", "a/b/z.jpg", "a b/w.jpg", "a/B/v.jpg"}) put(dir.path(), f);
    const std::string a = (dir / "a").string();
    // Paths are ordered component by component, not as plain bytes. A space (0x20) sorts before
    // `/` (0x2F), so a byte comparison would put `a b/w.jpg` first; by component, `a` is a prefix
    // of `a b` and comes before it. Within `a`, upper case precedes lower case, hence `B`, `b`,
    // `x.jpg`.
    const Paths expected = {"a/B/v.jpg", "a/b/y.jpg", "a/b/z.jpg", "a/x.jpg", "a b/w.jpg"};
    // The same tree is given whole, then with inner folders first, then with extra slashes and a
    // `/./`. Neither the order of the folders nor their spelling may add or lose a file.
    for (const Paths& folders : std::vector<Paths>{{dir.path().string()},
                                                   {a, a + "/b", dir.path().string()},
                                                   {dir.path().string() + "/", a, a + "/./b", a + "//b/"}}) {
        auto listing = files::list_photos(folders);
        std::vector<std::string> normal;
        // A listed path may carry the spelling of the folder it was found through, such as
        // `a/./b/y.jpg`, so it is normalised before the comparison.
        for (const auto& p : listing.photos) normal.push_back(pathorder::normal_form(p));
        EXPECT_EQ(relative(dir, normal), expected) << folders[0];
    }
    EXPECT_EQ(relative(dir, files::sorted_unique({a, dir.path().string()})), expected);
}

TEST(PhotoListing, PairsSurviveOverlappingFolders) {
    WithHelper helper;
    testsupport::TempDir dir;
    for (const char* f : {"a/b/p.jpg", "a/b/p.cr3", "a/q.JPG", "a/Q.nef"}) put(dir.path(), f);
    const std::string a = (dir / "a").string();
    // The inner folder comes first and in an odd spelling, then again through `a` and once more
    // with a trailing slash, so both halves of a pair can be met under different spellings.
    auto listing = files::list_photos({a + "/./b", a, a + "/b/"});
    std::vector<std::string> photos;
    for (const auto& p : listing.photos) photos.push_back(pathorder::normal_form(p));
    EXPECT_EQ(relative(dir, photos), (Paths{"a/b/p.jpg", "a/q.JPG"}));
    ASSERT_EQ(listing.companions.size(), 2u);
    EXPECT_EQ(listing.companions.at(a + "/b/p.jpg").size(), 1u);  // found whichever way it was written
    // The stored companion may be spelled with the `/./`, so it is normalised, unlike the key,
    // whose lookup already ignores spelling.
    EXPECT_EQ(pathorder::normal_form(listing.companions.at(a + "/b/p.jpg")[0]), a + "/b/p.cr3");
    // This pair lies directly in `a`, which was given in one spelling only, so its path can be
    // compared as it stands. It also pairs `q` with `Q`.
    EXPECT_EQ(listing.companions.at(a + "/q.JPG"), (Paths{a + "/Q.nef"}));
}

TEST(PhotoListing, StatsFollowListOrder) {
    testsupport::TempDir dir;
    put(dir.path(), "a.jpg", 9000);
    put(dir.path(), "b.jpg", 10000);
    put(dir.path(), "c.jpg", 11000);
    // The first slot is the access time, which is left alone. The second is the modification time,
    // 1,700,000,000.9 seconds; the expected 1,700,000,000 shows that it is cut, not rounded.
    timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 900'000'000}};
    utimensat(AT_FDCWD, (dir / "a.jpg").c_str(), times, 0);
    // Reuses the array with a time 1,000,000 seconds before 1970, for `c.jpg` only.
    times[1] = {-1'000'000, 0};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "c.jpg").c_str(), times, 0), 0);
    auto listing = files::list_photos({dir.path().string()});
    // `c.jpg` must still be listed although its stat is empty, so that the indexes of both lists
    // stay aligned.
    ASSERT_EQ(listing.photos.size(), 3u);
    EXPECT_EQ(listing.stats[0], (files::FileStat{9000, 1'700'000'000}));  // fraction dropped
    // Only the size is compared, because the time of `b.jpg` is whenever the test wrote it.
    EXPECT_EQ(listing.stats[1]->size, 10000u);
    EXPECT_FALSE(listing.stats[2].has_value()) << "a time before 1970 reads as unknown";
    EXPECT_FALSE(files::size_and_mtime((dir / "gone.jpg").string()));
}

TEST(PhotoListing, RawPairsWithoutAHelperAndFolderFaces) {
    // RAW files are photos only through the helper; without it the picture stands alone.
    engine::ScopedRegistration<engine::ImageHelper> none(engine::IMAGE_HELPER, nullptr);
    testsupport::TempDir dir;
    put(dir.path(), "a.jpg");
    put(dir.path(), "a.cr3");
    auto listing = files::list_photos({dir.path().string()});
    EXPECT_EQ(relative(dir, listing.photos), (Paths{"a.jpg"}));
    // The RAW file is not merely left out of the photos; it is not attached to `a.jpg` as a
    // companion either.
    EXPECT_TRUE(listing.companions.empty());
}

TEST(PhotoListing, NamesThatAreNotUtf8AreSkippedWithOneLineEachFolder) {
    testsupport::TempDir dir, logs;
    put(dir.path(), "ok.jpg");
    // The literal is split because a hex escape takes in every hex digit that follows, and the `1`
    // would otherwise become part of it.
    put(dir.path(),
        "bad\xff"
        "1.jpg");
    put(dir.path(),
        "bad\xfe"
        "2.jpg");
    put(dir.path(), "bad\xff.txt");
    // Split for the same reason, as `f` is a hex digit. The photo inside has a valid name but is
    // lost with its folder.
    put(dir.path(),
        "\xfe"
        "folder/inside.jpg");
    put(dir.path(), "sub/bad\xff.png");
    put(dir.path(), "sub/fine.png");
    // The log goes to a second temporary folder, so `app.log` never lies in the tree being walked.
    // It must be set before the listing writes to it.
    applog::ScopedLogDir log_dir(logs.path());
    auto listing = files::list_photos({dir.path().string()});
    EXPECT_EQ(relative(dir, listing.photos), (Paths{"ok.jpg", "sub/fine.png"}));
    std::string log = testsupport::read_file(logs / "app.log");
    // One line for the top folder and one for `sub`, however many names each of them skipped.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    // The text says "3 entries whose names are not UTF-8". The top folder holds four such names,
    // so one of them is passed over without being counted. The newline ends the match at the
    // folder, so the line for `sub` cannot satisfy it.
    EXPECT_NE(log.find(" 3 个名称不是 UTF-8 的条目: " + dir.path().string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 1 个名称不是 UTF-8 的条目: " + (dir / "sub").string() + "\n"), std::string::npos) << log;
}

TEST(PhotoListing, DeepTreesNeedFewOpenFolders) {
    testsupport::TempDir dir;
    std::string rel;
    for (int i = 0; i < 40; ++i) {
        // The path grows on every pass, giving a chain 40 folders deep with a photo on each level.
        rel += "d" + std::to_string(i) + "/";
        put(dir.path(), rel + "p.jpg");
    }
    // Adds 100 sibling folders, so a walker that opens all sub-folders before reading them would
    // run out as well.
    for (int i = 0; i < 100; ++i) put(dir.path(), "wide/w" + std::to_string(i) + "/p.jpg");
    // Allow only 10 descriptors above those open now: a walker that kept every
    // folder of the chain open would lose the deeper photos.
    int highest = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // Only the soft limit is changed on the copy. The hard limit stays, so the old soft limit can
    // be set again without special rights.
    rlimit tight = saved;
    // The limit is one above the highest number allowed. If 5 is the highest open descriptor, the
    // limit is 16 and the numbers 6 to 15 remain, which makes ten.
    tight.rlim_cur = static_cast<rlim_t>(highest + 1 + 10);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto found = files::walk_photos(dir.path().string());
    // Put back before the check, so that reporting and later tests do not run under the tight
    // limit.
    setrlimit(RLIMIT_NOFILE, &saved);
    // 40 photos in the chain plus 100 in the wide folder.
    EXPECT_EQ(found.size(), 140u);
}

// What a walk tells of the folders it could not read, one line each: "folder code".
std::string told(const testsupport::TempDir& dir, const std::vector<files::Unlisted>& unlisted) {
    std::string out;
    // Keeps the order of the list, so the expected text also fixes the order in which folders are
    // reported.
    for (const auto& u : unlisted) out += relative(dir, {u.folder})[0] + " " + std::to_string(u.code) + "\n";
    return out;
}

TEST(PhotoListing, FoldersTheUserMayNotReadAreToldAndTheWalkGoesOn) {
    // Root is needed to switch users, and the switch is needed because root passes the permission
    // checks this test relies on.
    if (geteuid() != 0) GTEST_SKIP() << "dropping to the user nobody needs root";
    testsupport::TempDir dir;
    const auto open_to_all = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    // The temporary folder itself must be open to others, or the other user could reach nothing
    // below it. The modes further down are set explicitly as well, so the umask has no say.
    fs::permissions(dir.path(), open_to_all);
    for (const char* f : {"shoot/a.jpg", "shoot/closed/b.jpg", "shoot/named/c.jpg", "shoot/z/d.jpg",
                          "shoot/z/private/e.jpg", "closed/f.jpg"}) {
        put(dir.path(), f);
    }
    for (const char* f : {"shoot", "shoot/z"}) fs::permissions(dir / f, open_to_all);
    for (const char* f : {"shoot/a.jpg", "shoot/z/d.jpg"}) fs::permissions(dir / f, fs::perms::owner_all | fs::perms::others_read);
    // Only root may open these; the names in "named" may be read, but not its files.
    for (const char* f : {"shoot/closed", "shoot/z/private", "closed"}) fs::permissions(dir / f, fs::perms::owner_all);
    // Read without execute lets the names be listed but not the files be examined, so this folder
    // fails later than one that cannot be opened.
    fs::permissions(dir / "shoot/named", fs::perms::owner_all | fs::perms::others_read);
    // The work runs in a child process, where a failed expectation would not reach this test, so
    // the child returns text and the parent compares it.
    auto r = testsupport::run_as_nobody([&] {
        // A forked child has none of the parent's pool threads: use an arena of its own thread only.
        tbb::task_arena alone(1);
        return alone.execute([&] {
            std::string out;
            auto listing = files::list_photos({(dir / "shoot").string(), (dir / "closed").string(), (dir / "missing").string()});
            for (const auto& p : listing.photos) out += relative(dir, {p})[0] + "\n";
            out += "--\n" + told(dir, listing.unlisted);
            // Walks a closed folder as the top: no photos, and the folder itself is reported.
            std::vector<files::Unlisted> walked;
            out += "--\n" + std::to_string(files::walk_photos((dir / "shoot/closed").string(), &walked).size()) + "\n";
            out += told(dir, walked);
            // A readable folder gives no code and is printed as 0. The missing one also prints 0,
            // so absence is not reported as a failure to read.
            out += "--\n" + std::to_string(files::unlistable((dir / "closed").string()).value_or(0)) + " " +
                   std::to_string(files::unlistable((dir / "shoot").string()).value_or(0)) + " " +
                   std::to_string(files::unlistable((dir / "missing").string()).value_or(0)) + "\n";
            return out;
        });
    });
    ASSERT_EQ(r.status, 0);
    const std::string denied = std::to_string(EACCES);
    // Reports are not in path order: `shoot/named` follows `shoot/z/private`, and the second
    // chosen folder `closed` comes after all of `shoot`. The missing folder does not appear.
    EXPECT_EQ(r.out, "shoot/a.jpg\nshoot/z/d.jpg\n--\n"
                     "shoot/closed " + denied + "\nshoot/z/private " + denied + "\nshoot/named " + denied +
                     "\nclosed " + denied + "\n--\n0\nshoot/closed " + denied + "\n--\n" + denied + " 0 0\n");
}

TEST(PhotoListing, AFolderWhoseEntriesCannotBeReadIsToldWithWhy) {
    testsupport::TempDir dir;
    for (const char* f : {"shoot/a.jpg", "shoot/share/b.jpg", "shoot/share/deeper/c.jpg", "shoot/z.jpg"}) put(dir.path(), f);
    const std::string share = (dir / "shoot/share").string();
    struct Case {
        int code;
        std::string reason;
    };
    // Related codes share one word: EACCES and EPERM are both "denied", ENOSYS and EOPNOTSUPP both
    // "unsupported". ESTALE has no word of its own and shows the system's error text.
    for (const Case& c : std::vector<Case>{{EACCES, "denied"},
                                           {EPERM, "denied"},
                                           {EIO, "io"},
                                           {ENOTCONN, "not_connected"},
                                           {ENOSYS, "unsupported"},
                                           {EOPNOTSUPP, "unsupported"},
                                           {ESTALE, "Stale file handle"}}) {
        // Reading its entries fails; its sub-folder is never found, the others are listed.
        seams::ScopedFault fault(seams::FsOp::list, c.code, share, 0, 1);
        auto listing = files::list_photos({(dir / "shoot").string()});
        EXPECT_EQ(relative(dir, listing.photos), (Paths{"shoot/a.jpg", "shoot/z.jpg"})) << c.reason;
        ASSERT_EQ(listing.unlisted, (std::vector<files::Unlisted>{{share, c.code}})) << c.reason;
        EXPECT_EQ(files::unlisted_reason(c.code), c.reason);
        // The message joins a fixed word, the reason and the folder, for example "unlisted:io:"
        // followed by the path.
        EXPECT_EQ(files::unlisted_error(listing.unlisted[0]), "unlisted:" + c.reason + ":" + share);
    }
    // Given twice, as a folder and inside another, it is told once; given alone, it is the top.
    seams::ScopedFault fault(seams::FsOp::list, EIO, share);
    auto twice = files::list_photos({share, (dir / "shoot").string(), share + "/"});
    EXPECT_EQ(relative(dir, twice.photos), (Paths{"shoot/a.jpg", "shoot/z.jpg"}));
    EXPECT_EQ(twice.unlisted, (std::vector<files::Unlisted>{{share, EIO}}));
    EXPECT_EQ(files::unlistable(share), EIO);
    // Only the folder's own entries are tried, so `shoot` counts as readable although `share`
    // inside it is not.
    EXPECT_EQ(files::unlistable((dir / "shoot").string()), std::nullopt);
}

TEST(NasEntries, FilterOfRemoteListings) {
    struct Case {
        files::RemoteEntry entry;
        std::optional<files::NasEntry> shown;
    };
    // Each remote entry gives name, folder flag and size, then attributes and reparse tag where
    // they matter. A shown folder has size 0 whatever the server said, so 4096 for `Trip` is
    // dropped. A folder is hidden as a link only if the attribute 0x400 is set and the tag has the
    // bit 0x20000000: 0xA000000C and 0xA0000003 have it, 0x80000013 does not.
    const Case cases[] = {
        {{"x.JPG", false, 8192}, files::NasEntry{"x.JPG", false, 8192}},
        {{"x.JPG", false, 8191}, std::nullopt},
        {{"notes.txt", false, 100000}, std::nullopt},
        {{".", true}, std::nullopt},
        {{"..", true}, std::nullopt},
        {{"@eaDir", true}, std::nullopt},
        {{"#recycle", true}, std::nullopt},
        {{"._x.jpg", false, 90000}, std::nullopt},
        {{"Trip", true, 4096}, files::NasEntry{"Trip", true, 0}},
        {{"Linked", true, 0, 0x410, 0xA000000C}, std::nullopt},                      // symbolic link
        {{"Mount", true, 0, 0x400, 0xA0000003}, std::nullopt},                       // mount point
        {{"Dedup", true, 0, 0x400, 0x80000013}, files::NasEntry{"Dedup", true, 0}},  // not a name surrogate
        {{"Tagged", true, 0, 0, 0xA000000C}, files::NasEntry{"Tagged", true, 0}},    // no reparse attribute
        {{"a.heic", false, 9000}, std::nullopt},
    };
    engine::ScopedRegistration<engine::ImageHelper> none(engine::IMAGE_HELPER, nullptr);
    for (const auto& c : cases) EXPECT_EQ(files::nas_entry(c.entry), c.shown) << c.entry.name;
    // Registered only after the table has run, because the table expects `a.heic` to be refused.
    // The same entry must now pass.
    WithHelper helper;
    EXPECT_EQ(files::nas_entry({"a.heic", false, 9000}), (files::NasEntry{"a.heic", false, 9000}));
}

}  // namespace
