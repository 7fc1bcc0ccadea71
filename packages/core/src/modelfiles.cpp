/*
 * Finds a model file's bytes by name, looking in the given folder first and then in an in-memory
 * table. Every lookup in memory goes through embedded_table(), which picks between the build's
 * table and one that a live ScopedEmbedded has installed. That choice is process-wide state held
 * in three atomics, with the flag written last on installation so that a reader who sees it set
 * also sees the pointer and size.
 */
#include "modelfiles.h"

#include <atomic>

#include "fsys.h"

namespace modelfiles {

namespace {

struct Installed {
    std::atomic<const EmbeddedFile*> data{nullptr};
    std::atomic<size_t> size{0};
    std::atomic<bool> overridden{false};
};

Installed& installed() {
    static Installed i;
    return i;
}

}  // namespace

std::span<const EmbeddedFile> embedded_table() {
    auto& i = installed();
    if (i.overridden.load(std::memory_order_acquire)) return {i.data.load(), i.size.load()};
    return build_table();
}

std::optional<std::string_view> embedded(std::string_view name) {
    for (const auto& f : embedded_table()) {
        if (f.name == name) return f.bytes;
    }
    return std::nullopt;
}

bool available(const std::filesystem::path& folder, std::string_view name) {
    if (fsys::stat((folder / name).string())) return true;
    return embedded(name).has_value();
}

Result<std::string> read_bytes(const std::filesystem::path& folder, std::string_view name) {
    auto bytes = fsys::read_file((folder / name).string());
    if (bytes) return std::move(bytes).value();
    if (auto e = embedded(name)) return std::string(*e);
    return fail(std::string(name) + ": " + bytes.error().text());
}

ScopedEmbedded::ScopedEmbedded(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {
    // The table entries are views into the strings of files_, so files_ must stay unchanged for as
    // long as table_ is in use.
    for (const auto& [name, bytes] : files_) table_.push_back({name, bytes});
    auto& i = installed();
    i.data.store(table_.data());
    i.size.store(table_.size());
    i.overridden.store(true, std::memory_order_release);
}

ScopedEmbedded::~ScopedEmbedded() {
    auto& i = installed();
    i.overridden.store(false, std::memory_order_release);
    i.data.store(nullptr);
    i.size.store(0);
}

}  // namespace modelfiles
