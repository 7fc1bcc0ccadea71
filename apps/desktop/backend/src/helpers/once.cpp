#include "helpers/once.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "helpers/process.h"

namespace lib {

namespace {

constexpr int kPollMs = 20;

// Appends one read's worth (poll said there is something); false once the stream
// has ended or failed.
bool drain(const fsys::Fd& fd, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

bool OnceOutput::success() const {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<OnceOutput> run_helper_once(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    auto child = spawn_child(program, args, StdIn::inherited, StdErr::pipe);
    if (!child) return std::nullopt;
    ChildHandle handle(child->pid);
    OnceOutput result;
    const auto deadline = Clock::now() + limit;
    fsys::Fd* streams[2] = {&child->stdout_r, &child->stderr_r};
    std::string* sinks[2] = {&result.out, &result.err};
    bool open[2] = {true, true};
    std::optional<int> exited;

    for (;;) {
        if (!exited) {
            int status = 0;
            pid_t r = ::waitpid(child->pid, &status, WNOHANG);
            if (r == child->pid) {
                exited = status;
            } else if (r < 0 && errno == ECHILD) {
                return std::nullopt;  // reaped behind our back: its pid may be reused, so no signal
            } else if (r < 0 && errno != EINTR) {
                break;  // the status cannot be asked for: give up
            }
        }
        if (exited && !open[0] && !open[1]) {
            result.status = *exited;
            return result;
        }
        if (Clock::now() >= deadline) {
            // An exited child whose output is still held open by something else
            // answers with what it wrote.
            if (exited) {
                result.status = *exited;
                return result;
            }
            break;
        }
        pollfd fds[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                fds[count] = {streams[i]->get(), POLLIN, 0};
                which[count++] = i;
            }
        if (count == 0) {
            ::usleep(kPollMs * 1000);
            continue;
        }
        int ready = ::poll(fds, count, kPollMs);
        if (ready < 0 && errno != EINTR) break;
        for (int k = 0; ready > 0 && k < count; ++k)
            if (fds[k].revents != 0 && !drain(*streams[which[k]], *sinks[which[k]])) open[which[k]] = false;
    }
    if (!exited) handle.kill_and_reap();
    return std::nullopt;
}

}  // namespace lib
