// The secret store: NAS passwords and bucket keys kept encrypted in the data folder.
// "secrets.json" maps each secret name to its sealed value: base64 of a fresh 12-byte
// nonce, the AES-256-GCM ciphertext and the 16-byte tag, with the name as associated
// data, so a sealed value opens only under its own name and with the key that sealed
// it. "secrets.key" holds the raw 32-byte key. Both files are 0600. Nothing is kept
// in memory between calls; one process-wide lock serialises every operation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace secrets {

using Key = std::array<uint8_t, 32>;

// Secret name -> sealed text, in byte order of the names.
using SecretStore = std::map<std::string, std::string>;

// The key of "secrets.key"; when the file is missing, unreadable or not exactly 32
// bytes long, a new random key written through "secrets.key.tmp" (0600). Errors:
// "no randomness for the secrets key: {}", the bare system text when the data folder
// cannot be made, "{path}: {reason}" for the temporary file or the rename.
Result<Key> load_key(const std::filesystem::path& data_folder);

// The store of "secrets.json"; empty when the file is missing, unreadable or not one
// JSON object of strings (such a file is left in place for the next save to replace).
SecretStore load_map(const std::filesystem::path& data_folder);

// Writes the store pretty-printed (names in byte order, two-space indent, no final
// newline; "{}" when empty) through "secrets.json.tmp" (0600), synced and renamed.
Result<void> save_map(const std::filesystem::path& data_folder, const SecretStore& store);

// Seals the value under the name and stores it, replacing an older value. Errors: those
// of load_key, "no randomness: {}", "could not encrypt the secret", those of save_map.
Result<void> set(const std::filesystem::path& data_folder, std::string_view name, std::string_view value);

// The value stored under the name, or nothing when it is absent or cannot be opened
// (damaged text, another key, another name, not UTF-8). Never creates "secrets.json".
std::optional<std::string> get(const std::filesystem::path& data_folder, std::string_view name);

// Removes the name from the store; rewrites the file only when the name was there.
// Failures are dropped.
void remove(const std::filesystem::path& data_folder, std::string_view name);

// The sealed text of `value` under `name` with this key and nonce (for tests and set).
Result<std::string> seal(const Key& key, const std::array<uint8_t, 12>& nonce, std::string_view name,
                         std::string_view value);

// The value of a sealed text, or nothing when it does not open under this key and name.
std::optional<std::string> open(const Key& key, std::string_view name, std::string_view sealed);

// The text of "secrets.json" for a store.
std::string store_text(const SecretStore& store);

// Whether a replaced settings file is narrowed to its owner.
enum class Access { owner_only, umask };

// Replaces a settings file through its fixed temporary sibling: the parent folders
// made, `temp` created or truncated (never through a link), written, synced, set to
// 0600 with owner_only, closed and renamed over `path`. Errors: the bare system text
// for the folders, "{temp}: {reason}" for the temporary file, "{path}: {reason}" for
// the rename (the temporary file then stays until the next write truncates it); a full disk
// at any step is errors::space_in's text for the file's folder and bytes.
Result<void> replace_settings_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                                   std::string_view data, Access access);

}  // namespace secrets
