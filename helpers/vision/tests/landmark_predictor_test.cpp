/*
 * Checks the project's landmark predictor against dlib's, using the same model file for both. The
 * first test fits both to the same squares on three pictures and demands identical points. The
 * second feeds `read` streams that hold no valid model and expects dlib's own exception type.
 */
#include "landmark_predictor.h"

#include <dlib/image_processing.h>
#include <dlib/serialize.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "face_detector.h"
#include "grey_image.h"
#include "grey_image_dlib.h"

namespace vision {
namespace {

TEST(LandmarkPredictor, ItsFitsAreDlibsOwn) {
    dlib::shape_predictor theirs;
    dlib::deserialize(kLandmarkModelPath) >> theirs;
    LandmarkPredictor ours;
    std::ifstream in(kLandmarkModelPath, std::ios::binary);
    ours.read(in);
    // Stops here if the model was not read as expected, before any fit is compared.
    ASSERT_EQ(ours.num_parts(), 68u);
    // On faces and on what is none, from squares of many sizes and places, partly outside the picture too.
    for (const char* path : {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
                             "/usr/lib/python3/dist-packages/skimage/data/camera.png",
                             "/usr/lib/python3/dist-packages/skimage/data/coffee.png"}) {
        SCOPED_TRACE(path);
        auto picture = rgb_from_file(path);
        ASSERT_TRUE(picture) << picture.error();
        const GreyImage grey = grey_of(view(*picture));
        int differing = 0;
        for (int i = 0; i < 40; ++i) {
            // The remainders spread the squares without randomness, so a failure repeats. For i =
            // 0 the side is 40 at (-60, -50), wholly outside the picture; for i = 1 it is 69 at
            // (11, -7).
            const long side = 40 + (i * 29) % 300, x = (i * 71) % 480 - 60, y = (i * 43) % 420 - 50;
            // dlib rectangles include their right and bottom edges, hence the - 1.
            const dlib::rectangle start(x, y, x + side - 1, y + side - 1);
            const dlib::full_object_detection a = theirs(grey, start), b = ours(grey, start);
            // Must hold before the loop below, which indexes both fits by the count of `a`.
            ASSERT_EQ(b.num_parts(), a.num_parts());
            // Points are compared exactly, with no tolerance.
            for (unsigned k = 0; k < a.num_parts(); ++k) differing += a.part(k) != b.part(k);
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(LandmarkPredictor, BytesThatAreNoShapePredictorAreRefused) {
    std::ifstream png("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", std::ios::binary);
    std::ostringstream photo;
    photo << png.rdbuf();
    // Nothing, another version, version 1 and nothing after it, a photo.
    for (const std::string& bytes :
         {std::string(), std::string("\x01\x02", 2), std::string("\x01\x01", 2), photo.str()}) {
        std::istringstream in(bytes);
        // A new predictor for each input, so nothing carries over from an earlier failed read.
        LandmarkPredictor p;
        EXPECT_THROW(p.read(in), dlib::serialization_error);
    }
}

}  // namespace
}  // namespace vision
