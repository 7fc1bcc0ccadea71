/*
 * Loads a cascade of regression trees and fits its points to one face. read() has to fill the
 * tables before a fit; it checks that their sizes agree, because a fit indexes them by the same
 * level and adds leaves as raw arrays. A fit starts from a copy of the initial shape, and each
 * level samples the image around the shape left by the level before, then moves it by the sum of
 * its leaves. A fit changes no member.
 */
#include "landmark_predictor.h"

#include <dlib/serialize.h>

#include "grey_image_dlib.h"

namespace vision {

void LandmarkPredictor::read(std::istream& in) {
    int version = 0;
    dlib::deserialize(version, in);
    if (version != 1) throw dlib::serialization_error("not a shape predictor of version 1");
    dlib::deserialize(initial_shape_, in);
    dlib::deserialize(forests_, in);
    dlib::deserialize(anchor_idx_, in);
    dlib::deserialize(deltas_, in);
    if (anchor_idx_.size() != forests_.size() || deltas_.size() != forests_.size())
        throw dlib::serialization_error("a shape predictor's levels do not match");
    // The leaves are added as plain arrays of the shape's length.
    for (const auto& trees : forests_)
        for (const auto& tree : trees)
            for (const auto& leaf : tree.leaf_values)
                if (leaf.size() != initial_shape_.size())
                    throw dlib::serialization_error("a shape predictor's leaf has another length");
}

dlib::full_object_detection LandmarkPredictor::operator()(const GreyImage& grey, const dlib::rectangle& rect) const {
    dlib::matrix<float, 0, 1> shape = initial_shape_;
    std::vector<float> features;
    std::vector<const float*> leaves;
    // The shape holds two floats a point, so 68 points give n = 136.
    const long n = shape.size();
    constexpr std::size_t kAhead = 4;  // leaves fetched ahead of the one being added
    for (std::size_t level = 0; level < forests_.size(); ++level) {
        dlib::impl::extract_feature_pixel_values(grey, rect, shape, initial_shape_, anchor_idx_[level],
                                                 deltas_[level], features);
        const auto& trees = forests_[level];
        leaves.resize(trees.size());
        for (std::size_t t = 0; t < trees.size(); ++t) {
            unsigned long leaf = 0;
            // Points into the tree's own leaf storage, which stays put during the fit, so no leaf
            // is copied.
            leaves[t] = &trees[t](features, leaf)(0);
        }
        float* sum = &shape(0);
        for (std::size_t t = 0; t < leaves.size(); ++t) {
            if (t + kAhead < leaves.size()) {
                const char* ahead = reinterpret_cast<const char*>(leaves[t + kAhead]);
                // One fetch for each 64 bytes: 136 floats are 544 bytes, so 9 fetches a leaf.
                for (long b = 0; b < n * static_cast<long>(sizeof(float)); b += 64) __builtin_prefetch(ahead + b);
            }
            const float* leaf = leaves[t];
            for (long i = 0; i < n; ++i) sum[i] += leaf[i];
        }
    }
    // The shape is kept relative to the rectangle; this maps it back to image pixels.
    const dlib::point_transform_affine to_image = dlib::impl::unnormalizing_tform(rect);
    std::vector<dlib::point> parts(static_cast<std::size_t>(n / 2));
    for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = to_image(dlib::impl::location(shape, i));
    return dlib::full_object_detection(rect, parts);
}

}  // namespace vision
