// Lets dlib's image functions read and write a GreyImage or an RgbImage in place (dlib's generic image
// interface).
#pragma once

#include <dlib/image_processing/generic_image.h>
#include <dlib/pixel.h>

#include "grey_image.h"

namespace dlib {
// Dlib takes the layout of a pixel from this trait and reads the image memory as rows of that
// type, so it must match the stored bytes: one byte a pixel here.
template <>
struct image_traits<vision::GreyImage> {
    typedef unsigned char pixel_type;
};
template <>
struct image_traits<vision::RgbImage> {
    // Three bytes in the order red, green, blue, the same layout as the packed vector.
    typedef dlib::rgb_pixel pixel_type;
};
}  // namespace dlib

namespace vision {

inline long num_rows(const GreyImage& img) { return img.height; }
inline long num_columns(const GreyImage& img) { return img.width; }
inline void* image_data(GreyImage& img) { return img.pixels.empty() ? nullptr : img.pixels.data(); }
inline const void* image_data(const GreyImage& img) { return img.pixels.empty() ? nullptr : img.pixels.data(); }
inline long width_step(const GreyImage& img) { return img.width; }
// Old contents are dropped and the new pixels start at zero; a pointer taken from image_data()
// before this call may no longer hold.
inline void set_image_size(GreyImage& img, long rows, long cols) {
    img.height = rows;
    img.width = cols;
    img.pixels.assign(static_cast<std::size_t>(rows * cols), 0);
}
// The std:: is needed: an unqualified swap would pick this very function and recurse without end.
inline void swap(GreyImage& a, GreyImage& b) { std::swap(a, b); }

inline long num_rows(const RgbImage& img) { return img.height; }
inline long num_columns(const RgbImage& img) { return img.width; }
inline void* image_data(RgbImage& img) { return img.pixels.empty() ? nullptr : img.pixels.data(); }
inline const void* image_data(const RgbImage& img) { return img.pixels.empty() ? nullptr : img.pixels.data(); }
// Counted in bytes, not pixels: a picture 5 pixels wide has a step of 15.
inline long width_step(const RgbImage& img) { return img.width * 3; }
inline void set_image_size(RgbImage& img, long rows, long cols) {
    img.height = rows;
    img.width = cols;
    img.pixels.assign(static_cast<std::size_t>(rows * cols * 3), 0);
}
inline void swap(RgbImage& a, RgbImage& b) { std::swap(a, b); }

}  // namespace vision
