#include "engine/engine.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "base/applog.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "json/value.h"
#include "taste/store.h"
#include "taste/train.h"

namespace engine {

Registration<ImageHelper> IMAGE_HELPER;
Registration<VisionLauncher> VISION_LAUNCHER;
Registration<GpuEncoderBuilder> GPU_ENCODER;
Registration<Trash> TRASH;
FolderRegistration CRASH_DIR;

bool FolderRegistration::set(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    if (folder_) return false;
    folder_ = std::move(folder);
    return true;
}

std::optional<std::filesystem::path> FolderRegistration::get() const {
    std::lock_guard lock(mutex_);
    return folder_;
}

ScopedFolder::ScopedFolder(FolderRegistration& cell, std::optional<std::filesystem::path> folder) : cell_(cell) {
    std::lock_guard lock(cell_.mutex_);
    saved_ = std::move(cell_.folder_);
    cell_.folder_ = std::move(folder);
}

ScopedFolder::~ScopedFolder() {
    std::lock_guard lock(cell_.mutex_);
    cell_.folder_ = std::move(saved_);
}

namespace {

// A scan's photos pass through blocks of one to a few MiB (analysis images, the helpers'
// replies, the encoder's batches) and the scorer's load through weights of that size.
// Once such a block is freed, malloc raises the size from which blocks get pages of their
// own above it and keeps later ones in its per-thread pools, resident after they are
// freed: a cold scan's peak stood about a third higher. A fixed threshold hands each of
// them back when it is freed.
void return_large_blocks() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

}  // namespace

Engine::Engine(Folders folders, std::string version_text, EventSink sink, prefs::Styles taste_styles)
    : data_folder(std::move(folders.data)),
      previews_folder(std::move(folders.previews)),
      models_folder(std::move(folders.models)),
      packs_folder(std::move(folders.packs)),
      version(std::move(version_text)),
      events(std::move(sink)),
      styles(std::move(taste_styles)) {
    return_large_blocks();
}

Engine::Engine(Folders folders, std::string version_text, EventSink sink)
    : Engine(folders, std::move(version_text), std::move(sink), prefs::fresh_styles(folders.data)) {}

ScanHandle register_scan(std::shared_ptr<Engine> engine, std::optional<std::string> key) {
    ScanHandle h;
    h.number = engine->scan_counter.fetch_add(1) + 1;
    if (key) engine->scans.with([&](auto& scans) { scans[*key] = h.number; });
    h.generation = engine->cancel_generation.load();
    h.key = std::move(key);
    h.engine = std::move(engine);
    return h;
}

bool is_current(const Engine& engine, uint64_t generation, std::string_view key, uint64_t number) {
    if (generation != engine.cancel_generation.load()) return false;
    return engine.scans.with([&](const auto& scans) {
        auto it = scans.find(std::string(key));
        return it != scans.end() && it->second == number;
    });
}

bool job_still_current(const ScanHandle& handle) {
    if (!handle.engine) return false;
    if (handle.generation != handle.engine->cancel_generation.load()) return false;
    return !handle.key || is_current(*handle.engine, handle.generation, *handle.key, handle.number);
}

bool job_guard_drop(ScanHandle&& handle) {
    ScanHandle consumed = std::move(handle);
    return job_still_current(consumed);
}

void cancel_scan(Engine& engine, std::string_view key) {
    engine.scans.with([&](auto& scans) { scans.erase(std::string(key)); });
}

void cancel_all_scans(Engine& engine) {
    engine.cancel_generation.fetch_add(1);
}

void emit_progress(const Engine& engine, std::string_view name, uint64_t done, uint64_t total) {
    if (!engine.events) return;
    json::Object payload;
    payload.set("done", json::Value(static_cast<unsigned long long>(done)));
    payload.set("total", json::Value(static_cast<unsigned long long>(total)));
    engine.events(name, json::Value(std::move(payload)));
}

namespace {

Locked<std::optional<std::string>> g_proxy;

}  // namespace

void set_proxy(std::optional<std::string> value) {
    if (value && text::trim(*value).empty()) value.reset();
    g_proxy.set(std::move(value));
}

std::optional<std::string> proxy() {
    return g_proxy.get();
}

namespace {

// Accepts `folder` as private scratch space: creates it 0700 when missing, and
// refuses anything that is not a real folder of this user closed to others.
Result<std::filesystem::path> private_folder(const std::filesystem::path& folder) {
    const std::string p = folder.string();
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return fail(errors::io_text(errors::IoError::os(errno), p));
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return fail(errors::io_text(errors::IoError::os(errno), p));
    if (!S_ISDIR(st.st_mode)) return fail(text::lossy_utf8(p) + ": the scratch folder is not a folder");
    if (st.st_uid != ::geteuid()) return fail(text::lossy_utf8(p) + ": the scratch folder belongs to another user");
    if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0) {
        return fail(errors::io_text(errors::IoError::os(errno), p));
    }
    return folder;
}

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return std::nullopt;
    return std::filesystem::path(v);
}

// Whoever may write in the folder that holds the scratch folder can move it aside and put
// one of their own in its place, with files of their choice (the page's opening file among
// them): the folder must be this user's own and closed to other users' writes. A shared
// folder of the system's (root's, with the sticky bit, as /tmp) lets nobody else move
// what is ours, which is enough for a folder made afresh under a name nobody knows.
Result<void> closed_parent(const std::filesystem::path& parent, bool shared_ok) {
    const std::string p = parent.string();
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return fail(errors::io_text(errors::IoError::os(errno), p));
    if (!S_ISDIR(st.st_mode)) return fail(text::lossy_utf8(p) + ": not a folder");
    const bool system_shared = shared_ok && st.st_uid == 0 && (st.st_mode & S_ISVTX);
    if (st.st_uid != ::geteuid() && !system_shared) return fail(text::lossy_utf8(p) + ": the folder belongs to another user");
    if ((st.st_mode & 022) != 0 && !system_shared) return fail(text::lossy_utf8(p) + ": other users can write in the folder");
    return {};
}

Result<std::filesystem::path> private_folder_in(const std::filesystem::path& parent, const std::string& name) {
    TRY(closed_parent(parent, false));
    return private_folder(parent / name);
}

// Made afresh under a name nobody knows in advance (once per run), for a user without a
// cache folder: a fixed name in a shared folder could be taken first by anyone.
Result<std::filesystem::path> fresh_folder() {
    static std::mutex mutex;
    static std::optional<std::filesystem::path> made;
    std::lock_guard lock(mutex);
    if (made) {
        if (closed_parent(made->parent_path(), true)) {
            if (auto same = private_folder(*made)) return same;
        }
    }
    Result<std::filesystem::path> last = fail(std::string("no temporary folder"));
    std::vector<std::filesystem::path> tried{absolute_env("TMPDIR").value_or("/tmp")};
    if (tried.front() != "/tmp") tried.emplace_back("/tmp");
    for (const std::filesystem::path& tmp : tried) {
        if (auto closed = closed_parent(tmp, true); !closed) {
            last = fail(closed.error());
            continue;
        }
        std::string name = (tmp / "zephlin-XXXXXX").string();
        if (!::mkdtemp(name.data())) {
            last = fail(errors::io_text(errors::IoError::os(errno), name));
            continue;
        }
        made = name;
        return private_folder(*made);
    }
    return last;
}

// Says once which folder serves as scratch space when the first choice could not.
void say_fallback(const std::vector<std::string>& refused, const Result<std::filesystem::path>& used) {
    if (refused.empty()) return;
    static std::mutex mutex;
    static std::set<std::string> said;
    std::string line = "scratch folder: ";
    for (const std::string& why : refused) line += why + "; ";
    line += used ? "using " + text::lossy_utf8(used->string()) + " instead" : "no other folder either: " + used.error();
    std::lock_guard lock(mutex);
    if (said.insert(line).second) applog::write(line);
}

}  // namespace

Result<std::filesystem::path> data_dir() {
    return data_dir_besides({}, {});
}

Result<std::filesystem::path> data_dir_besides(const std::vector<std::filesystem::path>& passed,
                                               std::vector<std::string> refused) {
    auto passed_over = [&](const Result<std::filesystem::path>& folder) {
        return folder && std::ranges::find(passed, *folder) != passed.end();
    };
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
        auto folder = private_folder_in(*runtime, "zephlin");
        if (folder && !passed_over(folder)) {
            say_fallback(refused, folder);
            return folder;
        }
        if (!folder) refused.push_back(folder.error());
    }
    // The user's cache folder is no one else's to make names in. A dot keeps the folder out
    // of the page's file scope, which takes in the cache folder.
    std::optional<std::filesystem::path> cache = absolute_env("XDG_CACHE_HOME");
    if (!cache) {
        if (auto home = absolute_env("HOME")) cache = *home / ".cache";
    }
    if (cache) {
        if (auto made = fsys::make_dirs(cache->string(), 0700); !made) {
            refused.push_back(errors::io_text(made.error(), cache->string()));
        } else if (auto folder = private_folder_in(*cache, ".zephlin-scratch"); folder && !passed_over(folder)) {
            say_fallback(refused, folder);
            return folder;
        } else if (!folder) {
            refused.push_back(folder.error());
        }
    }
    auto fresh = fresh_folder();
    if (passed_over(fresh)) fresh = fail(std::string("no other scratch folder"));
    say_fallback(refused, fresh);
    return fresh;
}

void set_device_name(Engine& engine, std::string_view name) {
    engine.device_name.set(text::trim(name));
}

std::string device_name(const Engine& engine) {
    std::string name = engine.device_name.get();
    return name.empty() ? "linux" : name;
}

uint64_t memory_gb_from_bytes(uint64_t bytes) {
    return (bytes + (uint64_t{1} << 29)) >> 30;
}

MachineInfo machine_info() {
    MachineInfo info;
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) {
        info.memory_gb = memory_gb_from_bytes(static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size));
    }
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    info.cores = cpus > 0 ? static_cast<unsigned>(cpus) : 1;
    return info;
}

void taste_stamp(Engine& engine, size_t length, std::optional<std::string_view> style_id) {
    engine.active_dim.store(length);
    const bool stale = engine.styles.with([&](const prefs::Styles& styles) {
        const prefs::Prefs& p = styles.pick(style_id).prefs;
        return p.dim != length && (!p.labels.empty() || !p.refs.empty() || !p.imported.empty());
    });
    if (stale) prefs::retrain(engine, style_id);
}

void drop_models(Engine& engine) {
    // One slot lock at a time; a model is freed after its lock is released, when its
    // last user lets go.
    auto release = [](auto& slot) {
        auto old = slot.with([](auto& value) { return std::exchange(value, nullptr); });
        old.reset();
    };
    release(engine.text_encoder);
    release(engine.eye_models);
    release(engine.face_recognizer);
    // The keep-idle thread holds only a weak handle: it ends once the cache is gone.
    release(engine.scorers);
    release(engine.florence);
    release(engine.opus_mt);
}

}  // namespace engine
