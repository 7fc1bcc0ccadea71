// A child process stores and saves at random and is killed at random points (SIGKILL,
// or _exit at a named step of the file work); after every death the cache must load,
// hold every acknowledged save and nothing that was never stored, and be uncorrupted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "cache/cache.h"
#include "cache/files.h"
#include "cache/fixtures.h"
#include "cache/journal.h"
#include "testsupport.h"

// posix_spawn takes the environment as an argument, so handing it this table is how the variables
// set in run_child reach the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Named steps of the file work where an injected _exit ends the child.
const char* const kSteps[] = {"journal-written",  "journal-synced", "journal-rotated",
                              "journal-merged",   "snapshot-flush", "snapshot-synced",
                              "snapshot-renamed", "compact-begin",  "compact-end"};

// Both stay at their defaults in the parent; the child fills them from ZL_CACHE_CRASH_STEP, and
// only then is the hook installed.
std::string g_exit_step;
int g_exit_countdown = 0;

// The countdown falls only when the name matches, so "journal-synced:3" passes that step twice and
// ends at the third. _exit runs no destructors or exit handlers, so nothing is tidied up on the
// way out. The parent recognises status 86 as this kind of end.
void exit_at_step(const char* step) {
    if (g_exit_step == step && --g_exit_countdown == 0) _exit(86);
}

// Line and newline go out in one unbuffered write, so whatever was said before a kill is already
// in the pipe and is not lost with the process.
void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(1, text.data(), text.size());
}

// The child: stores and removes entries at random, saving after each batch, and says
// "ack" once a save is done. Runs only when started by the parent below.
TEST(CacheCrash, Child) {
    const char* dir = std::getenv("ZL_CACHE_CRASH_DIR");
    if (!dir) GTEST_SKIP() << "runs only as the child of SavesSurviveDeathAtAnyPoint";
    // The parent starts each round at (round + 1) * 1,000,000. A child makes at most 400 * 6 =
    // 2400 changes, so versions of different rounds never overlap and a higher version is always a
    // later change.
    uint64_t version = std::strtoull(std::getenv("ZL_CACHE_CRASH_FIRST"), nullptr, 10);
    std::mt19937 rng(static_cast<unsigned>(std::strtoul(std::getenv("ZL_CACHE_CRASH_SEED"), nullptr, 10)));
    if (const char* step = std::getenv("ZL_CACHE_CRASH_STEP")) {
        std::string s = step;
        g_exit_step = s.substr(0, s.find(':'));
        g_exit_countdown = std::stoi(s.substr(s.find(':') + 1));
        // Set before the load, so a matching step reached while loading would count too.
        cache::set_step_hook(exit_at_step);
    }
    cache::AnalysisCache c = cache::load(fs::path(dir) / "analysis-cache.json");
    ASSERT_FALSE(c.read_only());
    for (int batch = 0; batch < 400; ++batch) {
        const int changes = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < changes; ++k) {
            const std::string key = "/shoot/" + std::to_string(rng() % 40) + ".jpg";
            // Removals use up a version as well, which lets the parent order them against the
            // stores of the same key.
            ++version;
            if (rng() % 6 == 0) {
                cachetest::drop(c, key);
                say("del " + key + " " + std::to_string(version));
            } else {
                cachetest::put(c, cachetest::make_entry(key, version, 512, rng() % 24));
                // Said before the save begins, so the parent already knows of the change if the
                // child dies in the middle of that save.
                say("set " + key + " " + std::to_string(version));
            }
        }
        // About one batch in eight sets this flag before the save, so that saves are tried both
        // with and without it.
        if (rng() % 8 == 0) c.journal->rewrite_needed = true;
        cache::run_save(cache::prepare_save(c));
        // A save that leaves the flag set is not acknowledged. Its changes stay pending in the
        // parent and become durable with the next "ack", if one comes.
        if (!c.journal->rewrite_needed) say("ack");
    }
}

// A removal is a Change with present false that still carries its version.
struct Change {
    uint64_t version = 0;
    bool present = false;
};

// What the parent knows of each key: the durable state and the changes tried since.
struct Model {
    std::map<std::string, Change> durable;
    std::map<std::string, std::vector<Change>> tried;
    // Changes said since the last "ack", in order, so that for a key changed twice the later one
    // ends up in `durable`.
    std::vector<std::pair<std::string, Change>> pending;

    // Takes lines such as "set /shoot/5.jpg 1000003", "del /shoot/5.jpg 1000004" and "ack". Other
    // first words are ignored, which matters because the child's test runner prints to the same
    // stdout.
    void take(const std::string& line) {
        std::istringstream in(line);
        std::string word, key;
        uint64_t v = 0;
        in >> word >> key >> v;
        if (word == "ack") {
            for (auto& [k, ch] : pending) durable[k] = ch;
            pending.clear();
        } else if (word == "set" || word == "del") {
            const Change ch{v, word == "set"};
            pending.emplace_back(key, ch);
            tried[key].push_back(ch);
        }
    }
};

struct ChildEnd {
    std::string out;
    int status = 0;
};

// Starts the child and ends it with SIGKILL after `kill_after`, unless it ends first.
ChildEnd run_child(const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds kill_after) {
    // Set in the parent's own environment and unset again after the spawn; otherwise an even round
    // would inherit the step of the odd round before it.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends close on exec, but the copy made at descriptor 1 does not inherit that flag.
    // The child thus holds the write end only as its stdout, and once the parent closes its own,
    // the child's death gives end of file.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=CacheCrash.Child";
    char* argv[] = {exe, filter, nullptr};
    pid_t pid = 0;
    // The child is this same test binary, filtered down to the Child test. posix_spawn returns its
    // error number rather than setting errno.
    const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    for (const auto& [k, v] : env) ::unsetenv(k.c_str());
    ChildEnd end;
    if (rc != 0) {
        ADD_FAILURE() << "spawn failed";
        ::close(fds[0]);
        return end;
    }
    const auto deadline = std::chrono::steady_clock::now() + kill_after;
    char buf[65536];
    bool open = true;
    // Reading goes on while the child runs, because a full pipe would block it in say(). A poll
    // that times out or is interrupted goes back to the top, where the deadline decides.
    while (open) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            open = false;
        else
            end.out.append(buf, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    // What the child said before it died is still in the pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) end.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // Reaping comes last: until then the pid still belongs to this child, so the SIGKILL cannot
    // hit another process, and a child that had already exited keeps its own exit status.
    while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

// Every complete line of a journal parses; only the last may be incomplete.
void expect_journal_sound(const fs::path& file) {
    const std::string text = testsupport::read_file(file);
    size_t start = 0;
    // Stops at the last newline, so a torn tail is never parsed: "a\nb\nc" checks a and b only.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        if (line.empty()) continue;
        Result<cache::LineIn> parsed = cache::LineIn::deserialize(line);
        EXPECT_TRUE(parsed) << file << ": " << parsed.error();
    }
}

// All rounds share one directory, so each child starts from what the previous death left behind.
// Even rounds are killed after a random delay, odd rounds end at a named step.
TEST(CacheCrash, SavesSurviveDeathAtAnyPoint) {
    const char* rounds_env = std::getenv("ZL_CACHE_CRASH_ROUNDS");
    const int rounds = rounds_env ? std::atoi(rounds_env) : 40;
    testsupport::TempDir dir;
    const fs::path snap = dir / "analysis-cache.json";
    const char* seed_env = std::getenv("ZL_CACHE_CRASH_PARENT_SEED");  // another run of the dice, by hand
    // The fixed default seed repeats delays, steps and child seeds, but where a SIGKILL lands
    // still depends on timing.
    std::mt19937 rng(seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : 1215u);
    Model model;
    int step_exits = 0, kills = 0, compactions_seen = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::pair<std::string, std::string>> env = {
            {"ZL_CACHE_CRASH_DIR", dir.path().string()},
            {"ZL_CACHE_CRASH_FIRST", std::to_string(static_cast<uint64_t>(round + 1) * 1'000'000)},
            {"ZL_CACHE_CRASH_SEED", std::to_string(rng())},
        };
        auto kill_after = std::chrono::milliseconds(5 + rng() % 250);
        if (round % 2 == 1) {
            env.emplace_back("ZL_CACHE_CRASH_STEP",
                             std::string(kSteps[rng() % std::size(kSteps)]) + ":" + std::to_string(1 + rng() % 4));
            // Here the time limit is only a backstop, for a step that is not reached as often as
            // its count asks.
            kill_after = std::chrono::milliseconds(3000);
        }
        const ChildEnd end = run_child(env, kill_after);
        if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == 86) ++step_exits;
        if (WIFSIGNALED(end.status)) ++kills;
        std::istringstream lines(end.out);
        for (std::string line; std::getline(lines, line);) model.take(line);
        // Without this, the first "ack" of the next round would make changes durable that were
        // never acknowledged. They remain in `tried`, so finding them is still allowed.
        model.pending.clear();

        // Nothing on disk is corrupt.
        if (fs::exists(snap)) {
            // Read as the child left it, before the load below. Unlike a journal, a snapshot may
            // not be cut short anywhere.
            Result<cache::BaseIn> base = cache::BaseIn::deserialize(testsupport::read_file(snap));
            ASSERT_TRUE(base) << "round " << round << ": " << base.error();
        }
        expect_journal_sound(cache::journal_path(snap));
        expect_journal_sound(cache::old_journal_path(snap));
        if (fs::exists(cache::old_journal_path(snap))) ++compactions_seen;

        testing::internal::CaptureStderr();
        cache::AnalysisCache c = cache::load(snap);
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(c.read_only()) << logged;
        ASSERT_EQ(cachetest::count_files(dir.path(), ".corrupt-"), 0) << logged;

        // Every key holds its durable state or one of the changes tried after it.
        std::set<std::string> keys;
        for (const auto& [k, v] : model.durable) keys.insert(k);
        for (const auto& [k, v] : model.tried) keys.insert(k);
        // Keys found in the cache are added so that an entry nobody stored is caught: it has
        // neither a durable state nor a tried change to match.
        for (const auto& [k, v] : c.entries) keys.insert(k);
        for (const std::string& key : keys) {
            const auto it = c.entries.find(key);
            // The version is read from the digits after the tag's first character. An absent key
            // gets version 0, since the load does not tell which removal it came from.
            const Change now =
                it == c.entries.end() ? Change{0, false} : Change{std::stoull(it->second->tag.substr(1)), true};
            const Change base = model.durable.count(key) ? model.durable[key] : Change{0, false};
            // With v1000003 durable, then v1000004 and a removal 1000005 tried, finding v1000003,
            // v1000004 or nothing fits. Anything older than the durable version fails, because an
            // acknowledged save would have been lost.
            bool fits = now.present == base.present && (!now.present || now.version == base.version);
            for (const Change& ch : model.tried[key])
                if (ch.version > base.version && ch.present == now.present &&
                    (!now.present || ch.version == now.version))
                    fits = true;
            ASSERT_TRUE(fits) << "round " << round << ", " << key << ": found " << (now.present ? "v" : "none ")
                              << now.version << ", durable " << (base.present ? "v" : "none ") << base.version;
            if (now.present) {
                // The child's lines do not carry the number of face vectors, so it is taken from
                // the entry found; everything else must match what the version produces.
                EXPECT_EQ(*it->second, cachetest::make_entry(key, now.version, 512, it->second->fe.size()));
            }
            // What this load found is the state the next round starts from.
            model.durable[key] = now;
        }
        // A change this load did not find must not be accepted if it turns up in a later round.
        model.tried.clear();
    }
    std::printf("rounds %d: %d killed, %d ended at an injected step, %d left a previous journal\n", rounds, kills,
                step_exits, compactions_seen);
    // Both ways of dying must have happened, so ZL_CACHE_CRASH_ROUNDS has to be at least 2: round
    // 0 never has a step.
    EXPECT_GT(kills, 0);
    EXPECT_GT(step_exits, 0);
}

}  // namespace
