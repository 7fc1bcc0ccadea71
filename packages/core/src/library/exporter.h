// Export of the picked photos (and, on request, their RAW companions) into a folder
// on this computer or a folder of a NAS share. Safe to repeat: a photo already in
// the destination under its own name or a numbered variant of it is skipped; a new
// file never replaces one that was there and gets its final name only when complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "nas/nas.h"

namespace json {
class Value;
}

namespace engine {
class Engine;
}

namespace exporter {

struct FailedItem {
    std::string path;   // the source
    std::string error;  // the error text
    bool operator==(const FailedItem&) const = default;
};

struct ExportResult {
    uint64_t copied = 0;
    uint64_t skipped = 0;
    std::vector<FailedItem> failed;
    std::string dest;  // the folder passed in, or "smb://host/remote folder"
    bool remote = false;
    bool cancelled = false;
};

// The result as the export command answers it: copied, skipped, dest, remote, failed [{path, error}], cancelled.
json::Value to_json(const ExportResult& result);

// What a run needs of the engine and of its neighbours.
struct ExportContext {
    std::string data_folder;                                 // where "nas.json" and the NAS mirrors live
    std::shared_ptr<std::atomic<bool>> cancel;               // the export-cancel flag; cleared at the start
    std::function<void(uint64_t done, uint64_t total)> progress;  // "export-progress"
    std::shared_ptr<nas::NasClient> nas;                     // null when the NAS client is not running
    std::function<bool(std::string_view path)> is_photo;     // the photo-name test (unset: files::is_photo_name)
    // Each photo followed by its RAW companions, without repeats (unset: media::with_companions).
    std::function<std::vector<std::string>(const std::vector<std::string>&)> with_companions;
    // The files that may be read (unset: every file); any other fails with engine::kNotScanned,
    // unless `passed_over` answers true for it: then it counts as skipped, unread.
    std::function<bool(std::string_view path)> allowed;
    std::function<bool(std::string_view path)> passed_over;
};

enum class WithRaw { no, yes };

// Exports the photos to `dest` on the calling thread (for a NAS destination waiting
// on the NAS client). Fails before any copy when the destination cannot be created,
// lacks space ("space:<dest>: needed:free", the whole blocks the photos take there), is a NAS mirror folder outside a share, holds
// ".." below a NAS mirror, or the NAS cannot be connected.
Result<ExportResult> run(const ExportContext& context, const std::vector<std::string>& paths, const std::string& dest,
                         WithRaw with_raw);

// The export command's operation: run with the Engine's data folder and export-cancel
// flag, "export-progress" {done, total} events through its sink, and the NAS client.
Result<ExportResult> export_photos(engine::Engine& engine, std::shared_ptr<nas::NasClient> nas_client,
                                   const std::vector<std::string>& paths, const std::string& dest, WithRaw with_raw);

// ---------------------------------------------------------------------------
// File names

// Stem and extension split at the last "."; no extension for a name without ".",
// with only a leading "." or "..".
struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};
NameParts split_name(std::string_view name);

// ".<stem>.zlpart<tag>.<ext>" (".<name>.zlpart<tag>" without extension): hidden
// from listings and the destination index; `tag` keeps concurrent runs apart.
std::string temp_name(std::string_view name, std::string_view tag);

// The process id in a temporary name of this process's form (temp_name with the tag
// "-<pid>-<n>"); nothing for any other name.
std::optional<pid_t> temp_owner(std::string_view name);

// "<stem> (<n>)<.ext>": IMG_1.jpg, 2 -> IMG_1 (2).jpg.
std::string numbered_name(std::string_view name, uint64_t n);

// The name a numbered variant stands for (IMG_1 (17).jpg -> IMG_1.jpg); every other
// name is its own key.
std::string name_key(std::string_view name);

// True when both files can be read to their ends and hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b);

}  // namespace exporter
