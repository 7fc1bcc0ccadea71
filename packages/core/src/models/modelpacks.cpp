#include "models/modelpacks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "json/json.h"
#include "models/modelfiles.h"

namespace modelpacks {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClipFp16 = "clip_vit_b32_vision_fp16.onnx";
constexpr std::string_view kClipInt8 = "clip_vit_b32_vision_int8.onnx";

constexpr std::string_view kStandard[] = {kClipFp16, kClipInt8, "aesthetic_head_vit_b_32.json"};
constexpr std::string_view kHigh[] = {"clip_vit_l14_vision_fp16.onnx", "aesthetic_head_vit_l_14.json"};
constexpr std::string_view kUltra[] = {"siglip_so400m_vision_fp16.onnx", "aesthetic_v25_head.json"};
constexpr std::string_view kSearch[] = {"text_multilingual_qint8.onnx", "text_multilingual_tokenizer.json",
                                        "text_multilingual_dense.bin"};
constexpr std::string_view kEyes[] = {"face_landmarks.onnx", "face_blendshapes.onnx"};
constexpr std::string_view kFaces[] = {"face_recognition_sface_2021dec.onnx"};
constexpr std::string_view kDetect[] = {"face_detector_rfb640.onnx"};
constexpr std::string_view kSceneText[] = {
    "florence_vision_encoder_int8.onnx",       "florence_embed_tokens_int8.onnx",
    "florence_encoder_model_int8.onnx",        "florence_decoder_model_merged_int8.onnx",
    "florence_tokenizer.json",                 "opusmt_encoder_model_int8.onnx",
    "opusmt_decoder_model_merged_int8.onnx",   "opusmt_tokenizer.json",
};

constexpr Derived kDerived[] = {
    {"text_multilingual_dense.bin", "text_multilingual_dense.safetensors", "linear.weight", 512, 768},
};

constexpr ModelPack kPacks[] = {
    {"standard", kStandard}, {"high", kHigh},     {"ultra", kUltra},   {"search", kSearch},
    {"eyes", kEyes},         {"faces", kFaces},   {"detect", kDetect}, {"scenetext", kSceneText},
};

const Derived* derived_of(std::string_view file) {
    for (const auto& d : kDerived) {
        if (d.file == file) return &d;
    }
    return nullptr;
}

bool is_clip_b32(std::string_view name) { return name == kClipFp16 || name == kClipInt8; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool compiled_in(std::string_view name) { return modelfiles::embedded(name).has_value(); }

// On disk and the catalogue's file of that name (a damaged one is missing, as the loaders
// refuse it), or else compiled in.
bool usable(const fs::path& models, std::string_view name) {
    const fs::path file = models / name;
    if (fsys::stat(file.string())) return listed_intact(file);
    return compiled_in(name);
}

bool present(const fs::path& models, std::string_view name) {
    if (is_clip_b32(name)) return usable(models, kClipFp16) || usable(models, kClipInt8);
    return usable(models, name);
}

// A stale partial download of `name`: "{name}" + ("" or "." hex digits) + ".part".
bool is_part_name(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name) || !entry.ends_with(".part") || entry.size() < name.size() + 5) return false;
    std::string_view middle = entry.substr(name.size(), entry.size() - name.size() - 5);
    if (middle.empty()) return true;
    return middle.front() == '.' && std::all_of(middle.begin() + 1, middle.end(), is_hex);
}

// Deletes the partial downloads of one file except `keep`; answers the texts of the
// deletions that failed.
std::vector<std::string> remove_parts(const fs::path& folder, std::string_view name, const fs::path& keep) {
    std::vector<std::string> failures;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return failures;
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (!is_part_name(text::lossy_utf8(p.filename().native()), name) || p == keep) continue;
        doomed.push_back(p);
    }
    for (const auto& p : doomed) {
        auto r = fsys::remove(p.string());
        if (!r && r.error().code != ENOENT) failures.push_back(errors::io_text(r.error(), p.string()));
    }
    return failures;
}

}  // namespace

namespace {

// One entry of "files", laid over `base`: the keys it has replace those fields. Without a
// base the "size" is required.
Result<FileInfo> parse_entry(const json::Value& entry, const FileInfo* base) {
    if (!entry.get_object()) return fail("the entry is not an object");
    FileInfo info = base ? *base : FileInfo{};
    if (const json::Value* url = entry.find("url")) {
        if (!url->get_string()) return fail("\"url\" is not a text");
        info.url = *url->get_string();
    }
    const json::Value* size = entry.find("size");
    if (size || !base) {
        if (!size || !size->get_u64()) return fail("\"size\" is missing or not an unsigned integer");
        info.size = *size->get_u64();
    }
    if (const json::Value* sha = entry.find("sha256")) {
        const std::string* s = sha->get_string();
        if (!s || s->size() != 64 || !std::all_of(s->begin(), s->end(), is_hex)) {
            return fail("\"sha256\" is not 64 hexadecimal digits");
        }
        info.sha256 = *s;
    }
    return info;
}

Result<const json::Object*> catalogue_files(const json::Value& doc) {
    const json::Value* files = doc.find("files");
    if (!files || !files->get_object()) return fail("the manifest has no object \"files\"");
    return files->get_object();
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    auto doc = TRY(json::parse(text, json::Order::insertion));
    Manifest out;
    for (const auto& [name, entry] : *TRY(catalogue_files(doc))) {
        auto info = parse_entry(entry, nullptr);
        if (!info) return fail(name + ": " + info.error());
        out.insert_or_assign(name, std::move(*info));
    }
    return out;
}

Result<Manifest> merge_catalogue(Manifest base, std::string_view text, std::vector<std::string>& refused) {
    auto doc = TRY(json::parse(text, json::Order::insertion));
    for (const auto& [name, entry] : *TRY(catalogue_files(doc))) {
        auto known = base.find(name);
        auto info = parse_entry(entry, known == base.end() ? nullptr : &known->second);
        if (!info) {
            refused.push_back(name + ": " + info.error());
            continue;
        }
        base.insert_or_assign(name, std::move(*info));
    }
    return base;
}

namespace {

// `base` with the catalogue file at `path` laid over it; one log line for each entry left
// out, or for the whole file when it cannot be read.
Manifest laid_over(Manifest base, const std::string& path) {
    std::vector<std::string> refused;
    auto text = fsys::read_file(path);
    auto merged = text ? merge_catalogue(base, *text, refused) : Result<Manifest>(fail(text.error().text()));
    for (const auto& why : refused) {
        applog::write("ZL_MODEL_CATALOGUE " + path + ": this entry is not used: " + why);
    }
    if (merged) return std::move(merged).value();
    applog::write("ZL_MODEL_CATALOGUE is not used: " + path + ": " + merged.error());
    return base;
}

const Manifest& started_with() {
    static const Manifest parsed = [] {
        auto m = parse_manifest(manifest_text());
        if (!m) {
            applog::write("models.manifest.json is not valid");
            std::abort();
        }
        // A catalogue of the user's own (a mirror of the model files on a server they run,
        // with the files' digests) adds to and changes the compiled-in entries.
        if (const char* own = std::getenv("ZL_MODEL_CATALOGUE"); own && *own) return laid_over(std::move(*m), own);
        return std::move(m).value();
    }();
    return parsed;
}

// The tests' catalogues alive, the latest in use.
struct TestCatalogues {
    std::mutex mutex;
    std::vector<const Manifest*> alive;
    std::atomic<const Manifest*> latest{nullptr};
};

TestCatalogues& test_catalogues() {
    static TestCatalogues t;
    return t;
}

}  // namespace

const Manifest& manifest() {
    if (const Manifest* m = test_catalogues().latest.load(std::memory_order_acquire)) return *m;
    return started_with();
}

std::optional<FileIdentity> identity_of(const fs::path& file) {
    auto st = fsys::stat(file.string());
    if (!st) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino),
                        static_cast<uint64_t>(st->st_size),
                        static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec,
                        static_cast<int64_t>(st->st_ctim.tv_sec) * 1'000'000'000 + st->st_ctim.tv_nsec};
}

namespace {

// The digests of model files by identity. A digest being computed is marked, so that a
// second caller for the same file waits for it instead of reading hundreds of MB again.
class DigestMemory {
public:
    // The digest of `file` while it has identity `id`: the remembered one, else `hash`'s,
    // remembered when it succeeded and the file still has that identity afterwards.
    Result<std::string> digest(const fs::path& file, const FileIdentity& id,
                               const std::function<Result<std::string>()>& hash) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !busy_.contains(id); });
            if (auto it = known_.find(id); it != known_.end()) return it->second;
            busy_.insert(id);
        }
        Result<std::string> got = fail("not computed");
        bool unchanged = false;
        {
            // The mark goes whatever happens, or the next caller for this file would wait for ever.
            const Unmark unmark{*this, id, got, unchanged};
            got = hash();
            unchanged = identity_of(file) == id;
        }
        return got;
    }

private:
    struct Unmark {
        DigestMemory& memory;
        const FileIdentity& id;
        const Result<std::string>& got;
        const bool& unchanged;
        ~Unmark() {
            {
                std::lock_guard lock(memory.mutex_);
                memory.busy_.erase(id);
                if (got && unchanged) {
                    // Only the models folder's files come here, so the bound is never met in
                    // use; it keeps a file replaced again and again from piling up.
                    if (memory.known_.size() >= 256) memory.known_.clear();
                    memory.known_.emplace(id, *got);
                }
            }
            memory.changed_.notify_all();
        }
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<FileIdentity, std::string> known_;
    std::set<FileIdentity> busy_;
};

DigestMemory& digests() {
    static DigestMemory m;
    return m;
}

// The catalogue's name and lower-cased digest for the file's name, or nothing when it gives none.
std::optional<std::pair<std::string, std::string>> listed_digest(const fs::path& file) {
    const auto& m = manifest();
    auto it = m.find(text::lossy_utf8(file.filename().native()));
    if (it == m.end() || it->second.sha256.empty()) return std::nullopt;
    return std::pair{it->first, text::ascii_lower(it->second.sha256)};
}

constexpr std::string_view kRefusedAdvice = ", so it is damaged or another file; remove it and download its pack again";

// Whether a file's refusal was told: once for each identity it had, however often the
// status is asked for or a load tries it.
class RefusalsTold {
public:
    bool first(const FileIdentity& id) {
        std::lock_guard lock(mutex_);
        if (told_.size() >= 256) told_.clear();  // as DigestMemory's bound
        return told_.insert(id).second;
    }

private:
    std::mutex mutex_;
    std::set<FileIdentity> told_;
};

RefusalsTold& refusals_told() {
    static RefusalsTold t;
    return t;
}

// Why a file of `size` bytes is not the catalogue's `name`: its digest, which `hash`
// computes, differs (or cannot be computed); its length goes with it as a fact for the page,
// never as a reason of its own; nothing when it is the listed file.
std::optional<Refusal> refusal(std::string_view name, const std::string& want, uint64_t size,
                               const std::function<Result<std::string>()>& hash) {
    const Manifest& m = manifest();
    const auto entry = m.find(name);
    const uint64_t listed = entry != m.end() ? entry->second.size : 0;
    auto got = hash();
    if (!got) return Refusal{std::string(name), Refusal::Why::unreadable, size, listed, {}, got.error()};
    if (*got == want) return std::nullopt;
    return Refusal{std::string(name), Refusal::Why::digest, size, listed, *got, {}};
}

// One line in the log for each identity the file had, with the digests when they differ.
void tell(const fs::path& file, const Refusal& r, const std::optional<FileIdentity>& id, const std::string& want) {
    if (id && !refusals_told().first(*id)) return;
    applog::write(refused_text(file, r) +
                  (r.why == Refusal::Why::digest ? " (SHA-256 " + r.digest + ", the model list's " + want + ")" : ""));
}

}  // namespace

std::string refused_text(const fs::path& file, const Refusal& r) {
    if (r.why == Refusal::Why::unreadable) return file.string() + ": refused: its SHA-256 checksum could not be computed: " + r.error;
    return file.string() + ": refused: it does not match the SHA-256 checksum the model list gives for " + r.file +
           std::string(kRefusedAdvice);
}

std::string_view refusal_code(Refusal::Why why) { return why == Refusal::Why::digest ? "sha256" : "unreadable"; }

Result<void> matches_catalogue(const fs::path& file, std::string_view bytes, std::optional<FileIdentity> read_from) {
    const auto listed = listed_digest(file);
    if (!listed) return {};
    const auto& [name, want] = *listed;
    auto hash = [&] { return modelfiles::sha256_bytes(bytes); };
    // The bytes are the file of that identity only when it still has it after the read.
    const bool same = read_from && read_from->size == bytes.size() && identity_of(file) == read_from;
    auto why = refusal(name, want, bytes.size(), [&] { return same ? digests().digest(file, *read_from, hash) : hash(); });
    if (!why) return {};
    tell(file, *why, same ? read_from : std::nullopt, want);
    return fail(refused_text(file, *why));
}

std::optional<Refusal> refused_file(const fs::path& file) {
    const auto listed = listed_digest(file);
    if (!listed) return std::nullopt;
    const auto id = identity_of(file);
    if (!id) return Refusal{listed->first, Refusal::Why::unreadable, 0, 0, {}, "it cannot be read"};
    auto why = refusal(listed->first, listed->second, id->size,
                       [&] { return digests().digest(file, *id, [&] { return modelfiles::sha256_file(file); }); });
    // The page shows such a file as not downloaded, with why; the log says it once for this file.
    if (why) tell(file, *why, id, listed->second);
    return why;
}

bool listed_intact(const fs::path& file) { return !refused_file(file); }

ScopedCatalogue::ScopedCatalogue(const fs::path& path) {
    auto& t = test_catalogues();
    std::lock_guard lock(t.mutex);
    manifest_ = laid_over(manifest(), path.string());
    t.alive.push_back(&manifest_);
    t.latest.store(&manifest_, std::memory_order_release);
}

ScopedCatalogue::~ScopedCatalogue() {
    auto& t = test_catalogues();
    std::lock_guard lock(t.mutex);
    std::erase(t.alive, &manifest_);
    t.latest.store(t.alive.empty() ? nullptr : t.alive.back(), std::memory_order_release);
}

std::span<const ModelPack> packs() { return kPacks; }

std::optional<ModelPack> pack_by_name(std::string_view id) {
    for (const auto& p : kPacks) {
        if (p.id == id) return p;
    }
    return std::nullopt;
}

bool pack_installed(const fs::path& models, const ModelPack& pack) {
    return std::ranges::all_of(pack.files, [&](std::string_view f) { return present(models, f); });
}

namespace {

// The pack's missing files in pack order (only the fp16 CLIP B/32 file of the two).
std::vector<std::string_view> missing_files(const fs::path& models, const ModelPack& pack) {
    std::vector<std::string_view> out;
    for (std::string_view name : pack.files) {
        if (name == kClipInt8 || present(models, name)) continue;
        out.push_back(name);
    }
    return out;
}

// What the download fetches for a missing file: its own entry when it has an address,
// else the source it is made from.
Result<std::pair<std::string, FileInfo>> fetched_for(std::string_view name, const Manifest& m) {
    auto it = m.find(name);
    if (it == m.end()) return fail(std::string(name) + " is not in the model list");
    if (!it->second.url) {
        if (const Derived* d = derived_of(name)) {
            auto src = m.find(d->source);
            if (src == m.end()) return fail(std::string(d->source) + " is not in the model list");
            if (!src->second.url) return fail(std::string(d->source) + " has no download address");
            return std::pair{std::string(d->source), src->second};
        }
        return fail(std::string(name) + " has no download address");
    }
    return std::pair{std::string(name), it->second};
}

}  // namespace

std::string_view lack_code(Lack lack) { return lack == Lack::no_digest ? "unverified" : "nosource"; }

std::string unavailable_text(const Unavailable& why) {
    return "not available in this build: " + why.file +
           (why.lack == Lack::no_digest ? " has no known SHA-256 checksum, so a download could not be verified"
                                        : " has no source to download it from");
}

std::optional<Derived> derived_from(std::string_view source) {
    for (const auto& d : kDerived) {
        if (d.source == source) return d;
    }
    return std::nullopt;
}

Result<std::vector<std::pair<std::string, FileInfo>>> pack_files(const fs::path& models, const ModelPack& pack,
                                                                 const Manifest& catalogue) {
    std::vector<std::pair<std::string, FileInfo>> out;
    for (std::string_view name : missing_files(models, pack)) out.push_back(TRY(fetched_for(name, catalogue)));
    return out;
}

Result<std::vector<std::pair<std::string, FileInfo>>> pack_files(const fs::path& models, const ModelPack& pack) {
    return pack_files(models, pack, manifest());
}

std::optional<Unavailable> pack_unavailable(const fs::path& models, const ModelPack& pack, const Manifest& catalogue) {
    for (std::string_view name : missing_files(models, pack)) {
        auto fetched = fetched_for(name, catalogue);
        if (!fetched) return Unavailable{std::string(name), Lack::no_source};
        // A made file is exactly a part of its verified source, so the source's digest is enough.
        if (fetched->second.sha256.empty()) return Unavailable{std::string(name), Lack::no_digest};
    }
    return std::nullopt;
}

std::optional<Unavailable> pack_unavailable(const fs::path& models, const ModelPack& pack) {
    return pack_unavailable(models, pack, manifest());
}

std::vector<PackStatus> packs_status(const fs::path& models) {
    std::vector<PackStatus> out;
    for (const auto& p : kPacks) {
        PackStatus s{std::string(p.id), pack_installed(models, p), std::ranges::all_of(p.files, compiled_in), 0, true, {}};
        if (auto why = pack_unavailable(models, p)) {
            s.available = false;
            s.reason = std::string(lack_code(why->lack));
        }
        if (!s.installed) {
            for (std::string_view name : missing_files(models, p)) s.needs.emplace_back(name);
            for (std::string_view name : p.files) {
                const fs::path file = models / name;
                if (!fsys::stat(file.string())) continue;
                if (auto refused = refused_file(file)) s.refused.push_back(std::move(*refused));
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

fs::path part_path(const fs::path& folder, std::string_view name, const FileInfo& info) {
    std::string digits = text::ascii_lower(std::string_view(info.sha256).substr(0, 12));
    return folder / (std::string(name) + "." + digits + ".part");
}

void remove_part_files(const fs::path& folder, std::string_view name, const fs::path& keep) {
    remove_parts(folder, name, keep);
}

Result<uint64_t> pack_size(const fs::path& models, std::string_view id) { return pack_size(models, id, manifest()); }

Result<uint64_t> pack_size(const fs::path& models, std::string_view id, const Manifest& catalogue) {
    auto pack = pack_by_name(id);
    if (!pack) return fail("unknown pack");
    if (pack_installed(models, *pack)) return 0;
    if (auto why = pack_unavailable(models, *pack, catalogue)) return fail(unavailable_text(*why));
    uint64_t total = 0;
    for (const auto& [name, info] : TRY(pack_files(models, *pack, catalogue))) {
        uint64_t have = 0;
        if (auto st = fsys::stat(part_path(models, name, info).string())) {
            auto len = static_cast<uint64_t>(st->st_size);
            if (len <= info.size) have = len;
        }
        total += info.size - have;
    }
    return total;
}

Result<std::string> expected_sha256(std::string_view name, const FileInfo& info) {
    if (info.sha256.empty()) {
        return fail("verify:" + std::string(name) + " has no known SHA-256 checksum, so it cannot be verified");
    }
    return text::ascii_lower(info.sha256);
}

DownloadClaim::~DownloadClaim() {
    if (engine_) engine_->pack_download.set(std::nullopt);
}

Result<DownloadClaim> begin_download(engine::Engine& engine, std::string id) {
    return engine.pack_download.with([&](std::optional<std::string>& running) -> Result<DownloadClaim> {
        if (running) return fail("another download is running");
        running = std::move(id);
        engine.pack_cancel.store(false);
        return DownloadClaim(engine);
    });
}

Result<void> pack_remove(engine::Engine& engine, std::string_view id) {
    auto pack = pack_by_name(id);
    if (!pack) return fail("unknown pack");
    // The slot's lock is held for the whole removal, so that a download of this pack
    // cannot start half-way through it.
    auto failures = engine.pack_download.with(
        [&](const std::optional<std::string>& running) -> Result<std::vector<std::string>> {
            if (running == id) return fail("the pack is being downloaded");
            std::vector<std::string> out;
            std::vector<std::string_view> names(pack->files.begin(), pack->files.end());
            // The source a file is made from goes too (a download stopped half-way leaves it).
            for (std::string_view name : pack->files) {
                if (const Derived* d = derived_of(name)) names.push_back(d->source);
            }
            for (std::string_view name : names) {
                const fs::path file = engine.packs_folder / name;
                auto r = fsys::remove(file.string());
                if (!r && r.error().code != ENOENT) out.push_back(errors::io_text(r.error(), file.string()));
                auto parts = remove_parts(engine.packs_folder, name, {});
                out.insert(out.end(), parts.begin(), parts.end());
            }
            return out;
        });
    if (!failures) return fail(std::move(failures.error()));
    engine::drop_models(engine);
    if (failures->empty()) return {};
    std::string all = failures->front();
    for (size_t i = 1; i < failures->size(); ++i) all += "; " + (*failures)[i];
    return fail(errors::with_context("could not remove every file of the pack", all));
}

}  // namespace modelpacks
