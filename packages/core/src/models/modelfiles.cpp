/*
 * Serves model file bytes by name and computes SHA-256 digests of files and of memory. A file
 * found in the folder is checked against the catalogue before its bytes are handed out, while the
 * in-memory table is the fallback when reading fails. The table is either the build's or one
 * installed by a live ScopedEmbedded, chosen through process-wide atomics. Both digest functions
 * share one way of starting and finishing a hash, so their results can be compared directly.
 */
#include "models/modelfiles.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/fsys.h"
#include "models/modelpacks.h"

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
    const std::filesystem::path file = folder / name;
    // Taken before the read, so that matches_catalogue can compare it with the identity
    // afterwards. Only if both agree is the digest stored for that file; taken later, it would
    // miss a replacement made during the read.
    const auto read_from = modelpacks::identity_of(file);
    auto bytes = fsys::read_file(file.string());
    if (bytes) {
        TRY(modelpacks::matches_catalogue(file, *bytes, read_from));
        return std::move(bytes).value();
    }
    // Any failed read gets here, not just a missing file. If the name is not in the table either,
    // the error reported is the one from the read.
    if (auto e = embedded(name)) return std::string(*e);
    return fail(std::string(name) + ": " + bytes.error().text());
}

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Result<DigestContext> sha256_context() {
    DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
    return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so the byte 0x3f gives "3f" and the 32 bytes of a SHA-256 give 64
        // digits.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace

Result<std::string> sha256_file(const std::filesystem::path& path) {
    auto fd = fsys::open(path.string(), O_RDONLY);
    if (!fd) return fail(path.string() + ": " + fd.error().text());
    auto ctx = TRY(sha256_context());
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        // A signal can interrupt a read before any data arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errors::IoError::os(errno).text());
        if (n == 0) break;
        // A read may return less than the buffer holds, so only the n bytes just read are hashed.
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    return finish_hex(ctx.get());
}

Result<std::string> sha256_bytes(std::string_view bytes) {
    auto ctx = TRY(sha256_context());
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finish_hex(ctx.get());
}

ScopedEmbedded::ScopedEmbedded(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {
    for (const auto& [name, bytes] : files_) table_.push_back({name, bytes});
    auto& i = installed();
    i.data.store(table_.data());
    i.size.store(table_.size());
    // Written last with release order, so a reader that sees the flag set also sees the pointer
    // and size stored above.
    i.overridden.store(true, std::memory_order_release);
}

ScopedEmbedded::~ScopedEmbedded() {
    auto& i = installed();
    // The flag goes down before the pointer and size are cleared, so lookups that start afterwards
    // use the build's table again.
    i.overridden.store(false, std::memory_order_release);
    i.data.store(nullptr);
    i.size.store(0);
}

}  // namespace modelfiles
