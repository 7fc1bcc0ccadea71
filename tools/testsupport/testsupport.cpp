/*
 * Gives tests real surroundings to work in: temporary folders and mounts, files with chosen
 * contents, changed environment variables, and child processes whose output is captured. Child
 * output takes one path: a pipe is made, the parent closes its own write end, and a shared routine
 * reads to end of file before reaping the child. The generator helpers build on that, running
 * Python scripts and turning a non-zero status into a recorded test failure, which does not stop
 * the calling test. The classes undo in their destructors what their constructors set up.
 */
#include "testsupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zltest-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so tmpl must be a writable string
    // and afterwards holds the real folder name.
    if (!mkdtemp(tmpl.data())) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have made parts read-only; make them writable so they can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator opens a folder only when it is next incremented, so adding the owner's
        // rights here comes in time for the descent into it. The add option leaves the other
        // permission bits alone.
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

// Reads the child's output until it closes the pipe, then waits for its status.
static void collect(int fd, pid_t pid, RunResult& r) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read is not the end of the output, so it is retried; zero
        // (write ends closed) or another error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 gives 3, while a child killed by SIGKILL (9) gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

RunResult run(const std::vector<std::string>& argv) {
    RunResult r;
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program. The copies made
    // by dup2 as 1 and 2 do not carry the flag, so they are the write ends the program keeps.
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the spawn call; the cast is there
    // because posix_spawnp takes non-const char pointers.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Must happen before collect(): while the parent still held a write end, its read would never
    // see end of file.
    close(fds[1]);
    // No child exists on this path, so there is nothing to wait for, and status keeps its initial
    // -1.
    if (rc != 0) {
        close(fds[0]);
        r.out = "spawn failed: " + argv[0];
        return r;
    }
    collect(fds[0], pid, r);
    return r;
}

fs::path source_dir() { return ZL_SOURCE_DIR; }

fs::path bin_dir() {
    const char* b = std::getenv("ZL_BIN_DIR");
    return b ? fs::path(b) : fs::path(ZL_SOURCE_DIR) / "build" / "debug" / "bin";
}

static fs::path cache_dir() {
    const char* c = std::getenv("ZL_TEST_CACHE");
    fs::path p = c ? fs::path(c) : fs::temp_directory_path() / "zl-test-cache";
    fs::create_directories(p);
    return p;
}

static std::string hex_hash(const std::string& s) {
    std::ostringstream o;
    o << std::hex << std::hash<std::string>{}(s);
    return o.str();
}

fs::path model(const std::string& spec_json) {
    fs::path dir = cache_dir() / "models";
    fs::create_directories(dir);
    // The generator's own text is part of the key, so a changed generator never serves a stale model.
    const fs::path generator = source_dir() / "tools/models/gen_model.py";
    fs::path out = dir / (hex_hash(spec_json + '\n' + read_file(generator)) + ".onnx");
    if (fs::exists(out)) return out;
    // Generate beside the final name, then link it into place, so tests running side by side
    // never see half a file; a test that got there first keeps its copy, and ours goes.
    fs::path tmp = out;
    // The process id keeps two test processes generating the same model from writing to the same
    // temporary file.
    tmp += "." + std::to_string(getpid()) + ".tmp";
    auto r = run({"/usr/bin/python3", generator.string(), "--spec", spec_json,
                  "--out", tmp.string()});
    std::error_code ec;
    if (r.status != 0) {
        fs::remove(tmp, ec);
        ADD_FAILURE() << "model generation failed: " << r.out;
        return {};
    }
    fs::create_hard_link(tmp, out, ec);
    // Creating a hard link fails rather than replaces when the name exists, so file_exists means
    // another test has already placed the model under this key, which serves as well as ours.
    const bool placed = !ec || ec == std::errc::file_exists;
    if (!placed) ADD_FAILURE() << "cannot put the model at " << out << ": " << ec.message();
    fs::remove(tmp, ec);
    return placed ? out : fs::path{};
}

std::string safetensors(const std::vector<std::string>& args) {
    TempDir dir;
    const fs::path out = dir / "file.safetensors";
    std::vector<std::string> argv = {"/usr/bin/python3", (source_dir() / "tools/models/gen_safetensors.py").string(),
                                     out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    if (r.status != 0) {
        ADD_FAILURE() << "gen_safetensors.py failed: " << r.out;
        return {};
    }
    // The bytes are read into the returned string before dir is destroyed and takes the file with
    // it.
    return read_file(out);
}

std::vector<std::vector<double>> model_expected(const std::string& spec_json,
                                                const std::vector<std::vector<float>>& inputs) {
    std::ostringstream in;
    // Nine significant digits are enough for any float to survive the trip through text unchanged;
    // 0.1f is written as 0.100000001.
    in.precision(9);
    in << "[";
    for (size_t i = 0; i < inputs.size(); ++i) {
        in << (i ? "," : "") << "[";
        for (size_t j = 0; j < inputs[i].size(); ++j) in << (j ? "," : "") << inputs[i][j];
        in << "]";
    }
    in << "]";
    auto r = run({"/usr/bin/python3", (source_dir() / "tools/models/gen_model.py").string(), "--spec", spec_json,
                  "--expect", in.str()});
    std::vector<std::vector<double>> out;
    if (r.status != 0) {
        ADD_FAILURE() << "expected-output computation failed: " << r.out;
        return out;
    }
    // The answer is a JSON list of lists of numbers; read it without a JSON library.
    std::vector<double> cur;
    // For [[1.5,2],[3]] the second '[' brings depth to 2, the comma stores 1.5, and the ']' stores
    // 2 and, leaving depth 2, pushes {1.5, 2}. The comma between the lists finds num empty and
    // adds nothing. The last ']' leaves depth 1, so it pushes no list. A newline after it only
    // lands in num, which is never converted.
    std::string num;
    int depth = 0;
    for (char c : r.out) {
        if (c == '[') {
            ++depth;
            cur.clear();
        } else if (c == ']' || c == ',') {
            if (!num.empty()) cur.push_back(std::stod(num)), num.clear();
            if (c == ']' && depth-- == 2) out.push_back(cur);
        } else if (c != ' ') {
            num += c;
        }
    }
    return out;
}

fs::path photo(const fs::path& out, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", (source_dir() / "tools/fixtures/gen_photos.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--out");
    argv.push_back(out.string());
    auto r = run(argv);
    // A failure is recorded but the path is still returned, so callers cannot tell from the result
    // whether the photo exists.
    if (r.status != 0) ADD_FAILURE() << "photo generation failed: " << r.out;
    return out;
}

std::vector<float> normal_floats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

void write_file(const fs::path& p, std::string_view data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) ADD_FAILURE() << "cannot write " << p;
}

std::string sha256_hex(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The high half of the byte comes first: 0xAF becomes "af", and 0x05 keeps its leading zero.
    for (unsigned char c : d) out += {kHex[c >> 4], kHex[c & 15]};
    return out;
}

fs::path model_catalogue(const fs::path& models, const std::function<bool(const std::string&)>& checked) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(models, ec)) {
        if (e.is_regular_file(ec) && checked(e.path().filename().string())) files.push_back(e.path());
    }
    // Directory order is unspecified; sorting makes the same files give the same catalogue text.
    std::sort(files.begin(), files.end());
    std::string entries;
    for (const auto& f : files) {
        // The names are the program's own file names: nothing in them needs escaping.
        entries += (entries.empty() ? "\"" : ",\"") + f.filename().string() + "\":{\"sha256\":\"" +
                   sha256_hex(read_file(f)) + "\"}";
    }
    const fs::path out = models.parent_path() / (models.filename().string() + ".catalogue.json");
    write_file(out, "{\"files\":{" + entries + "}}");
    return out;
}

void sparse_file(const fs::path& p, uint64_t size, const std::vector<std::pair<uint64_t, std::string_view>>& data) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << p << ": " << std::strerror(errno);
        return;
    }
    // O_TRUNC has emptied the file, so growing it here leaves one hole that reads as zeros. A
    // piece of data reaching past size would make the file longer again.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) ADD_FAILURE() << "cannot size " << p;
    for (const auto& [offset, bytes] : data) {
        // A short write counts as a failure too, since the full length is compared.
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
            ADD_FAILURE() << "cannot write " << p << " at " << offset;
    }
    ::close(fd);
}

uint64_t bytes_read(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        // The extracted word runs up to the white space, so the key still has its colon.
        if (key == "rchar:") return value;
    }
    return 0;
}

SmallTmpfs::SmallTmpfs(uint64_t bytes, std::optional<uint64_t> inodes) {
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (inodes) opts += ",nr_inodes=" + std::to_string(*inodes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0) {
        ok_ = true;
    } else {
        why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
}

SmallTmpfs::~SmallTmpfs() {
    // This runs before the member dir_ is destroyed, so the folder is unmounted by the time
    // TempDir removes it. MNT_DETACH lets the unmount go ahead even while files on it are open.
    if (ok_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

RunResult run_as_nobody(const std::function<std::string()>& body) {
    RunResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const gid_t gid = 65534;
        // Groups go first and the user last: once the user id is dropped, the process no longer
        // has the right to change its groups. Setting the real, effective and saved ids together
        // leaves no way back.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
        // The body works on the child's copy of memory, so variables it changes and test failures
        // it records stay there; only the returned string reaches the parent.
        std::string out = body();
        const char* p = out.data();
        size_t left = out.size();
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise run or be written twice.
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return r;
    }
    collect(fds[0], pid, r);
    return r;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied because the pointer from getenv may not survive the change below. An
    // unset variable leaves saved_ empty, which differs from one set to an empty string, and the
    // destructor restores each accordingly.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace testsupport
