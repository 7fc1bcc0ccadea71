// Shared helpers for the tests: temporary folders, running programs, and the
// model and photo generators under tools/.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// The time limit of one request to a real helper (zl-image, zl-vision) in a test that is
// not about limits. The product's limits (20 s a vision request, 60 s a decode) suit a
// release build; the sanitizer build on a loaded machine may take longer than that over a
// first request (the models are loaded then), which a test waits for: only a helper that
// hangs reaches this one.
inline constexpr std::chrono::milliseconds kRealHelperRequest = std::chrono::minutes(4);

// The member `key` of a JSON object a test reads (a helper's reply, a command's answer; any
// value type with find(key) giving a pointer): when there is none the test fails and reads
// on in a null value, never through a null pointer.
template <typename Json, typename Value = std::remove_cvref_t<decltype(*std::declval<const Json&>().find(""))>>
const Value& member(const Json& object, std::string_view key) {
    if (const Value* value = object.find(key)) return *value;
    ADD_FAILURE() << "no member \"" << key << "\"";
    static const Value none{};
    return none;
}

// A fresh folder for one test, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct RunResult {
    int status = -1;  // exit code, or 128 + signal
    std::string out;  // standard output and standard error together
};

// Runs a program with an argument vector (no shell) and collects its output.
RunResult run(const std::vector<std::string>& argv);

// The address of the port on 127.0.0.1.
inline sockaddr_in loopback_at(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The repository's root folder.
fs::path source_dir();

// Folder of the built programs (zl-image, zl-vision...).
fs::path bin_dir();

// Writes (or takes from the test cache) a model made by tools/models/gen_model.py
// from a JSON spec; returns its path. Fails the test when generation fails.
fs::path model(const std::string& spec_json);

// Expected outputs of a "linear" model for the given flattened inputs of one item.
std::vector<std::vector<double>> model_expected(const std::string& spec_json,
                                                const std::vector<std::vector<float>>& inputs);

// The bytes of a safetensors file written by tools/models/gen_safetensors.py with these
// arguments after its output path (none: the one tensor linear.weight F32 [512, 768]).
// Fails the test when the tool fails.
std::string safetensors(const std::vector<std::string>& args = {});

// Runs tools/fixtures/gen_photos.py with the given arguments and returns `out`.
fs::path photo(const fs::path& out, const std::vector<std::string>& args);

// `n` floats drawn from the standard normal distribution with `seed`: stand-in pictures for model inputs.
std::vector<float> normal_floats(size_t n, unsigned seed);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const fs::path& p);

// Writes a whole file, replacing it; fails the test on error.
void write_file(const fs::path& p, std::string_view data);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// A catalogue of the user's own (the form ZL_MODEL_CATALOGUE names) that gives each file now
// in the folder `models` whose name `checked` accepts its SHA-256, so that generated files
// placed under the catalogue's names are the listed ones; written beside the folder as
// "{folder}.catalogue.json", whose path it answers.
fs::path model_catalogue(const fs::path& models, const std::function<bool(const std::string&)>& checked);

// A sparse file of `size` bytes holding `data` at each given offset and zeros (holes)
// everywhere else, replacing what was there; fails the test on error.
void sparse_file(const fs::path& p, uint64_t size, const std::vector<std::pair<uint64_t, std::string_view>>& data);

// Bytes the process `pid` has read through system calls so far ("rchar" of its
// /proc/<pid>/io, holes and the page cache included); 0 when it cannot be read.
uint64_t bytes_read(const std::string& pid = "self");

// A small tmpfs of `bytes` bytes mounted on a fresh folder, for real "no space"
// failures; unmounted when the object dies. With `inodes` it holds at most that many
// files and folders (its own top folder among them). When mounting is impossible here,
// ok() is false and why() says why (tests then GTEST_SKIP with that text).
class SmallTmpfs {
public:
    explicit SmallTmpfs(uint64_t bytes, std::optional<uint64_t> inodes = std::nullopt);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool ok_ = false;
    std::string why_;
};

// Runs `body` in a forked child that has dropped to the unprivileged user nobody
// (uid and gid 65534, no supplementary groups); `out` is what `body` returned,
// `status` the child's exit status (1 when dropping privileges failed).
RunResult run_as_nobody(const std::function<std::string()>& body);

// Sets an environment variable (or unsets it, with nothing) while the object lives,
// then restores what was there.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace testsupport
