// The model catalogue (the compiled-in "models.manifest.json") and the eight model
// packs the user installs and removes as units: which packs are installed, which
// files still have to be downloaded, partial downloads and pack removal.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/engine.h"

namespace modelpacks {

// One catalogue entry.
struct FileInfo {
    std::optional<std::string> url;  // download address; none for the compiled-in files
    uint64_t size = 0;               // exact length of the file
    std::string sha256;              // 64 hexadecimal digits; empty while the real digest is unknown
    bool operator==(const FileInfo&) const = default;
};

// File name -> entry.
using Manifest = std::map<std::string, FileInfo, std::less<>>;

// A pack: its id and its files, in table order.
struct ModelPack {
    std::string_view id;
    std::span<const std::string_view> files;
};

// Why a file on disk under a catalogue name is not the catalogue's file: its SHA-256
// differs from the catalogue's (its length may differ too), or could not be computed.
struct Refusal {
    enum class Why { digest, unreadable };
    std::string file;  // its catalogue name
    Why why = Why::digest;
    uint64_t size = 0;    // the file's length
    uint64_t listed = 0;  // the catalogue's
    std::string digest;   // the file's SHA-256 when that is why
    std::string error;    // why it could not be computed
    bool operator==(const Refusal&) const = default;
};

// "{path}: refused: " and why, with the advice to remove it and download its pack again.
std::string refused_text(const std::filesystem::path& file, const Refusal& refusal);

// "sha256" or "unreadable".
std::string_view refusal_code(Refusal::Why why);

// One pack's state for the user interface.
struct PackStatus {
    std::string id;
    bool installed = false;
    bool bundled = false;
    uint64_t bytes = 0;  // always 0 here; the size to download is asked separately
    bool available = true;  // false when a file it still needs cannot be had in this build
    std::string reason;     // then why, as lack_code names it; empty otherwise
    // While it is not installed: the files it still needs (as pack_files names them before
    // the derived ones' sources), and the files of its on disk that are refused, with why.
    std::vector<std::string> needs;
    std::vector<Refusal> refused;
    bool operator==(const PackStatus&) const = default;
};

// Why a file cannot be had: the catalogue knows no digest for it, so a download could
// never be verified, or there is nothing to download it from.
enum class Lack { no_digest, no_source };

struct Unavailable {
    std::string file;
    Lack lack = Lack::no_source;
    bool operator==(const Unavailable&) const = default;
};

// "unverified" or "nosource".
std::string_view lack_code(Lack lack);

// "not available in this build: " and why, naming the file.
std::string unavailable_text(const Unavailable& why);

// A file the download makes from another catalogue file (its source) instead of
// fetching it: the raw little-endian F32 data of the source's one tensor, a safetensors
// file. The text search's dense projection is made so.
struct Derived {
    std::string_view file;
    std::string_view source;
    std::string_view tensor;  // the tensor's name
    uint64_t rows = 0;        // its shape
    uint64_t cols = 0;
};

// The derived file made from `source`, or nothing.
std::optional<Derived> derived_from(std::string_view source);

// The compiled-in text of "models.manifest.json".
std::string_view manifest_text();

// Reads a catalogue text: "url", "size" and "sha256" of each entry of "files";
// other keys are ignored; "size" is required, "sha256" must be 64 hexadecimal digits when present.
Result<Manifest> parse_manifest(std::string_view text);

// A catalogue of the user's own laid over `base`: each entry changes the fields it names
// ("url", "size", "sha256") of the entry of that name and keeps the others; an entry of a
// new name needs its "size". An entry that cannot be read is left out and named in
// `refused` ("{name}: {why}"); only a text that is no catalogue at all fails.
Result<Manifest> merge_catalogue(Manifest base, std::string_view text, std::vector<std::string>& refused);

// The compiled-in catalogue, parsed once; a text that does not parse stops the
// program with "models.manifest.json is not valid". The catalogue file named by the
// environment variable ZL_MODEL_CATALOGUE is laid over it with merge_catalogue, one log
// line for each entry it leaves out, or for the whole file when it cannot be read.
const Manifest& manifest();

// What a file is while it stays unchanged: a digest computed for it holds as long as
// none of these changes. The modification time alone would not do: anyone who can write
// the file can set it back; the change time moves on every write and no one can set it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file at `file` now (following links), or nothing when it cannot be stat'd.
std::optional<FileIdentity> identity_of(const std::filesystem::path& file);

// Fails when the bytes of a model file on disk are not the file the catalogue lists under
// its name (its digest differs): refused_text naming the file, and one log line with both
// digests. A file the catalogue knows no digest for passes, as does a name
// it does not list. `read_from` is the file's identity taken before its bytes were read:
// while the file still has it, the digest is the one remembered for it (listed_intact's
// memory), or is computed from the bytes and remembered.
Result<void> matches_catalogue(const std::filesystem::path& file, std::string_view bytes,
                               std::optional<FileIdentity> read_from = std::nullopt);

// Why the file on disk is not the file the catalogue lists under its name (its digest, or
// that it cannot be computed); nothing for the listed file and for a name without a digest. The same reason as matches_catalogue's, logged once for
// each identity of the file by whichever of the two meets it first.
std::optional<Refusal> refused_file(const std::filesystem::path& file);

// False when refused_file refuses the file on disk; true for a name without a digest. Each file is hashed at most
// once while its identity stays the same: the digest is remembered in memory, shared with
// matches_catalogue.
bool listed_intact(const std::filesystem::path& file);

// For tests: lays the catalogue file at `path` over the catalogue in use (the compiled-in
// one with ZL_MODEL_CATALOGUE's, or the latest of these objects alive) as merge_catalogue
// does, while the object lives; the latest one alive is the process's catalogue. Made and
// ended while no model loads. An entry or file that cannot be used is logged as at start.
class ScopedCatalogue {
public:
    explicit ScopedCatalogue(const std::filesystem::path& path);
    ~ScopedCatalogue();
    ScopedCatalogue(const ScopedCatalogue&) = delete;
    ScopedCatalogue& operator=(const ScopedCatalogue&) = delete;

private:
    Manifest manifest_;
};

// The eight packs in table order.
std::span<const ModelPack> packs();

// The pack of that id (matched exactly), or nothing.
std::optional<ModelPack> pack_by_name(std::string_view id);

// True when every file of the pack is present in the models folder or compiled in
// (either CLIP B/32 file stands for both); a file there that listed_intact refuses is
// missing, so the pack's download replaces it.
bool pack_installed(const std::filesystem::path& models, const ModelPack& pack);

// All eight packs' states, in table order; a pack is bundled when all its files are compiled in.
std::vector<PackStatus> packs_status(const std::filesystem::path& models);

// The pack's files still to download, in pack order, with their entries; only the
// fp16 CLIP B/32 file is ever selected, and a derived file without an address of its
// own is fetched as its source. Fails "{} is not in the model list" or
// "{} has no download address".
Result<std::vector<std::pair<std::string, FileInfo>>> pack_files(const std::filesystem::path& models,
                                                                 const ModelPack& pack);
Result<std::vector<std::pair<std::string, FileInfo>>> pack_files(const std::filesystem::path& models,
                                                                 const ModelPack& pack, const Manifest& catalogue);

// The first file the pack still needs that cannot be had from the catalogue (neither
// compiled in, nor with an address and a digest, nor made from such a source), or
// nothing when the pack can be installed (an installed pack always can).
std::optional<Unavailable> pack_unavailable(const std::filesystem::path& models, const ModelPack& pack);
std::optional<Unavailable> pack_unavailable(const std::filesystem::path& models, const ModelPack& pack,
                                            const Manifest& catalogue);

// The partial download of a file: folder / "{name}.{first 12 digest digits, lower case}.part".
std::filesystem::path part_path(const std::filesystem::path& folder, std::string_view name, const FileInfo& info);

// Deletes the stale partial downloads of one file in the folder ({name}.part and
// {name}.{hex digits}.part), except the path to keep (empty: none); failures are ignored.
void remove_part_files(const std::filesystem::path& folder, std::string_view name, const std::filesystem::path& keep);

// Bytes still to download for a pack: 0 when installed, else the sizes of its files to
// download less what their partial downloads already hold. "unknown pack" for an unknown
// id; unavailable_text for a pack that cannot be had.
Result<uint64_t> pack_size(const std::filesystem::path& models, std::string_view id);
Result<uint64_t> pack_size(const std::filesystem::path& models, std::string_view id, const Manifest& catalogue);

// The digest a downloaded file must match, lower-cased; a "verify:" failure when the
// catalogue knows none (a file is never accepted unverified).
Result<std::string> expected_sha256(std::string_view name, const FileInfo& info);

// Holds the Engine's pack_download slot for one download; empties it when it dies.
class DownloadClaim {
public:
    explicit DownloadClaim(engine::Engine& engine) : engine_(&engine) {}
    DownloadClaim(DownloadClaim&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}
    DownloadClaim& operator=(DownloadClaim&&) = delete;
    ~DownloadClaim();

private:
    engine::Engine* engine_;
};

// Claims the Engine's pack_download slot for a download of `id` and clears pack_cancel,
// in one hold of the slot's lock; "another download is running" while one holds it.
Result<DownloadClaim> begin_download(engine::Engine& engine, std::string id);

// Removes a pack's downloaded files and their partial downloads from the packs folder,
// then releases the loaded models. "unknown pack" for an unknown id; refused while that
// pack downloads ("the pack is being downloaded"); a file already gone is fine; files
// that could not be removed are reported. Compiled-in files stay available.
Result<void> pack_remove(engine::Engine& engine, std::string_view id);

// ---------------------------------------------------------------------------
// Downloads (modelpacks_download.cpp)

// Where a file's download sources live. A manifest address that starts with
// `race_prefix` gets the maker's repository first (`repository_base` + file name) when
// a configuration names one (this build knows no such repository, so it is empty) and,
// under `hub_prefix`, the same path on the hub's mirror; the sources then race.
// Any other address is its only source.
struct DownloadSources {
    std::string repository_base;
    std::string hub_prefix = "https://huggingface.co/";
    std::string mirror_base = "https://hf-mirror.com/";
    std::string race_prefix = "https://";
};

// The clock of a download; tests shorten it, the defaults are the real values.
struct DownloadTiming {
    std::chrono::milliseconds race_limit{5000};    // the whole source race
    std::chrono::milliseconds probe{5000};         // a probe's connect and read time-outs
    std::chrono::milliseconds slice{50};           // cancel checks while waiting
    std::chrono::milliseconds backoff_unit{1000};  // retry delays are 1, 2, 4 of these
    std::chrono::milliseconds connect{10000};      // an attempt's connect time-out
    std::chrono::milliseconds read{12000};         // an attempt's read time-out
    std::chrono::milliseconds stall_window{12000};
    uint64_t stall_rate = 12'288;              // bytes per second below which a window stalls
    std::chrono::milliseconds event_gap{120};  // at most one "downloading" event this often
    uint32_t max_retries = 60;
};

struct DownloadOptions {
    DownloadSources sources;
    DownloadTiming timing;
    // Free bytes on the volume of a folder (errors::free_space unless replaced).
    std::function<std::optional<uint64_t>(std::string_view)> free_space;
};

// The download sources of a file, in trying order before the race.
std::vector<std::string> download_sources(std::string_view name, std::string_view url, const DownloadSources& sources);

// Fetches the missing files of a pack into the packs folder: free-space check, source
// race, ranged resume, retries with back-off and source switching, size and SHA-256
// checks before the final name, "model-progress" events; "cancelled" once `cancel` is set.
// A source that answers that it has no such file (404, 410) is left for the next one;
// the file fails with the last refusal only when every source has refused it.
Result<void> download_pack(const std::filesystem::path& packs, std::string_view id, const std::atomic<bool>& cancel,
                           const engine::Engine& engine, const DownloadOptions& options = {});

// The same for a given list of files (name, entry) reported as pack `id`.
Result<void> download_files(const std::filesystem::path& packs, std::string_view id,
                            const std::vector<std::pair<std::string, FileInfo>>& files, const std::atomic<bool>& cancel,
                            const engine::Engine& engine, const DownloadOptions& options = {});

// Makes a derived file (entry `info`) in the packs folder from its downloaded and verified
// source at `source`: the header read strictly, exactly the one F32 tensor of the expected
// name and shape and the entry's size, its data checked against the entry's digest before
// it takes its name when the entry gives one. A "verify:" failure leaves no part of the
// derived file behind.
Result<void> derive_file(const std::filesystem::path& packs, const std::filesystem::path& source,
                         const Derived& derived, const FileInfo& info);

// Sends "model-progress" {pack, file, done, total, speed, stage, retry}.
void emit_progress(const engine::Engine& engine, std::string_view pack, std::string_view file, uint64_t done,
                   uint64_t total, uint64_t speed, std::string_view stage, uint64_t retry);

// A Content-Range value's first byte position and total ("*": none), or nothing.
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> parse_content_range(std::string_view value);

}  // namespace modelpacks
