// The application log: "app.log" in the logs folder, one line per message,
// every message also echoed to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace applog {

// Appends one line to the log and echoes the message to standard error; never fails.
void write(std::string_view message);

}  // namespace applog
