/*
 * Turns named secrets into sealed text and back, and keeps them and their key on disk by swapping
 * whole files. The public calls take the process-wide lock and hand over to the "_locked" helpers,
 * which expect it to be held already. A store runs key, nonce, seal, map, save; a lookup runs map,
 * key, open. Both seal and open work purely on their arguments, so the byte layout they share is
 * the contract between them. The file replacement takes no lock of its own, so its callers must
 * keep two writers off the same temporary name.
 */
#include "cloud/secrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/random.h"
#include "base/text.h"
#include "json/json.h"

namespace secrets {

namespace {

namespace fs = std::filesystem;

// Stored values are cut apart by these two sizes, so changing either makes existing ones
// unreadable. The nonce size must also match the 12-byte array in the signature of seal.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Every operation is a whole read-change-write through fixed temporary names, so two
// of them must never overlap; set and get reach load_key while holding it.
std::recursive_mutex& store_lock() {
    static std::recursive_mutex lock;
    return lock;
}

fs::path key_path(const fs::path& data) {
    return data / "secrets.key";
}
fs::path key_temp(const fs::path& data) {
    return data / "secrets.key.tmp";
}
fs::path store_path(const fs::path& data) {
    return data / "secrets.json";
}
fs::path store_temp(const fs::path& data) {
    return data / "secrets.json.tmp";
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Null when the allocation fails, so callers test it before use. The deleter frees the context on
// every early return.
CipherCtx new_ctx() {
    return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

// OpenSSL takes lengths as int; without this test a size above INT_MAX would change its value in
// the cast.
bool fits_int(size_t n) {
    return n <= static_cast<size_t>(INT_MAX);
}

// Expects the store lock to be held. Returns the key on disk or makes one, so a first call on an
// empty folder creates the file.
Result<Key> load_key_locked(const fs::path& data) {
    auto read = fsys::read_file(key_path(data).string());
    // The length is the only check on the content: 32 bytes are taken as they are, while a file of
    // 31 or 33 falls through to a new key.
    if (read && read->size() == 32) {
        Key key;
        std::memcpy(key.data(), read->data(), key.size());
        return key;
    }
    // A key that exists but cannot be read is reported, not replaced: replacing it
    // would make every stored secret unreadable for a passing fault.
    if (!read && read.error().code != ENOENT) return fail(key_path(data).string() + ": " + read.error().text());
    Key key;
    if (auto r = sysrandom::fill(key.data(), key.size()); !r) {
        return fail("no randomness for the secrets key: " + r.error());
    }
    // The key is returned only once its file is in place, so nothing gets sealed under a key that
    // was never saved.
    TRY(replace_settings_file(key_path(data), key_temp(data),
                              std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                              Access::owner_only));
    return key;
}

SecretStore load_map_locked(const fs::path& data) {
    auto read = fsys::read_file(store_path(data).string());
    if (!read) return {};
    auto parsed = json::from_text<SecretStore>(*read);
    if (!parsed) return {};
    return std::move(*parsed);
}

Result<void> save_map_locked(const fs::path& data, const SecretStore& store) {
    return replace_settings_file(store_path(data), store_temp(data), store_text(store), Access::owner_only);
}

}  // namespace

// The path holds either the old content or the new, never a half-written file, because the bytes
// go to the temporary file and rename swaps it in. Both paths must be on one file system, or the
// rename fails.
Result<void> replace_settings_file(const fs::path& path, const fs::path& temp, std::string_view data, Access access) {
    const std::string folder = path.parent_path().string();
    // A full disk is told as every writer tells it, with the folder and the file's bytes.
    auto failed = [&](const fsys::IoError& error, std::string said) -> Result<void> {
        return fail(errors::space_in(error, folder, data.size()).value_or(std::move(said)));
    };
    if (auto made = fsys::make_dirs(folder, 0700); !made) return failed(made.error(), made.error().text());
    const std::string tmp = temp.string();
    // The umask still narrows 0666: with 022 the new file ends up 0644.
    const mode_t mode = access == Access::owner_only ? 0600 : 0666;
    auto fd = fsys::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (!fd) return failed(fd.error(), tmp + ": " + fd.error().text());
    // A temporary file left by an earlier failure keeps its old bits when truncated,
    // so the owner-only bits are set before any byte is written.
    if (access == Access::owner_only) (void)::fchmod(fd->get(), 0600);
    if (auto w = fsys::write_all(*fd, data); !w) return failed(w.error(), tmp + ": " + w.error().text());
    // Synced before the rename; otherwise a crash could leave the new name pointing at data that
    // never reached the disk.
    if (auto s = fsys::fsync(*fd); !s) return failed(s.error(), tmp + ": " + s.error().text());
    // Closed by hand, since an error reported at this point must stop the rename.
    if (auto c = fd->close(); !c) return failed(c.error(), tmp + ": " + c.error().text());
    // From here on the new content is what readers see, which is why the folder sync that follows
    // cannot turn the result into a failure.
    if (auto r = fsys::rename(tmp, path.string()); !r) return failed(r.error(), path.string() + ": " + r.error().text());
    (void)fsys::fsync_dir(folder);
    return {};
}

std::string store_text(const SecretStore& store) {
    if (store.empty()) return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& [name, sealed] : store) {
        // The comma goes before each entry but the first, so none trails: two entries give one
        // comma, a single entry none.
        if (!first) out += ",\n";
        first = false;
        out += "  ";
        json::write_string(out, name);
        out += ": ";
        json::write_string(out, sealed);
    }
    out += "\n}";
    return out;
}

// The result is base64 of nonce, ciphertext and tag in that order. A 5-byte value gives 12 + 5 +
// 16 = 33 bytes, an empty one 28. A nonce must not be used twice with the same key, as GCM loses
// its protection then; the caller has to see to that.
Result<std::string> seal(const Key& key, const std::array<uint8_t, 12>& nonce, std::string_view name,
                         std::string_view value) {
    static const std::string kRefused = "could not encrypt the secret";
    if (!fits_int(name.size()) || !fits_int(value.size())) return fail(kRefused);
    CipherCtx ctx = new_ctx();
    if (!ctx) return fail(kRefused);
    // The order matters: cipher first, then the nonce length, and only then key and nonce, which
    // are read according to that length.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        return fail(kRefused);
    }
    int len = 0;
    // A null output buffer marks the name as associated data: it is authenticated but not written
    // out. It has to go in before the value.
    if (!name.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(name.data()),
                                           static_cast<int>(name.size())) != 1) {
        return fail(kRefused);
    }
    std::vector<uint8_t> out(kNonceBytes + value.size() + kTagBytes);
    std::memcpy(out.data(), nonce.data(), kNonceBytes);
    int written = 0;
    if (!value.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len, reinterpret_cast<const uint8_t*>(value.data()),
                              static_cast<int>(value.size())) != 1) {
            return fail(kRefused);
        }
        written = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + written, &len) != 1) return fail(kRefused);
    written += len;
    // GCM ciphertext is as long as its plaintext. The tag's place is computed from value.size(),
    // so any other count would leave the layout wrong.
    if (static_cast<size_t>(written) != value.size()) return fail(kRefused);
    // The tag exists only after the final step, so it is fetched last.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kNonceBytes + value.size()) != 1) {
        return fail(kRefused);
    }
    return base64::encode(out);
}

// Mirrors seal step by step. Damaged text, a wrong key and a wrong name all come back as the same
// empty result.
std::optional<std::string> open(const Key& key, std::string_view name, std::string_view sealed) {
    auto bytes = base64::decode(sealed);
    // Checked before the subtraction below, which would wrap around for fewer than 28 bytes.
    // Exactly 28 is valid and stands for an empty value.
    if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return std::nullopt;
    const size_t cipher_len = bytes->size() - kNonceBytes - kTagBytes;
    if (!fits_int(name.size()) || !fits_int(cipher_len)) return std::nullopt;
    const uint8_t* nonce = bytes->data();
    const uint8_t* cipher = nonce + kNonceBytes;
    uint8_t* tag = bytes->data() + kNonceBytes + cipher_len;
    CipherCtx ctx = new_ctx();
    if (!ctx) return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
        return std::nullopt;
    }
    int len = 0;
    if (!name.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(name.data()),
                                           static_cast<int>(name.size())) != 1) {
        return std::nullopt;
    }
    // Holds unverified bytes until the final step succeeds, so it must not be returned or used
    // before that.
    std::string plain(cipher_len, '\0');
    int written = 0;
    if (cipher_len > 0) {
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, cipher,
                              static_cast<int>(cipher_len)) != 1) {
            return std::nullopt;
        }
        written = len;
    }
    // The expected tag has to be set before the final step, which checks against it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1) return std::nullopt;
    // The final step compares the tags in constant time and refuses a mismatch.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + written, &len) != 1) {
        return std::nullopt;
    }
    // Runs after authentication, and seal has no such check, so a value that authenticates can
    // still be refused here.
    if (!text::is_utf8(plain)) return std::nullopt;
    return plain;
}

Result<Key> load_key(const fs::path& data_folder) {
    std::lock_guard lock(store_lock());
    return load_key_locked(data_folder);
}

// The lock is released on return. A caller that changes this map and passes it to save_map
// overwrites whatever another thread stored in between; set and remove hold the lock across both
// steps.
SecretStore load_map(const fs::path& data_folder) {
    std::lock_guard lock(store_lock());
    return load_map_locked(data_folder);
}

Result<void> save_map(const fs::path& data_folder, const SecretStore& store) {
    std::lock_guard lock(store_lock());
    return save_map_locked(data_folder, store);
}

Result<void> set(const fs::path& data_folder, std::string_view name, std::string_view value) {
    std::lock_guard lock(store_lock());
    Key key = TRY(load_key_locked(data_folder));
    // Drawn anew for each call, so storing the same value twice gives different sealed texts.
    std::array<uint8_t, kNonceBytes> nonce;
    if (auto r = sysrandom::fill(nonce.data(), nonce.size()); !r) return fail("no randomness: " + r.error());
    std::string sealed = TRY(seal(key, nonce, name, value));
    // Read only after sealing has succeeded, so a failure up to here leaves the store file as it
    // was.
    SecretStore store = load_map_locked(data_folder);
    store.insert_or_assign(std::string(name), std::move(sealed));
    return save_map_locked(data_folder, store);
}

std::optional<std::string> get(const fs::path& data_folder, std::string_view name) {
    std::lock_guard lock(store_lock());
    SecretStore store = load_map_locked(data_folder);
    auto it = store.find(std::string(name));
    if (it == store.end()) return std::nullopt;
    // Only a text that could hold a nonce is worth a key: a missing key is made here
    // (as the next set would), but not for rubbish.
    auto bytes = base64::decode(it->second);
    if (!bytes || bytes->size() < kNonceBytes) return std::nullopt;
    auto key = load_key_locked(data_folder);
    if (!key) return std::nullopt;
    return open(*key, name, it->second);
}

void remove(const fs::path& data_folder, std::string_view name) {
    std::lock_guard lock(store_lock());
    SecretStore store = load_map_locked(data_folder);
    if (store.erase(std::string(name)) == 0) return;
    (void)save_map_locked(data_folder, store);
}

}  // namespace secrets
