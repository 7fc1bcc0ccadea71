// Model files: a file in the models folder wins; eight small files are compiled
// into the program as a fallback.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace modelfiles {

// One compiled-in file: its name and its bytes (read-only data, never freed).
struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};

// The names of the eight files the build may compile in, in table order.
inline constexpr std::string_view kEmbeddedNames[] = {
    "aesthetic_head_vit_b_32.json", "aesthetic_head_vit_l_14.json", "aesthetic_v25_head.json",
    "text_multilingual_dense.bin",  "opusmt_tokenizer.json",        "face_landmarks.onnx",
    "face_blendshapes.onnx",        "face_detector_rfb640.onnx",
};

// The compiled-in table in use: the build's (empty unless the build was given the real
// files) or the one a test installed.
std::span<const EmbeddedFile> embedded_table();

// The compiled-in bytes of a file, matched on the exact (case-sensitive) name.
std::optional<std::string_view> embedded(std::string_view name);

// True when anything exists at folder/name, else when the file is compiled in.
bool available(const std::filesystem::path& folder, std::string_view name);

// The bytes of folder/name (an owned copy), else a copy of the compiled-in bytes,
// else "{name}: {system text}". A file there that is not the one the catalogue lists
// under its name is refused (modelpacks::matches_catalogue), never passed over for the
// compiled-in copy.
Result<std::string> read_bytes(const std::filesystem::path& folder, std::string_view name);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, read in pieces of 1 MiB;
// "{path}: {system text}" when it cannot be opened, the system text alone when a read fails.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The SHA-256 of bytes in memory in the same form.
Result<std::string> sha256_bytes(std::string_view bytes);

// For tests: replaces the compiled-in table with owned stand-ins while the object lives
// (one at a time, process-wide; install it before sessions or pools are opened).
class ScopedEmbedded {
public:
    explicit ScopedEmbedded(std::vector<std::pair<std::string, std::string>> files);
    ~ScopedEmbedded();
    ScopedEmbedded(const ScopedEmbedded&) = delete;
    ScopedEmbedded& operator=(const ScopedEmbedded&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<EmbeddedFile> table_;
};

// The table the build compiled in (defined in the generated source).
std::span<const EmbeddedFile> build_table();

}  // namespace modelfiles
