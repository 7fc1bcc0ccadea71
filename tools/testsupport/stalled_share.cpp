// zl-stalled-share <mount point> <seconds>: a FUSE file system that stands for a share
// which has stopped answering, for tests of code that must not wait on one. Every name in
// its top folder is a folder, and every name in one of those a photo of the same few
// bytes; looking a photo's name up waits until a line arrives on standard input, standard
// input ends, or <seconds> have passed; from then on the lookups held and all later ones
// are answered at once. It writes "mounted" on
// standard output once mounted and "held <name>" for each lookup it holds. It ends when
// standard input ends, on SIGTERM, and when the program that started it ends; the mount
// goes with it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fuse_fixture.h"
#include "stalled_share.h"

namespace {

constexpr std::string_view kPhoto = testsupport::StalledShare::kPhoto;

std::mutex mutex;
std::condition_variable released_cv;
bool released = false;
std::vector<std::pair<fuse_req_t, fuse_entry_param>> held;

// A folder in the top folder, or a photo in one of those; its inode is its index + 2.
struct Entry {
    fuse_ino_t parent;
    std::string name;
};
std::vector<Entry> entries;

// Under the lock, as the three below.
bool known(fuse_ino_t ino) {
    return ino == FUSE_ROOT_ID || (ino >= 2 && ino - 2 < entries.size());
}

bool is_folder(fuse_ino_t ino) {
    return ino == FUSE_ROOT_ID || entries[ino - 2].parent == FUSE_ROOT_ID;
}

struct stat attributes(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    if (is_folder(ino)) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0644;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(kPhoto.size());
    }
    return st;
}

fuse_entry_param entry(fuse_ino_t parent, const std::string& name) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.parent == parent && e.name == name; });
    if (it == entries.end()) it = entries.insert(entries.end(), Entry{parent, name});
    fuse_entry_param e{};
    e.ino = static_cast<fuse_ino_t>(it - entries.begin()) + 2;
    e.attr = attributes(e.ino);
    // Nothing is kept by the kernel: every use of a name asks again.
    e.attr_timeout = 0;
    e.entry_timeout = 0;
    return e;
}

// Answers what is held; a second caller waits for the first, so that no answer is still
// on its way once the session ends.
void release() {
    static std::mutex answering;
    std::lock_guard answer_lock(answering);
    std::vector<std::pair<fuse_req_t, fuse_entry_param>> waiting;
    {
        std::lock_guard lock(mutex);
        released = true;
        waiting.swap(held);
    }
    released_cv.notify_all();
    for (auto& [req, e] : waiting) fuse_reply_entry(req, &e);
}

// The folders answer at once and their photos wait: the kernel has lookups in one folder
// wait one behind the other, so that only names in different folders wait side by side.
void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::unique_lock lock(mutex);
    if (!known(parent) || !is_folder(parent)) return (void)fuse_reply_err(req, ENOENT);
    fuse_entry_param e = entry(parent, name);
    if (parent != FUSE_ROOT_ID && !released) {
        held.emplace_back(req, e);
        std::printf("held %s\n", name);
        std::fflush(stdout);
        return;
    }
    lock.unlock();
    fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    std::unique_lock lock(mutex);
    if (!known(ino)) return (void)fuse_reply_err(req, ENOENT);
    struct stat st = attributes(ino);
    lock.unlock();
    fuse_reply_attr(req, &st, 0);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::unique_lock lock(mutex);
    int error = !known(ino) ? ENOENT : is_folder(ino) ? EISDIR : 0;
    lock.unlock();
    if (error) return (void)fuse_reply_err(req, error);
    fuse_reply_open(req, fi);
}

void on_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    size_t from = std::min(static_cast<size_t>(off), kPhoto.size());
    size_t n = std::min(size, kPhoto.size() - from);
    fuse_reply_buf(req, kPhoto.data() + from, n);
}

void on_forget(fuse_req_t req, fuse_ino_t, uint64_t) {
    fuse_reply_none(req);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zl-stalled-share <mount point> <seconds>\n");
        return 2;
    }
    if (!fusefixture::tie_to_parent()) return 1;
    const auto hold_for = std::chrono::seconds(std::atoi(argv[2]));

    fuse_lowlevel_ops ops{};
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.open = on_open;
    ops.read = on_read;
    ops.forget = on_forget;
    fuse_session* se = fusefixture::mount(argv[0], argv[1], ops);
    if (!se) return 1;
    return fusefixture::serve(se, release, [hold_for] {
        std::thread([hold_for] {
            std::unique_lock lock(mutex);
            if (!released_cv.wait_for(lock, hold_for, [] { return released; })) {
                lock.unlock();
                release();
            }
        }).detach();
    });
}
