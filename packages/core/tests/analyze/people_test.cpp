#include "analyze/people.h"

#include <gtest/gtest.h>

#include <cmath>

#include "analyze/decide_fixtures.h"

namespace {

using decide_fixtures::axis;
using decide_fixtures::towards;
using photo::Photo;

struct Face {
    std::vector<float> emb;  // empty: a face without an embedding
    float size = 0.3f;       // box width and height; larger faces are clustered first
};

std::vector<Photo> photos_of(const std::vector<std::vector<Face>>& faces) {
    std::vector<Photo> photos;
    for (size_t i = 0; i < faces.size(); ++i) {
        Photo p;
        p.path = "/p" + std::to_string(i);
        for (const auto& f : faces[i]) {
            p.face_boxes.push_back({0.1f, 0.1f, f.size, f.size});
            p.fe.push_back(f.emb);
        }
        p.people = {42};
        photos.push_back(std::move(p));
    }
    return photos;
}

std::vector<std::vector<int32_t>> people_of(const std::vector<Photo>& photos) {
    std::vector<std::vector<int32_t>> out;
    for (const auto& p : photos) out.push_back(p.people);
    return out;
}

// A unit vector with the given components along the first axes.
std::vector<float> unit(std::vector<float> head, size_t dim = 16) {
    float sq = 0.0f;
    for (float v : head) sq += v * v;
    head.resize(dim, 0.0f);
    head[dim - 1] = std::sqrt(std::max(0.0f, 1.0f - sq));
    return head;
}

TEST(People, NumbersPeopleSeenInTwoPhotosOrMore) {
    struct Case {
        const char* what;
        std::vector<std::vector<Face>> faces;
        std::vector<std::vector<int32_t>> people;
    };
    const auto a = axis(0, 16);
    const auto b = axis(1, 16);
    const Case cases[] = {
        {"no faces", {{}, {}}, {{}, {}}},
        {"boxes without embeddings", {{Face{}, Face{}}, {Face{}}}, {{-1, -1}, {-1}}},
        {"one person in two photos", {{{a}}, {{towards(0, 1, 0.9f, 16)}}}, {{0}, {0}}},
        {"two faces of one photo only", {{{a}, {towards(0, 1, 0.9f, 16)}}, {{b}}}, {{-1, -1}, {-1}}},
        {"the person in the most photos is 0",
         {{{b, 0.5f}}, {{b, 0.5f}}, {{a}}, {{a}}, {{a}, {b, 0.5f}}, {{a}}},
         {{1}, {1}, {0}, {0}, {0, 1}, {0}}},
        {"0.42 joins in the first round", {{{a}}, {{towards(0, 1, 0.42f, 16)}}}, {{0}, {0}}},
        {"different people", {{{a}}, {{b}}}, {{-1}, {-1}}},
    };
    for (const auto& c : cases) {
        auto photos = photos_of(c.faces);
        faces::cluster_people(photos);
        EXPECT_EQ(people_of(photos), c.people) << c.what;
    }
}

TEST(People, JoiningAtExactly042ShapesTheClusters) {
    // Faces are taken largest first: A, then C, then B. With A . B = 0.42 B joins A in
    // the first round, and C (0.3 to A, 0.4 to B, alone) then sits close enough to the
    // pair's centre to join it. At 0.41 A and B start apart, C is compared with A alone,
    // stays by itself and keeps -1.
    for (float ab : {0.42f, 0.41f}) {
        const auto A = axis(0, 16);
        const auto B = towards(0, 1, ab, 16);
        const float y = (0.4f - 0.3f * ab) / B[1];
        const auto C = unit({0.3f, y});
        auto photos = photos_of({{{A, 0.5f}}, {{C, 0.4f}}, {{B, 0.3f}}});
        faces::cluster_people(photos);
        const int32_t c_person = ab == 0.42f ? 0 : -1;
        EXPECT_EQ(people_of(photos), (std::vector<std::vector<int32_t>>{{0}, {c_person}, {0}})) << ab;
    }
}

TEST(People, ClustersOfOnePersonMergeAndLoneFacesAttach) {
    struct Case {
        const char* what;
        float between;  // dot product of the two pairs' directions
        std::vector<std::vector<int32_t>> people;
    };
    // Two pairs of identical faces (four photos): merged at 0.4, apart at 0.37.
    const Case cases[] = {
        {"merged at 0.40", 0.4f, {{0}, {0}, {0}, {0}}},
        {"apart at 0.37", 0.37f, {{0}, {0}, {1}, {1}}},
    };
    for (const auto& c : cases) {
        const auto u = axis(0, 16);
        const auto v = towards(0, 1, c.between, 16);
        auto photos = photos_of({{{u}}, {{u}}, {{v}}, {{v}}});
        faces::cluster_people(photos);
        EXPECT_EQ(people_of(photos), c.people) << c.what;
    }
    for (float s : {0.38f, 0.37f}) {
        const auto u = axis(0, 16);
        auto photos = photos_of({{{u, 0.5f}}, {{u, 0.5f}}, {{towards(0, 1, s, 16), 0.1f}}});
        faces::cluster_people(photos);
        const int32_t lone = s == 0.38f ? 0 : -1;
        EXPECT_EQ(people_of(photos), (std::vector<std::vector<int32_t>>{{0}, {0}, {lone}})) << s;
    }
}

TEST(People, RunningTwiceGivesTheSameNumbers) {
    std::vector<std::vector<Face>> faces;
    for (int i = 0; i < 30; ++i) {
        faces.push_back({{towards(i % 3, 3 + i % 5, 0.8f + 0.005f * i, 16), 0.1f + 0.01f * (i % 7)},
                         {towards((i + 1) % 3, 9, 0.7f, 16), 0.05f}});
    }
    auto photos = photos_of(faces);
    faces::cluster_people(photos);
    const auto first = people_of(photos);
    faces::cluster_people(photos);
    EXPECT_EQ(people_of(photos), first);
    for (const auto& p : first) EXPECT_EQ(p.size(), 2u);
}

}  // namespace
