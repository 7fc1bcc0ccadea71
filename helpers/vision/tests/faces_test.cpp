// Faces, eye boxes and face marks on real photos, through file and pixel requests to the built program.
#include <dlib/image_io.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <atomic>
#include <random>
#include <thread>

#include "cnn_detector.h"
#include "common/json_line.h"
#include "face_detector.h"
#include "grey_image.h"
#include "grey_image_dlib.h"
#include "helper_child.h"
#include "testsupport.h"

namespace vision_test {
namespace {

const std::string kSkimageData = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kAstronaut = kSkimageData + "astronaut.png";  // 512 x 512, one frontal face
const std::string kOpencvData = "/usr/share/doc/opencv-doc/examples/data/";
const std::string kMessi = kOpencvData + "messi5.jpg";  // 548 x 342, a small face

// A sample picture of opencv-doc: Debian may ship it compressed, then it is unpacked into `dir` under its file name.
std::string unpacked_sample(const std::string& path, const testsupport::TempDir& dir) {
    if (std::filesystem::exists(path) || !std::filesystem::exists(path + ".gz")) return path;
    const std::string out = (dir.path() / std::filesystem::path(path).filename()).string();
    auto r = testsupport::run({"/bin/sh", "-c", "gzip -dc \"$0\" > \"$1\"", path + ".gz", out});
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
}

std::string opencv_sample(const std::string& name, const testsupport::TempDir& dir) {
    return unpacked_sample(kOpencvData + name, dir);
}

struct Rgb {
    int w = 0, h = 0;
    std::string px;
};

Rgb load_rgb(const std::string& path) {
    dlib::array2d<dlib::rgb_pixel> img;
    dlib::load_image(img, path);
    Rgb out{static_cast<int>(img.nc()), static_cast<int>(img.nr()), {}};
    for (long y = 0; y < img.nr(); ++y)
        for (long x = 0; x < img.nc(); ++x) {
            out.px += static_cast<char>(img[y][x].red);
            out.px += static_cast<char>(img[y][x].green);
            out.px += static_cast<char>(img[y][x].blue);
        }
    return out;
}

// `n` copies of a picture in a row.
Rgb side_by_side(const Rgb& a, int n) {
    Rgb out{a.w * n, a.h, {}};
    for (int y = 0; y < a.h; ++y)
        for (int k = 0; k < n; ++k)
            out.px.append(a.px, static_cast<std::size_t>(y) * a.w * 3, static_cast<std::size_t>(a.w) * 3);
    return out;
}

std::string pixel_request(int id, const std::vector<const Rgb*>& images) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"imgs":[)";
    std::string payload;
    for (std::size_t i = 0; i < images.size(); ++i) {
        line += (i ? ",[" : "[") + std::to_string(images[i]->w) + "," + std::to_string(images[i]->h) + "]";
        payload += images[i]->px;
    }
    return line + "]}\n" + payload;
}

std::string file_request(int id, const std::string& path) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"path":)";
    common::append_json_string(line, path);
    return line + "}\n";
}

// Sends the requests, closes the input and answers the "results" member of each reply by its id.
std::map<std::int64_t, std::string> exchange(const std::vector<std::string>& requests) {
    HelperChild child({"--par", "4"});
    for (const auto& r : requests) EXPECT_TRUE(child.write(r));
    child.close_input();
    std::map<std::int64_t, std::string> results;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto line = child.read_line(120s);
        if (!line) {
            ADD_FAILURE() << "no reply: " << child.error_text();
            break;
        }
        auto json = common::parse_json(*line);
        EXPECT_TRUE(json && json->is_object()) << *line;
        auto pos = line->find("\"results\":");
        results[testsupport::member(*json, "id").as_int().value_or(-1)] = line->substr(pos + 10, line->size() - pos - 11);
    }
    EXPECT_EQ(child.wait(), 0);
    return results;
}

struct Face {
    double quality = 0;
    std::vector<double> marks;
};

struct Result {
    bool ok = false;
    std::vector<Face> faces;
    std::vector<double> eyes;
    std::vector<std::vector<double>> eye_boxes;
    std::vector<std::vector<double>> marks;
};

std::vector<double> numbers(const common::Json* list) {
    std::vector<double> out;
    if (list && list->as_array())
        for (const auto& v : *list->as_array()) out.push_back(v.as_number().value_or(-1));
    return out;
}

std::vector<std::vector<double>> rows(const common::Json* list) {
    std::vector<std::vector<double>> out;
    if (list && list->as_array())
        for (const auto& v : *list->as_array()) out.push_back(numbers(&v));
    return out;
}

// The one result of a reply's "results" text.
Result only_result(const std::string& results) {
    auto json = common::parse_json(results);
    Result r;
    if (!json || !json->as_array() || json->as_array()->size() != 1) {
        ADD_FAILURE() << "not one result: " << results;
        return r;
    }
    const common::Json& one = json->as_array()->front();
    r.ok = testsupport::member(one, "ok").as_bool().value_or(false);
    for (double q : numbers(one.find("faces"))) r.faces.push_back({q, {}});
    r.eyes = numbers(one.find("eyes"));
    r.eye_boxes = rows(one.find("eyeBoxes"));
    r.marks = rows(one.find("faceMarks"));
    return r;
}

// The astronaut's face: box, eye centres (image-left first), nose tip and mouth corners, normalised. The box
// reaches from the hairline to the chin; a build without the detector model finds faces by the HOG detector,
// whose box is a square from the brows to the chin.
const std::vector<double>& astronaut_marks() {
    static const std::vector<double> marks =
        vision::compiled_in_detector()
            ? std::vector<double>{0.346, 0.111, 0.185, 0.234, 0.396, 0.198, 0.481, 0.203, 0.439, 0.248, 0.393, 0.271,
                                  0.479, 0.275}
            : std::vector<double>{0.346, 0.150, 0.176, 0.176, 0.396, 0.198, 0.481, 0.203, 0.439, 0.248, 0.393, 0.271,
                                  0.479, 0.275};
    return marks;
}

void expect_astronaut(const Result& r, double tolerance) {
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.faces.size(), 1u);
    EXPECT_GT(r.faces[0].quality, 0.5);
    EXPECT_LE(r.faces[0].quality, 1.0);
    ASSERT_EQ(r.marks.size(), 1u);
    ASSERT_EQ(r.marks[0].size(), 14u);
    for (int i = 0; i < 14; ++i) EXPECT_NEAR(r.marks[0][i], astronaut_marks()[i], tolerance) << "mark " << i;
    // Her eyes are open: height over width of a relaxed open eye.
    ASSERT_EQ(r.eyes.size(), 1u);
    EXPECT_GT(r.eyes[0], 0.2);
    EXPECT_LT(r.eyes[0], 0.5);
    ASSERT_EQ(r.eye_boxes.size(), 1u);
    EXPECT_EQ(r.eye_boxes[0], std::vector<double>(r.marks[0].begin(), r.marks[0].begin() + 4));
}

// Each pixel repeated `k` times across and down.
Rgb enlarged(const Rgb& a, int k) {
    Rgb out{a.w * k, a.h * k, {}};
    out.px.reserve(static_cast<std::size_t>(out.w) * out.h * 3);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) out.px.append(a.px, (static_cast<std::size_t>(y / k) * a.w + x / k) * 3, 3);
    return out;
}

// The share of b's area inside a.
double covered(const vision::Box& a, const vision::Box& b) {
    const double w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h / (b.w * b.h) : 0;
}

std::vector<vision::Box> boxes_of(const std::vector<vision::FaceObservation>& faces) {
    std::vector<vision::Box> out;
    for (const auto& f : faces) out.push_back(f.box);
    return out;
}

TEST(VisionFaces, TheCnnFindsEveryFaceTheHogDetectorFinds) {
    const vision::CnnDetector* cnn = vision::compiled_in_detector();
    if (!cnn) GTEST_SKIP() << "this build has no face detector model";
    testsupport::TempDir dir;
    const std::string cases[] = {kAstronaut, opencv_sample("messi5.jpg", dir), opencv_sample("basketball1.png", dir),
                                 opencv_sample("basketball2.png", dir)};
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        auto picture = vision::rgb_from_file(path);
        ASSERT_TRUE(picture) << picture.error();
        auto by_cnn = vision::detect_faces(vision::view(*picture), cnn);
        auto by_hog = vision::detect_faces(vision::view(*picture), nullptr);
        ASSERT_TRUE(by_cnn && by_hog);
        EXPECT_EQ(by_hog->size(), 1u);
        // Each of the HOG detector's faces lies within one of the CNN's.
        for (const vision::Box& h : boxes_of(*by_hog)) {
            double best = 0;
            for (const vision::Box& b : boxes_of(*by_cnn)) best = std::max(best, covered(b, h));
            EXPECT_GT(best, 0.6) << "a face at " << h.x << "," << h.y << " " << h.w << "x" << h.h;
        }
    }
}

// The real photographs of python3-skimage and opencv-doc, each with the human faces counted in it by eye that are at
// least 6 % of its longer side high (the faces the CNN's answer keeps). Drawings, renders, logos and synthetic
// patterns are left out: they hold no photographed face either way.
struct Labelled {
    const char* path;  // under kSkimageData ("sk/"), or an opencv-doc sample ("cv/")
    int faces;
};

constexpr Labelled kLabelled[] = {
    {"sk/astronaut.png", 1}, {"sk/brick.png", 0}, {"sk/camera.png", 1},  // the cameraman, half turned away
    {"sk/cell.png", 0}, {"sk/chelsea.png", 0}, {"sk/clock_motion.png", 0}, {"sk/coffee.png", 0}, {"sk/coins.png", 0},
    {"sk/grass.png", 0}, {"sk/gravel.png", 0}, {"sk/hubble_deep_field.jpg", 0}, {"sk/ihc.png", 0},
    {"sk/microaneurysms.png", 0}, {"sk/moon.png", 0}, {"sk/motorcycle_left.png", 0},
    {"sk/motorcycle_right.png", 0},  // its headlight passes the detector
    {"sk/page.png", 0}, {"sk/retina.jpg", 0}, {"sk/rocket.jpg", 0}, {"sk/text.png", 0},
    {"cv/data/aero1.jpg", 0}, {"cv/data/aero3.jpg", 0}, {"cv/data/aloeL.jpg", 0}, {"cv/data/aloeR.jpg", 0},
    {"cv/data/apple.jpg", 0}, {"cv/data/baboon.jpg", 0},
    // The man on the right is turned away: the back of his head shows, not his face.
    {"cv/data/basketball1.png", 1}, {"cv/data/basketball2.png", 1},
    {"cv/data/blox.jpg", 0}, {"cv/data/board.jpg", 0}, {"cv/data/box.png", 0}, {"cv/data/box_in_scene.png", 0},
    {"cv/data/building.jpg", 0}, {"cv/data/butterfly.jpg", 0}, {"cv/data/chicky_512.png", 0},
    {"cv/data/ela_modified.jpg", 0}, {"cv/data/ela_original.jpg", 0}, {"cv/data/fruits.jpg", 0},
    {"cv/data/graf1.png", 0}, {"cv/data/graf3.png", 0}, {"cv/data/home.jpg", 0}, {"cv/data/left.jpg", 0},
    {"cv/data/leuvenA.jpg", 0}, {"cv/data/leuvenB.jpg", 0}, {"cv/data/licenseplate_motion.jpg", 0},
    {"cv/data/messi5.jpg", 1},  // the crowd's faces are far smaller
    {"cv/data/orange.jpg", 0}, {"cv/data/pca_test1.jpg", 0}, {"cv/data/right.jpg", 0},
    {"cv/data/rubberwhale1.png", 0}, {"cv/data/rubberwhale2.png", 0}, {"cv/data/smarties.png", 0},
    {"cv/data/squirrel_cls.jpg", 0}, {"cv/data/starry_night.jpg", 0}, {"cv/data/stuff.jpg", 0},
    {"cv/data/sudoku.png", 0},  // the newspaper's small printed portrait is under the size kept
    {"cv/data/text_defocus.jpg", 0}, {"cv/data/text_motion.jpg", 0},
    // A man holding a chessboard, which hides his face except in the sixth pair, where he is seen in profile.
    {"cv/data/left01.jpg", 0}, {"cv/data/left02.jpg", 0}, {"cv/data/left03.jpg", 0}, {"cv/data/left04.jpg", 0},
    {"cv/data/left05.jpg", 0}, {"cv/data/left06.jpg", 1}, {"cv/data/left07.jpg", 0}, {"cv/data/left08.jpg", 0},
    {"cv/data/left09.jpg", 0}, {"cv/data/left11.jpg", 0}, {"cv/data/left12.jpg", 0}, {"cv/data/left13.jpg", 0},
    {"cv/data/left14.jpg", 0}, {"cv/data/right01.jpg", 0}, {"cv/data/right02.jpg", 0}, {"cv/data/right03.jpg", 0},
    {"cv/data/right04.jpg", 0}, {"cv/data/right05.jpg", 0}, {"cv/data/right06.jpg", 1}, {"cv/data/right07.jpg", 0},
    {"cv/data/right08.jpg", 0}, {"cv/data/right09.jpg", 0}, {"cv/data/right11.jpg", 0}, {"cv/data/right12.jpg", 0},
    {"cv/data/right13.jpg", 0}, {"cv/data/right14.jpg", 0},
    {"cv/alphamat/input_images/plant.jpg", 0}, {"cv/dnn_superres/butterfly.png", 0}, {"cv/hfs/data/000.jpg", 0},
    {"cv/hfs/data/001.jpg", 0}, {"cv/hfs/data/002.jpg", 0}, {"cv/reg/home.png", 0}, {"cv/reg/LR_05.png", 0},
    {"cv/reg/LR_06.png", 0},
    // Passers-by on the street: too small, and the woman on the right looks down and away.
    {"cv/text/scenetext01.jpg", 0}, {"cv/text/scenetext02.jpg", 0}, {"cv/text/scenetext03.jpg", 0},
    {"cv/text/scenetext04.jpg", 0}, {"cv/text/scenetext05.jpg", 0}, {"cv/text/scenetext06.jpg", 0},
};

TEST(VisionFaces, OnRealPhotographsOnlyHumanFacesAreReported) {
    const vision::CnnDetector* cnn = vision::compiled_in_detector();
    if (!cnn) GTEST_SKIP() << "this build has no face detector model";
    testsupport::TempDir dir;
    const std::string opencv_examples = "/usr/share/doc/opencv-doc/examples/";
    std::vector<std::string> paths;
    for (const Labelled& l : kLabelled) {
        const std::string name = l.path;
        if (name.starts_with("sk/")) {
            paths.push_back(kSkimageData + name.substr(3));
            continue;
        }
        // Unpacked under its file name: every name here is distinct.
        paths.push_back(unpacked_sample(opencv_examples + name.substr(3), dir));
    }
    // The photos are analysed on a few threads at once, as the program does.
    std::vector<int> found(paths.size(), -1);
    std::vector<std::string> errors(paths.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < paths.size();) {
                auto picture = vision::rgb_from_file(paths[i]);
                if (!picture) {
                    errors[i] = picture.error();
                    continue;
                }
                auto faces = vision::detect_faces(vision::view(*picture), cnn);
                if (faces)
                    found[i] = static_cast<int>(faces->size());
                else
                    errors[i] = faces.error();
            }
        });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::printf("%-40s faces expected %d, found %d\n", kLabelled[i].path, kLabelled[i].faces, found[i]);
        EXPECT_EQ(errors[i], "") << paths[i];
        EXPECT_EQ(found[i], kLabelled[i].faces) << paths[i];
    }
}

TEST(VisionFaces, WithoutItsModelTheProgramFindsFacesByHogAndSaysSoOnce) {
    testsupport::ScopedEnv no_model("ZL_VISION_TEST_NO_FACE_MODEL", "1");
    Rgb astronaut = load_rgb(kAstronaut);
    HelperChild child({"--par", "2"});
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(child.write(pixel_request(id, {&astronaut})));
    child.close_input();
    for (int i = 0; i < 3; ++i) {
        auto line = child.read_line(120s);
        ASSERT_TRUE(line) << child.error_text();
        auto pos = line->find("\"results\":");
        Result r = only_result(line->substr(pos + 10, line->size() - pos - 11));
        ASSERT_EQ(r.marks.size(), 1u) << *line;
        // The HOG detector's square from the brows to the chin.
        EXPECT_NEAR(r.marks[0][1], 0.150, 0.01);
        EXPECT_NEAR(r.marks[0][2], r.marks[0][3], 0.01);
        for (int k = 4; k < 14; ++k) EXPECT_NEAR(r.marks[0][k], astronaut_marks()[k], 0.01) << "mark " << k;
    }
    EXPECT_EQ(child.wait(), 0);
    const std::string err = child.error_text();
    EXPECT_EQ(err, "zl-vision: the face detector model cannot be loaded (no model); faces are found by the HOG "
                   "detector\n");
}

TEST(VisionFaces, AstronautThroughFileAndPixelRequestsAlike) {
    Rgb astronaut = load_rgb(kAstronaut);
    Rgb large = enlarged(astronaut, 4);  // 2048 x 2048: looked for at a reduced size, marked at full size
    auto results = exchange({file_request(1, kAstronaut), pixel_request(2, {&astronaut}), pixel_request(3, {&large})});
    expect_astronaut(only_result(results[1]), 0.01);
    EXPECT_EQ(results[1], results[2]);  // the same pixels give the same answer either way
    expect_astronaut(only_result(results[3]), 0.02);
}

TEST(VisionFaces, EveryFaceOfAPictureAndEachImageOfARequestInOrder) {
    Rgb astronaut = load_rgb(kAstronaut);
    Rgb row = side_by_side(astronaut, 3);
    std::mt19937 rng(3);
    Rgb noise{640, 480, std::string(640 * 480 * 3, '\0')};
    for (char& c : noise.px) c = static_cast<char>(rng() & 0xFF);
    Rgb gradient{640, 480, {}};
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) gradient.px += {static_cast<char>(x * 255 / 639), static_cast<char>(y / 2), 'P'};
    auto results = exchange({pixel_request(1, {&noise, &row, &gradient})});
    auto json = common::parse_json(results[1]);
    ASSERT_TRUE(json && json->as_array());
    ASSERT_EQ(json->as_array()->size(), 3u);
    for (int i : {0, 2}) {
        const common::Json& none = (*json->as_array())[i];
        EXPECT_EQ(testsupport::member(none, "ok").as_bool(), true);
        EXPECT_TRUE(numbers(none.find("faces")).empty()) << results[1];
        EXPECT_TRUE(rows(none.find("faceMarks")).empty());
    }
    const common::Json& three = (*json->as_array())[1];
    auto marks = rows(three.find("faceMarks"));
    ASSERT_EQ(marks.size(), 3u) << results[1];
    EXPECT_EQ(numbers(three.find("faces")).size(), 3u);
    // Each face is now under 11% of the longer side: too small to judge its eyes.
    EXPECT_TRUE(numbers(three.find("eyes")).empty());
    EXPECT_TRUE(rows(three.find("eyeBoxes")).empty());
    std::sort(marks.begin(), marks.end());
    for (int k = 0; k < 3; ++k) {
        // In a picture three times as wide, x shrinks to a third and copy k starts at k / 3.
        for (int i = 0; i < 14; ++i) {
            double want = astronaut_marks()[i];
            if (i == 0 || (i >= 4 && i % 2 == 0)) want = (want + k) / 3;
            if (i == 2) want /= 3;
            // The detector sees the faces at another scale here, so the boxes differ a little more.
            EXPECT_NEAR(marks[k][i], want, i < 4 ? 0.035 : 0.01) << "face " << k << " mark " << i;
        }
    }
}

TEST(VisionFaces, PhotosWithoutFacesAndASmallFace) {
    auto results = exchange({file_request(1, kSkimageData + "chelsea.png"),
                             file_request(2, kSkimageData + "coffee.png"),
                             file_request(3, kSkimageData + "rocket.jpg"), file_request(4, kMessi)});
    for (int id : {1, 2, 3}) {
        SCOPED_TRACE(id);
        Result r = only_result(results[id]);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.faces.empty() && r.eyes.empty() && r.eye_boxes.empty() && r.marks.empty()) << results[id];
    }
    // A face about a tenth of the picture's height: listed with its marks, too small to judge its eyes.
    Result small = only_result(results[4]);
    ASSERT_EQ(small.faces.size(), 1u) << results[4];
    ASSERT_EQ(small.marks.size(), 1u);
    EXPECT_TRUE(small.eyes.empty());
    EXPECT_TRUE(small.eye_boxes.empty());
    const auto& m = small.marks[0];
    EXPECT_LT(m[3] * 342, 0.11 * 548);
    EXPECT_LT(m[4], m[6]);                     // image-left eye first
    EXPECT_LT(std::max(m[5], m[7]), m[9]);     // eyes above the nose tip
    EXPECT_LT(m[9], std::min(m[11], m[13]));   // nose tip above the mouth corners
    EXPECT_LT(m[10], m[12]);                   // left corner left of the right one
    for (int i = 4; i < 14; i += 2) {
        EXPECT_GE(m[i], m[0]);
        EXPECT_LE(m[i], m[0] + m[2]);
    }
}

TEST(VisionFaces, FilesAreTurnedUprightByTheirOrientation) {
    testsupport::TempDir dir;
    vision::RgbImage upright;
    dlib::load_image(upright, kAstronaut);
    struct Case {
        int id;
        int orientation;
        int stored_as;  // the transform that makes the stored picture from the upright one
        const char* format;
    } cases[] = {{1, 1, 1, "jpg"}, {2, 3, 3, "jpg"}, {3, 6, 8, "jpg"}, {4, 8, 6, "jpg"},
                 {5, 2, 2, "jpg"}, {6, 6, 8, "png"}};
    std::vector<std::string> requests;
    for (const auto& c : cases) {
        auto path = (dir.path() / std::to_string(c.id)).string() + "." + c.format;
        auto stored = vision::apply_orientation(upright, c.stored_as);
        if (std::string(c.format) == "png")
            dlib::save_png(stored, path);  // the orientation goes into an eXIf chunk
        else
            dlib::save_jpeg(stored, path, 95);
        auto tag = testsupport::run({"exiftool", "-q", "-overwrite_original", "-n",
                                     "-Orientation=" + std::to_string(c.orientation), path});
        ASSERT_EQ(tag.status, 0) << tag.out;
        requests.push_back(file_request(c.id, path));
    }
    auto results = exchange(requests);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Result r = only_result(results[c.id]);
        if (c.orientation == 2) {
            // Mirrored back: the same face; a detector is not exactly mirror-symmetric, hence the tolerance.
            ASSERT_GE(r.marks.size(), 1u);
            EXPECT_NEAR(r.marks[0][0], astronaut_marks()[0], 0.03);
            EXPECT_NEAR(r.marks[0][4], astronaut_marks()[4], 0.03);
            continue;
        }
        // Compressed at another turn, the shuttle model beside her can pass for a face as well, with a score
        // just above the threshold; her face is the best one, listed first.
        r.eyes.resize(std::min<std::size_t>(r.eyes.size(), 1));
        r.faces.resize(std::min<std::size_t>(r.faces.size(), 1));
        r.eye_boxes.resize(std::min<std::size_t>(r.eye_boxes.size(), 1));
        r.marks.resize(std::min<std::size_t>(r.marks.size(), 1));
        expect_astronaut(r, 0.02);
    }
}

TEST(VisionFaces, AFileIsReadNoFurtherThanItsPictureCanNeed) {
    testsupport::TempDir dir;
    const uint64_t tail = uint64_t{2} << 30;  // sparse: no disk is taken
    const std::string astronaut = testsupport::read_file(kAstronaut);
    testsupport::sparse_file(dir / "astronaut.png", tail, {{0, astronaut}});
    // A 1000 x 1000 JPEG's header and the first tenth of its data, then only the hole.
    const std::string jpeg = testsupport::read_file(
        testsupport::photo(dir / "noise.jpg", {"jpeg", "--size", "1000x1000", "--pattern", "noise"}));
    testsupport::sparse_file(dir / "cut.jpg", tail, {{0, std::string_view(jpeg).substr(0, jpeg.size() / 10)}});

    HelperChild child({"--par", "1"});
    auto answer = [&](int id, const std::string& path) {
        EXPECT_TRUE(child.write(file_request(id, path)));
        auto line = child.read_line(120s);
        EXPECT_TRUE(line) << child.error_text();
        return line.value_or("");
    };
    const std::string plain = answer(1, kAstronaut);
    const uint64_t before = testsupport::bytes_read(std::to_string(child.pid()));
    const std::string with_tail = answer(1, (dir / "astronaut.png").string());
    const std::string cut = answer(3, (dir / "cut.jpg").string());
    const uint64_t read = testsupport::bytes_read(std::to_string(child.pid())) - before;
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(with_tail, plain);
    EXPECT_TRUE(cut.starts_with(R"({"id":3,"results":[{"ok":)")) << cut;
    // Each picture's own bytes and a bound of some tens of MiB, not the tails.
    EXPECT_LT(read, uint64_t{256} << 20);
}

}  // namespace
}  // namespace vision_test
