// dlib's 68-point shape predictor, read from its file as dlib reads it and run with dlib's arithmetic in dlib's
// order, but each level of its cascade in two passes: every tree of the level is walked to its leaf first, then the
// leaves are added with the next few fetched ahead. dlib walks and adds one tree at a time and waits on memory for
// every leaf (the leaves take 65 MB), which made a fit cost three to four times as much.
#pragma once

#include <dlib/image_processing/full_object_detection.h>
#include <dlib/image_processing/shape_predictor.h>

#include <istream>
#include <vector>

#include "grey_image.h"

namespace vision {

class LandmarkPredictor {
public:
    // Throws dlib::serialization_error when `in` holds no shape predictor.
    void read(std::istream& in);

    unsigned long num_parts() const { return static_cast<unsigned long>(initial_shape_.size() / 2); }

    // The points of the shape in `grey`, started from `rect`: those dlib's predictor finds.
    dlib::full_object_detection operator()(const GreyImage& grey, const dlib::rectangle& rect) const;

private:
    dlib::matrix<float, 0, 1> initial_shape_;
    std::vector<std::vector<dlib::impl::regression_tree>> forests_;
    std::vector<std::vector<unsigned long>> anchor_idx_;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas_;
};

}  // namespace vision
