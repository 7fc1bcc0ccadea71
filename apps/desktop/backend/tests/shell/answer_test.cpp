#include "shell/answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(AnswerText, WrapsTheOutcomeWithOrWithoutAnId) {
    struct Case {
        std::optional<json::Value> id;
        Result<json::Value> outcome;
        std::string want;
    };
    const std::vector<Case> cases = {
        {json::Value(3), json::Value(json::Array{json::Value(1), json::Value("é")}), R"({"id":3,"ok":[1,"é"]})"},
        {json::Value("x"), json::Value(), R"({"id":"x","ok":null})"},
        {json::Value(), json::Value(true), R"({"id":null,"ok":true})"},  // a call that came without an id
        {std::nullopt, json::Value(json::Object({{"b", 1}, {"a", 2}})), R"({"ok":{"a":2,"b":1}})"},
        {json::Value(4), fail("bad \"dirs\"\n"), R"({"id":4,"error":"bad \"dirs\"\n"})"},
        {std::nullopt, fail("cancelled"), R"({"error":"cancelled"})"},
        {json::Value(5), json::Value::encoded(R"([{"path":"/a.jpg"}])"), R"({"id":5,"ok":[{"path":"/a.jpg"}]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(lib::answer_text(c.id, c.outcome), c.want);
}

}  // namespace
