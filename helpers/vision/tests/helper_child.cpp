/*
 * Forks and runs the program with its standard streams redirected, then drives it through
 * deadline-bound calls. Unsent input waits in `pending_` and unread output in `out_buf_`, so a
 * call that times out loses nothing and a later one carries on. The usual order is `write` and
 * `read_line`, then `close_input`, then `wait`, since the child may run until its input ends.
 */
#include "helper_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace vision_test {

namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as no time limit.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

HelperChild::HelperChild(const std::vector<std::string>& args, bool trace) {
    // Writing to a child that has ended then fails with EPIPE instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::string program = (testsupport::bin_dir() / "zl-vision").string();
    std::string err_path = (dir_.path() / "stderr").string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], 0);
        // The dup2 copies lose close-on-exec and survive execv; the original pipe ends close
        // there.
        dup2(out[1], 1);
        dup2(err, 2);
        if (trace)
            setenv("ZL_VISION_TRACE", "1", 1);
        else
            unsetenv("ZL_VISION_TRACE");
        // The protocol tests hold requests in flight on FIFOs that they release at will.
        setenv("ZL_VISION_TEST_FIFO_GATES", "1", 1);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(program.c_str(), cargv.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent held this end, `read_line` would never see the end of output.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // A full pipe now gives EAGAIN, so `write` waits in poll, where its limit applies.
    fcntl(in_, F_SETFL, O_NONBLOCK);
}

HelperChild::~HelperChild() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    // A child already reaped by `wait` is skipped, as its process id may be reused.
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool HelperChild::write(std::string_view data, std::chrono::milliseconds limit) {
    pending_.append(data);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t done = 0;
    while (done < pending_.size()) {
        ssize_t n = ::write(in_, pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        pollfd p{in_, POLLOUT, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    }
    pending_.erase(0, done);
    return pending_.empty();
}

void HelperChild::close_input() {
    if (!pending_.empty()) write({});
    close(in_);
    in_ = -1;
}

std::optional<std::string> HelperChild::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered lines go first: "a\nb\nc" gives "a", then "b", while "c" stays until its line
        // feed arrives.
        if (auto lf = out_buf_.find('\n'); lf != std::string::npos) {
            std::string line = out_buf_.substr(0, lf);
            out_buf_.erase(0, lf + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        out_buf_.append(buf, static_cast<std::size_t>(n));
    }
}

int HelperChild::wait(std::chrono::milliseconds limit) {
    if (status_ >= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 1 gives 1, death by SIGKILL (9) gives 137. Kept, because a reaped child
            // cannot be waited for twice.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

std::string HelperChild::error_text() const { return testsupport::read_file(dir_.path() / "stderr"); }

}  // namespace vision_test
