// photo_info, preview_thumbs, large_preview, photo_detail and motion_clip through the
// dispatcher, on photos made at test time, without an image helper registered.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "cache/cache.h"
#include "codecs/codecs.h"
#include "commands/command_fixture.h"
#include "fifo.h"
#include "helpers/image_client.h"
#include "rawfixture.h"
#include "shell/app_config.h"
#include "shell/asset_scope.h"
#include "testsupport.h"

namespace {

using namespace commandtest;
using testsupport::read_file;
using testsupport::run;
using testsupport::ScopedEnv;
using testsupport::write_file;

fs::path jpeg(const fs::path& path, const std::string& size, const std::string& pattern = "quadrants") {
    return testsupport::photo(path, {"jpeg", "--size", size, "--pattern", pattern});
}

// Edits the file in place without leaving an _original copy in the photo's folder. ASSERT needs a
// function returning void, and a failure here leaves only this helper: the calling test goes on.
void exiftool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << r.out;
}

// The stored size of an image file.
std::pair<uint32_t, uint32_t> size_of(const std::string& path) {
    auto info = codecs::read_info(path);
    // ASSERT cannot be used in a function that returns a value, so an unreadable file is reported
    // here and answered as 0 x 0, which then fails the caller's comparison too.
    EXPECT_TRUE(info) << path;
    return info ? std::pair{info->width, info->height} : std::pair{0u, 0u};
}

// A TIFF-based RAW file: IFD0 with maker and model, then an embedded JPEG preview.
fs::path raw_with_preview(const fs::path& path, const fs::path& preview, const std::string& model) {
    using namespace rawfixture;
    Tiff t(true);
    t.primary({ascii(0x010F, "NIKON CORPORATION"), ascii(0x0110, model), shorts(274, {1})});
    std::string jpeg_bytes = read_file(preview);
    // The JPEG goes in byte for byte; ARawFileShowsItsEmbeddedPreviewByteForByte compares the
    // answered preview with it.
    Bytes file = container(t.bytes(), {Bytes(jpeg_bytes.begin(), jpeg_bytes.end())});
    write_file(path, std::string(file.begin(), file.end()));
    return path;
}

// Puts the photo into the analysis cache with its size as displayed and the user's rotation.
void cache_look(lib::AppState& state, const fs::path& photo, uint32_t w, uint32_t h, uint16_t rotation) {
    // ensure_loaded gives a cache to write to even if no command has loaded it yet. An entry
    // already there for this path is replaced, and the key is the path string just as the tests
    // send it to the commands.
    state.engine->cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        auto& c = cache::ensure_loaded(slot, state.engine->data_folder);
        auto e = std::make_shared<cache::Entry>();
        e->photo.path = photo.string();
        e->photo.width = w;
        e->photo.height = h;
        e->photo.rotation = rotation;
        c.entries[photo.string()] = e;
    });
}

// A string answer comes without JSON quotes, so a returned path can be compared or opened
// directly; other values stay JSON text, and a failure gets the prefix "error: ".
std::string answer_text(const Result<json::Value>& r) {
    if (!r) return "error: " + r.error();
    const std::string* s = r->get_string();
    return s ? *s : json::to_string(*r);
}

using PreviewsTest = CommandTest;

TEST_F(PreviewsTest, PhotoInfoReadsTheShootingDataAndTheCompanions) {
    const fs::path p = dir / "photos";
    fs::path photo = jpeg(p / "DSC_1.jpg", "64x48");
    // The # after a tag name makes exiftool take the number itself instead of its printed meaning:
    // flash 25, metering mode 5, program 2 and colour space 1 come back below as Fired, Multi, P
    // and sRGB.
    exiftool({"-Make=Canon", "-Model=Canon EOS R5", "-ExposureTime=1/250", "-FNumber=2.8", "-FocalLength=50",
              "-ISO=400", "-ExposureCompensation=0.3333", "-WhiteBalance=Auto", "-EXIF:Flash#=25", "-MeteringMode#=5",
              "-ExposureProgram#=2", "-ColorSpace#=1", "-DateTimeOriginal=2024:05:01 12:34:56",
              "-FocalLengthIn35mmFormat=75", "-Software=Tester 1.0", photo.string()});
    jpeg(p / "lens.jpg", "200x150");
    // Has the same stem as the JPEG, so it counts as its companion: it supplies the lens, which
    // the JPEG does not have, and is listed second. lens.jpg stands in the same folder under
    // another stem and is not listed.
    fs::path nef = raw_with_preview(p / "DSC_1.NEF", p / "lens.jpg", "NIKON Z 6");
    exiftool({"-LensModel=NIKKOR Z 50mm", nef.string()});
    // Taken only now, since the exiftool runs change the sizes of the files.
    const uint64_t jpeg_bytes = fs::file_size(photo), nef_bytes = fs::file_size(nef);

    // Values come back shortened for display: 0.3333 becomes +0.3 EV and the seconds of 12:34:56
    // are dropped. The maker Canon is not repeated before a model that already starts with it.
    EXPECT_EQ(text("photo_info", R"({"path":)" + quoted(photo.string()) + "}"),
              R"({"format":"JPEG","bytes":)" + std::to_string(jpeg_bytes) +
                  R"(,"color_space":"sRGB","bit_depth":null,"camera":"Canon EOS R5","lens":"NIKKOR Z 50mm",)"
                  R"("focal":"50 mm","aperture":"f/2.8","shutter":"1/250 s","iso":"400","software":"Tester 1.0",)"
                  R"("taken":"2024-05-01 12:34","exposure_bias":"+0.3 EV","white_balance":"Auto","flash":"Fired",)"
                  R"("metering":"Multi","exposure_program":"P","focal_35":"75 mm","files":[{"path":)" +
                  quoted(photo.string()) + R"(,"bytes":)" + std::to_string(jpeg_bytes) + R"(},{"path":)" +
                  quoted(nef.string()) + R"(,"bytes":)" + std::to_string(nef_bytes) + "}]}");

    // The RAW file itself: a TIFF with one file; junk and missing files still answer.
    auto raw = call("photo_info", R"({"path":)" + quoted(nef.string()) + "}");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw->find("format"), json::Value("TIFF"));
    // The model does not begin with NIKON CORPORATION, so both are shown, maker first.
    EXPECT_EQ(*raw->find("camera"), json::Value("NIKON CORPORATION NIKON Z 6"));
    EXPECT_EQ(testsupport::member(*raw, "files").get_array()->size(), 1u);
    // Where the contents tell nothing, the format is the file's extension in capitals: CR3 for
    // this 18-byte text and JPG for the missing file below, whereas a readable JPEG is named JPEG.
    write_file(p / "junk.cr3", "not a photo at all");
    auto junk = call("photo_info", R"({"path":)" + quoted((p / "junk.cr3").string()) + "}");
    ASSERT_TRUE(junk);
    EXPECT_EQ(*junk->find("format"), json::Value("CR3"));
    EXPECT_EQ(*junk->find("bytes"), json::Value(18));
    EXPECT_TRUE(testsupport::member(*junk, "camera").is_null());
    auto missing = call("photo_info", R"({"path":)" + quoted((p / "gone.jpg").string()) + "}");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing->find("format"), json::Value("JPG"));
    EXPECT_EQ(json::to_string(*missing->find("files")),
              R"([{"path":)" + quoted((p / "gone.jpg").string()) + R"(,"bytes":0}])");
    EXPECT_EQ(text("photo_info", "{}"),
              "error: invalid args `path` for command `photo_info`: command photo_info missing required key path");
}

TEST_F(PreviewsTest, ThumbnailsAreMadeOnceAndAgainWhenThePhotoChanges) {
    const fs::path p = dir / "photos";
    fs::path a = jpeg(p / "a.jpg", "1200x800");
    write_file(p / "text.jpg", "a text file with a photo's name");
    EXPECT_EQ(text("preview_thumbs", R"({"paths":[]})"), "[]");
    // Answers keep the positions of the paths: null for the text file and for the missing one, and
    // the same thumbnail for the path given twice.
    auto r = call("preview_thumbs", R"({"paths":[)" + quoted(a.string()) + "," + quoted((p / "text.jpg").string()) +
                                        "," + quoted((p / "none.jpg").string()) + "," + quoted(a.string()) + "]}");
    ASSERT_TRUE(r) << r.error();
    const json::Array& list = *r->get_array();
    ASSERT_EQ(list.size(), 4u);
    const std::string thumb = *list[0].get_string();
    EXPECT_EQ(fs::path(thumb).parent_path(), dir / "thumbs");
    EXPECT_EQ(fs::path(thumb).filename().string().size(), 16u + 4u);
    EXPECT_TRUE(list[1].is_null());
    EXPECT_TRUE(list[2].is_null());
    EXPECT_EQ(list[3], list[0]);
    // The longer side is brought to 640: 800 * 640 / 1200 = 426.7, rounded to 427.
    EXPECT_EQ(size_of(thumb), (std::pair{640u, 427u}));

    // Unchanged: the same file, untouched. Changed: made again from the new picture.
    struct stat before {};
    ASSERT_EQ(::stat(thumb.c_str(), &before), 0);
    ASSERT_TRUE(call("preview_thumbs", R"({"paths":[)" + quoted(a.string()) + "]}"));
    struct stat same {};
    ASSERT_EQ(::stat(thumb.c_str(), &same), 0);
    // Two signs of an untouched file: a replacement by rename would show in the inode, a rewrite
    // in place in the modification time.
    EXPECT_EQ(same.st_ino, before.st_ino);
    EXPECT_EQ(same.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    jpeg(a, "800x1200");
    ASSERT_TRUE(call("preview_thumbs", R"({"paths":[)" + quoted(a.string()) + "]}"));
    // Read under the old name: the thumbnail's path does not change with the photo's contents, so
    // the new picture takes the old one's place.
    EXPECT_EQ(size_of(thumb), (std::pair{427u, 640u}));

    // The photo gone: its thumbnail is still answered.
    fs::remove(a);
    EXPECT_EQ(text("preview_thumbs", R"({"paths":[)" + quoted(a.string()) + "]}"), "[" + quoted(thumb) + "]");
}

TEST_F(PreviewsTest, TheLargePreviewOrThePhotoItself) {
    // The checks on .hidden below count on the test's folder being the home folder, so HOME is set
    // before scope_folders() is asked and the scope is built.
    ScopedEnv home("HOME", dir.path().string());
    auto config = lib::generated_context();
    ASSERT_TRUE(config) << config.error();
    lib::asset_scope() = lib::AssetScope(config->asset_allow, config->asset_deny, lib::scope_folders());
    const fs::path p = dir / "photos";
    fs::path big = testsupport::photo(p / "big.png", {"png", "--size", "6000x4000", "--pattern", "gradient"});
    auto full = [&](const fs::path& f, bool want_full) {
        return answer_text(call("large_preview", R"({"path":)" + quoted(f.string()) + R"(,"full":)" +
                                                     (want_full ? "true" : "false") + "}"));
    };
    // Shown as it is when the page may load it and asks for the full picture.
    EXPECT_EQ(full(big, true), big.string());
    const std::string large = full(big, false);
    EXPECT_EQ(fs::path(large).parent_path(), dir / "thumbs" / "large");
    EXPECT_TRUE(large.ends_with(".l.jpg")) << large;
    EXPECT_EQ(size_of(large), (std::pair{2560u, 1707u}));

    // Outside the page's reach (a hidden folder of the home folder): the preview.
    fs::create_directories(dir / ".hidden");
    fs::copy_file(big, dir / ".hidden" / "big.png");
    EXPECT_NE(full(dir / ".hidden" / "big.png", true), (dir / ".hidden" / "big.png").string());
    // The link itself lies in a folder the page may load from, but its target does not, and the
    // target decides.
    fs::create_symlink(dir / ".hidden" / "big.png", p / "link.png");
    EXPECT_NE(full(p / "link.png", true), (p / "link.png").string());
    // A FIFO in reach is not handed over as the photo (the page would wait on it).
    {
        testsupport::Fifo pipe(p / "pipe.png");
        ASSERT_TRUE(pipe.made);
        EXPECT_EQ(full(pipe.path(), true), "error: " + pipe.path().string() + ": " + fsys::not_regular_error().text());
    }

    // Turned by the user: the rotated copy of the shared upright preview.
    cache_look(state, big, 4000, 6000, 90);
    const std::string turned = full(big, true);
    EXPECT_TRUE(turned.ends_with(".l.r90.jpg")) << turned;
    EXPECT_EQ(size_of(turned), (std::pair{1707u, 2560u}));
    EXPECT_EQ(full(big, true), turned);

    // Too large to hand over: 120 MiB exactly.
    fs::path huge = p / "huge.jpg";
    {
        std::FILE* f = std::fopen(huge.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 125,829,120 = 120 * 1,048,576. Stretching an empty file gives it that size without
        // writing the data. The limit is exclusive: a file of exactly this size is no longer
        // handed over.
        ASSERT_EQ(::ftruncate(fileno(f), 125'829'120), 0);
        std::fclose(f);
    }
    EXPECT_NE(full(huge, true), huge.string());
    EXPECT_EQ(text("large_preview", R"({"path":)" + quoted((p / "x.cr2").string()) + "}"),
              "error: " + (p / "x.cr2").string() + ": cannot be read on this machine");
}

TEST_F(PreviewsTest, ARawFileShowsItsEmbeddedPreviewByteForByte) {
    const fs::path p = dir / "photos";
    fs::path embedded = jpeg(dir / "embedded.jpg", "1800x1200", "noise");
    fs::path nef = raw_with_preview(p / "r.nef", embedded, "Z 6");
    auto r = call("large_preview", R"({"path":)" + quoted(nef.string()) + "}");
    ASSERT_TRUE(r) << r.error();
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print two whole JPEGs. Equal
    // bytes mean that the preview was taken out of the RAW file as it is, not decoded and encoded
    // again.
    EXPECT_TRUE(read_file(*r->get_string()) == read_file(embedded));

    // A preview made from an earlier state of the photo is made again.
    fs::path other = jpeg(dir / "other.jpg", "2000x1000", "gradient");
    raw_with_preview(nef, other, "Z 6");
    auto again = call("large_preview", R"({"path":)" + quoted(nef.string()) + "}");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *r);
    EXPECT_TRUE(read_file(*again->get_string()) == read_file(other));
}

TEST_F(PreviewsTest, DetailCropsFollowTheRectangleRules) {
    const fs::path p = dir / "photos";
    fs::path photo = jpeg(p / "d.jpg", "400x300");
    auto crop = [&](const std::string& rect, uint32_t out_w) {
        return call("photo_detail", R"({"path":)" + quoted(photo.string()) + "," + rect + R"(,"outW":)" +
                                        std::to_string(out_w) + "}");
    };
    struct Case {
        const char* rect;
        uint32_t out_w;
        // The end of the file name: the rectangle as it was asked for, to three decimals, then the
        // wanted width. Values out of range are not corrected here, so x = -0.5 and w = -0.1 give
        // -0.500 and --0.100.
        const char* suffix;
        std::pair<uint32_t, uint32_t> size;
    };
    // All on a 400 x 300 photo. A quarter of each side is 100 x 75 and is not enlarged to 800.
    // From x = 0.9 only 0.1 * 400 = 40 columns are left, though half the width was asked for. The
    // whole photo is shrunk to 100 x 75. Empty, negative and outside extents come to one pixel,
    // and so does a wanted width of 0.
    const std::vector<Case> cases{
        {R"("x":0.1234,"y":0.5,"w":0.25,"h":0.25)", 800, ".d0.123-0.500-0.250-0.250-800.jpg", {100, 75}},
        {R"("x":0.9,"y":0,"w":0.5,"h":0.5)", 1000, ".d0.900-0.000-0.500-0.500-1000.jpg", {40, 150}},
        {R"("x":0,"y":0,"w":1,"h":1)", 100, ".d0.000-0.000-1.000-1.000-100.jpg", {100, 75}},
        {R"("x":0.5,"y":0.5,"w":0,"h":0)", 50, ".d0.500-0.500-0.000-0.000-50.jpg", {1, 1}},
        {R"("x":-0.5,"y":0.2,"w":-0.1,"h":0.5)", 50, ".d-0.500-0.200--0.100-0.500-50.jpg", {1, 150}},
        {R"("x":1,"y":1,"w":0.5,"h":0.5)", 10, ".d1.000-1.000-0.500-0.500-10.jpg", {1, 1}},
        {R"("x":0,"y":0,"w":0.5,"h":0.5)", 0, ".d0.000-0.000-0.500-0.500-0.jpg", {1, 1}},
    };
    for (const Case& c : cases) {
        auto r = crop(c.rect, c.out_w);
        ASSERT_TRUE(r) << c.rect << ": " << r.error();
        const std::string path = *r->get_string();
        EXPECT_EQ(fs::path(path).parent_path(), dir / "thumbs" / "detail");
        EXPECT_TRUE(path.ends_with(c.suffix)) << path;
        EXPECT_EQ(size_of(path), c.size) << c.rect;
    }
    // The same request again: the same file without rendering.
    auto first = crop(cases[0].rect, 800);
    struct stat a {};
    ASSERT_EQ(::stat(first->get_string()->c_str(), &a), 0);
    auto second = crop(cases[0].rect, 800);
    struct stat b {};
    ASSERT_EQ(::stat(second->get_string()->c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);

    // A photo turned by 90: the upright rectangle, turned back to the wanted width.
    cache_look(state, photo, 300, 400, 90);
    auto turned = crop(R"("x":0,"y":0,"w":0.5,"h":0.25)", 100);
    ASSERT_TRUE(turned) << turned.error();
    EXPECT_TRUE(turned->get_string()->ends_with(".d0.000-0.000-0.500-0.250-100-r90.jpg"));
    // 67 pixels wide upright (0.25 x 400 x 100 / (0.5 x 300), rounded), 101 high; then turned.
    EXPECT_EQ(size_of(*turned->get_string()), (std::pair{101u, 67u}));
    EXPECT_FALSE(fs::exists(dir / "thumbs" / "detail" / (fs::path(*turned->get_string()).stem().string() + ".raw.jpg")));

    EXPECT_EQ(answer_text(call("photo_detail", R"({"path":)" + quoted((p / "no.jpg").string()) +
                                                   R"(,"x":0,"y":0,"w":1,"h":1,"outW":10})"))
                  .rfind("error: " + (p / "no.jpg").string() + ": ", 0),
              0u);
    EXPECT_TRUE(text("photo_detail", R"({"path":"a.jpg","x":0,"y":0,"w":1,"h":1,"outW":-1})")
                    .starts_with("error: invalid args `outW` for command `photo_detail`: "));
}

// A JPEG that announces a video of `video` bytes appended at its end.
std::string motion_photo(const fs::path& jpeg_file, size_t video) {
    std::string picture = read_file(jpeg_file);
    // The offset counts back from the end of the file, so it equals the video's length as long as
    // the video comes last.
    std::string packet = R"(<x:xmpmeta><rdf:Description GCamera:MicroVideo="1" GCamera:MicroVideoOffset=")" +
                         std::to_string(video) + R"("/></x:xmpmeta>)";
    // The length 29 is given so that the NUL closing the 28-character XMP identifier is kept; a
    // string made from the bare literal would end before it.
    std::string payload = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet;
    // The segment length counts its own two bytes but not the marker FF E1, and is written high
    // byte first. As it has only two bytes, the payload can hold at most 65,533.
    size_t len = payload.size() + 2;
    std::string segment = std::string("\xFF\xE1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF);
    std::string clip(video, '\0');
    // The filler repeats only every 251 bytes, so a clip cut at a slightly wrong offset would not
    // compare equal.
    for (size_t i = 0; i < video; ++i) clip[i] = static_cast<char>((i * 131 + 7) % 251);
    // The start of an MP4: box size 32, then ftyp. Putting eight bytes in place of eight keeps the
    // length, so video has to be at least 8. The literal is split because f is a hex digit and
    // would be read as part of the escape before it.
    clip.replace(0, 8, std::string("\0\0\0\x20" "ftyp", 8));
    // The segment goes in straight after the two-byte start marker, ahead of the picture's other
    // segments, and the video after the picture's end.
    return picture.substr(0, 2) + segment + payload + picture.substr(2) + clip;
}

TEST_F(PreviewsTest, AMotionClipIsTheFilesOwnVideo) {
    const fs::path p = dir / "photos";
    fs::path still = jpeg(p / "still.jpg", "64x48");
    std::string bytes = motion_photo(still, 3'000'000);
    write_file(p / "MVIMG_1.jpg", bytes);
    auto r = call("motion_clip", R"({"path":)" + quoted((p / "MVIMG_1.jpg").string()) + "}");
    ASSERT_TRUE(r) << r.error();
    const std::string clip = *r->get_string();
    EXPECT_TRUE(clip.ends_with(".m.mp4")) << clip;
    EXPECT_EQ(fs::path(clip).parent_path(), dir / "thumbs");
    EXPECT_TRUE(read_file(clip) == bytes.substr(bytes.size() - 3'000'000));
    // Made once: a second call answers the file without reading the photo.
    fs::remove(p / "MVIMG_1.jpg");
    EXPECT_EQ(answer_text(call("motion_clip", R"({"path":)" + quoted((p / "MVIMG_1.jpg").string()) + "}")), clip);

    EXPECT_EQ(text("motion_clip", R"({"path":)" + quoted(still.string()) + "}"),
              "error: this photo has no motion clip");
    // Only files this call wrote completely come to stand under the clip's name.
    for (const auto& e : fs::directory_iterator(dir / "thumbs")) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
}

// A FIFO named as a photo, in each format that is read a different way: every command
// answers while it has no writer (as it would for an unreadable file), and the next real
// photo is served.
TEST_F(PreviewsTest, AFifoInPlaceOfAPhotoAnswersAtOnce) {
    const fs::path p = dir / "photos";
    for (const char* name : {"pipe.jpg", "pipe.png", "pipe.webp", "pipe.NEF"}) {
        // Opening a FIFO for reading normally blocks until something opens it for writing, and
        // nothing here does, so a command that opened it plainly would hang the test.
        testsupport::Fifo fifo(p / name);
        ASSERT_TRUE(fifo.made);
        const std::string path = quoted(fifo.path().string());
        auto info = call("photo_info", R"({"path":)" + path + "}");
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(testsupport::member(*info, "bytes").get_u64(), 0u);
        EXPECT_EQ(text("preview_thumbs", R"({"paths":[)" + path + "]}"), "[null]");
        auto large = call("large_preview", R"({"path":)" + path + R"(,"full":true})");
        ASSERT_FALSE(large);
        if (!fifo.path().string().ends_with(".NEF")) {
            EXPECT_EQ(large.error(), fifo.path().string() + ": " + fsys::not_regular_error().text());
        }
        EXPECT_FALSE(call("photo_detail", R"({"path":)" + path + R"(,"x":0,"y":0,"w":1,"h":1,"outW":100})"));
        EXPECT_EQ(text("motion_clip", R"({"path":)" + path + "}"), "error: this photo has no motion clip");
    }
    const fs::path photo = jpeg(p / "real.jpg", "64x48");
    auto thumbs = call("preview_thumbs", R"({"paths":[)" + quoted(photo.string()) + "]}");
    ASSERT_TRUE(thumbs) << thumbs.error();
    EXPECT_TRUE((*thumbs->get_array())[0].get_string());
}

// With the real image helper, a path longer than the system allows (which the helper
// would drop unanswered) and a list longer than one call takes are refused when the
// arguments are read: the helper is never even started.
TEST_F(PreviewsTest, AnOverlongPathOrListIsRefusedAtOnce) {
    auto client = std::make_unique<lib::ImageHelperClient>((testsupport::bin_dir() / "zl-image").string());
    // A plain pointer kept before ownership moves into the registration, so that the client can
    // still be asked below whether it started a process.
    lib::ImageHelperClient* helper_client = client.get();
    engine::ScopedRegistration<engine::ImageHelper> helper(engine::IMAGE_HELPER, std::move(client));
    const std::string overlong = quoted("/" + std::string(4u << 20, 'a') + ".heic");
    std::string many;
    for (int i = 0; i < 20'000; ++i) many += (many.empty() ? "" : ",") + quoted("/nowhere/" + std::to_string(i) + ".cr2");
    struct Case {
        std::string name, args, error;
    };
    const Case cases[] = {
        {"preview_thumbs", R"({"paths":[)" + overlong + "]}", "invalid args `paths` for command `preview_thumbs`: a path of "},
        {"photo_info", R"({"path":)" + overlong + "}", "invalid args `path` for command `photo_info`: a path of "},
        {"large_preview", R"({"path":)" + overlong + "}", "invalid args `path` for command `large_preview`: a path of "},
        {"motion_clip", R"({"path":)" + overlong + "}", "invalid args `path` for command `motion_clip`: a path of "},
        {"photo_detail", R"({"path":)" + overlong + R"(,"x":0,"y":0,"w":1,"h":1,"outW":100})",
         "invalid args `path` for command `photo_detail`: a path of "},
        {"preview_thumbs", R"({"paths":[)" + many + "]}",
         "invalid args `paths` for command `preview_thumbs`: a list of 20000 paths is longer than the "},
        {"photo_info", R"({"path":"/a.jpg\u0000.heic"})",
         "invalid args `path` for command `photo_info`: a path cannot hold a NUL byte"},
    };
    for (const Case& c : cases) {
        auto args = json::parse(c.args, json::Order::insertion);
        ASSERT_TRUE(args) << c.name;
        // Shared with the resolver so that it still exists if an answer comes after a failed
        // ASSERT has left the test.
        auto promise = std::make_shared<std::promise<Result<json::Value>>>();
        auto future = promise->get_future();
        ASSERT_TRUE(lib::invoke_handler(commands, state, pool,
                                        lib::Call{c.name, std::move(*args), lib::Resolver([promise](Result<json::Value> r) {
                                                      promise->set_value(std::move(r));
                                                  })}));
        // Bounded, so that a call left unanswered fails here instead of hanging the test.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(90)), std::future_status::ready) << c.name;
        auto r = future.get();
        ASSERT_FALSE(r) << c.name;
        // Only 300 characters are shown on failure, as a message might carry the whole path of
        // over 4 MiB.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error().substr(0, 300);
        EXPECT_FALSE(helper_client->serve_process()) << c.name << ": nothing was sent to the helper";
    }
}

}  // namespace
