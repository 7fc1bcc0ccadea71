// What the FUSE fixtures (zl-stalled-share, zl-failing-share) share: a low-level session
// mounted on a folder, with a watcher that unmounts it even when the program is killed where
// one can be had, served until standard input ends or a signal ends it.
#pragma once

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace fusefixture {

// The program ends with the one that started it (the tests' process may end any way at all,
// and the mount must not outlive it); false when that one has already gone.
inline bool tie_to_parent() {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    return getppid() != 1;
}

// The session mounted on the folder, or nothing (said on standard error).
inline fuse_session* mount(const char* program, const char* mount_point, const fuse_lowlevel_ops& ops) {
    // auto_unmount leaves a watcher (fusermount3) that unmounts even when this program is
    // killed; without one, a plain mount.
    for (int count : {2, 1}) {
        const char* given[] = {program, "-oauto_unmount"};
        fuse_args args = FUSE_ARGS_INIT(count, const_cast<char**>(given));
        fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
        fuse_opt_free_args(&args);
        if (se && fuse_session_mount(se, mount_point) == 0) return se;
        if (se) fuse_session_destroy(se);
    }
    std::fprintf(stderr, "%s: cannot mount %s\n", program, mount_point);
    return nullptr;
}

// Writes "mounted" and serves the session until SIGTERM, SIGINT or SIGHUP, or until standard
// input ends; `on_line` runs for each line read and once more when input ends. `start` runs
// first, to start threads of the caller's own: only the serving thread takes the signals,
// so that they end its wait for the kernel. Unmounts and frees the session; answers the
// program's exit status.
inline int serve(fuse_session* se, std::function<void()> on_line, const std::function<void()>& start = {}) {
    if (fuse_set_signal_handlers(se) != 0) return 1;
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    pthread_t loop_thread = pthread_self();
    std::thread([loop_thread, on_line] {
        std::string line;
        while (std::getline(std::cin, line)) on_line();
        on_line();
        pthread_kill(loop_thread, SIGTERM);
    }).detach();
    if (start) start();
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);

    std::printf("mounted\n");
    std::fflush(stdout);
    fuse_session_loop(se);
    on_line();
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return 0;
}

}  // namespace fusefixture
