// The diagnostics report: one text file the user exports that describes the
// installation (versions, machine, model packs, NAS list, cloud backup, styles) and
// carries the application log with the crash and exit reports. Every secret the
// program knows of, the user names of NAS sources and the backup accounts and access
// keys are replaced by "***" in it, as are credentials written into URLs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace engine {
class Engine;
}
namespace nas {
class NasClient;
}

namespace diagnostics {

// Builds the report from the Engine and the data folder's files, hides secrets in it
// and writes it to `out` (its folder created when missing); answers the written path,
// or the file-system error text when the folder or the file cannot be written.
// `nas_client` gives the live NAS state; without one every NAS reads as not connected.
Result<std::string> report(engine::Engine& engine, const std::filesystem::path& out,
                           const nas::NasClient* nas_client = nullptr);

// The report's text before any hiding: the installation sections, then the log sections.
std::string report_text(engine::Engine& engine, const nas::NasClient* nas_client);

// The logs folder ("logs" in the data folder), created with its parents when missing;
// a failure to create it is ignored.
std::string logs_dir(const std::filesystem::path& data_folder);

// The next crash or exit report of a logs folder listing ("crash-*.txt", "exit-*.txt"),
// passing over other names and entries that cannot be read; nothing at the end.
std::optional<std::filesystem::path> next_log_entry(std::filesystem::directory_iterator& it);

// Orders values to hide longest first by byte length; equal lengths keep their order.
void sort_entries(std::vector<std::string>& values);

// Replaces the user part of every URL ("scheme://user:pass@host") by "***@".
std::string hide_url_credentials(std::string_view text);

// Replaces every occurrence of each value longer than two characters by "***",
// longest values first so that no fragment of a longer one stays.
std::string hide_values(std::string text, std::vector<std::string> values);

// The values to hide: every stored secret, the NAS users of "nas.json" and the
// backup targets' accounts and access keys (empty ones left out).
std::vector<std::string> secret_values(const std::filesystem::path& data_folder);

}  // namespace diagnostics
