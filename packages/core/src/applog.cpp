/*
 * Sends each message to standard error as one newline-ended line.
 */
#include "applog.h"

#include <cstdio>

namespace applog {

void write(std::string_view message) { std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data()); }

}  // namespace applog
