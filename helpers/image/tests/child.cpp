/*
 * Starts programs from the build's bin folder with pipes on their standard streams and collects
 * what they write. ServeChild keeps one child running: send feeds its input, next cuts its output
 * into a JSON line and the RGB bytes that line announces, and wait reaps it and keeps the status.
 * A serve child runs until end of input, so close_input comes before wait. run_zl_image runs a
 * program to its end on empty input, using the same spawn, drain and exit_status helpers.
 */
#include "child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/output.h"
#include "testsupport.h"

extern char** environ;

namespace zltest {

std::string zl_image_path() { return (testsupport::bin_dir() / "zl-image").string(); }

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int in, int out, int err,
            int close_a, int close_b, int close_c) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    // A descriptor of -1 means there is nothing to close, just as a negative `in` leaves the
    // child's standard input as inherited.
    for (int fd : {close_a, close_b, close_c})
        if (fd >= 0) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> av, ev;
    // The pointer arrays borrow the strings' own storage, so argv and env must stay unchanged
    // until posix_spawn returns.
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    return rc == 0 ? pid : -1;
}

// Folds both ways of ending into one number: SIGKILL, signal 9, reads as 137.
int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Reads until every write end of the pipe is closed, so it blocks for as long as the child keeps
// its end open.
std::string drain(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

}  // namespace

ServeChild::ServeChild(std::vector<std::string> args, std::vector<std::string> env, const std::string& program) {
    ::signal(SIGPIPE, SIG_IGN);
    int i[2], o[2], e[2];
    // The child keeps just the copies dup2 makes, which lose the close-on-exec flag. If it also
    // inherited the write end of its own input, close_input would never give it an end of input.
    EXPECT_EQ(::pipe2(i, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
    args.insert(args.begin(), (testsupport::bin_dir() / program).string());
    pid_ = spawn(args, env, i[0], o[1], e[1], -1, -1, -1);
    ::close(i[0]), ::close(o[1]), ::close(e[1]);
    in_ = i[1], out_ = o[0], err_ = e[0];
    // Standard error is read at the end; keep it from filling up meanwhile.
    ::fcntl(err_, F_SETPIPE_SZ, 1 << 20);
}

ServeChild::~ServeChild() {
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Reaps the killed child so that no zombie outlives the test.
        wait();
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

void ServeChild::send(const std::string& text) { ASSERT_TRUE(common::write_fd(in_, text.data(), text.size())); }

void ServeChild::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void ServeChild::close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

// A timeout, an error and the end of the output all give false; the caller cannot tell them apart.
bool ServeChild::read_more(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[1 << 16];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The timeout applies to each wait for more bytes, not to the reply as a whole.
std::optional<Reply> ServeChild::next(int timeout_ms) {
    std::size_t lf;
    while ((lf = buf_.find('\n')) == std::string::npos)
        if (!read_more(timeout_ms)) return std::nullopt;
    Reply r;
    r.line = buf_.substr(0, lf);
    buf_.erase(0, lf + 1);
    auto head = common::parse_json(r.line);
    EXPECT_TRUE(head && head->is_object()) << "reply is not a JSON object: " << r.line;
    if (!head) return std::nullopt;
    r.head = *head;
    if (!r.head.find("error")) {
        auto w = testsupport::member(r.head, "w").as_int().value_or(0);
        auto h = testsupport::member(r.head, "h").as_int().value_or(0);
        // A head with w 4 and h 2 is followed by 24 bytes. Whatever was read beyond them stays in
        // buf_ as the start of the next reply.
        const std::size_t n = static_cast<std::size_t>(w * h * 3);
        while (buf_.size() < n)
            if (!read_more(timeout_ms)) return std::nullopt;
        r.payload = buf_.substr(0, n);
        buf_.erase(0, n);
    }
    return r;
}

int ServeChild::wait() {
    // A child can be reaped once, so later calls answer from the stored status; the destructor
    // uses the same field to see whether a kill is still needed.
    if (status_ >= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = exit_status(st);
    return status_;
}

std::string ServeChild::stderr_text() { return drain(err_); }

OneShot run_zl_image(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& program) {
    std::vector<std::string> argv = {(testsupport::bin_dir() / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int o[2], e[2];
    EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
    // The program sees end of input at once instead of reading from the test's own terminal.
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = spawn(argv, env, null_in, o[1], e[1], -1, -1, -1);
    ::close(o[1]), ::close(e[1]), ::close(null_in);
    OneShot r;
    // Answers are small; read standard output first, then error.
    r.out = drain(o[0]);
    r.err = drain(e[0]);
    ::close(o[0]), ::close(e[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = exit_status(st);
    return r;
}

void run_tool(const std::vector<std::string>& argv) {
    auto r = testsupport::run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << " failed: " << r.out;
}

}  // namespace zltest
