// The result type of every operation: a value or a one-line error text.
#pragma once

#include <expected>
#include <string>
#include <utility>

template <typename T>
using Result = std::expected<T, std::string>;

// A failure carrying its error text: `return fail("path: not found");`
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// Evaluates a Result expression; on error returns that error from the enclosing
// function, otherwise yields the value (for Result<void>, nothing).
#define TRY(expr)                                                               \
    ({                                                                          \
        auto&& zl_try_result_ = (expr);                                         \
        if (!zl_try_result_) return std::unexpected(std::move(zl_try_result_).error()); \
        std::move(zl_try_result_).value();                                      \
    })
