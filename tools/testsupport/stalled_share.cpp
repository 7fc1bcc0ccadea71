// zl-stalled-share <mount point> <seconds> [photo file]: a FUSE file system that stands for
// a share which has stopped answering, for tests of code that must not wait on one. Every
// name in its top folder is a folder, answered at once; below it a name with a dot is a
// photo (the bytes of the photo file, else the same few bytes) and any other a folder, and
// each folder below the top lists the photos IMG_1.jpg to IMG_3.jpg at once, but looking a
// name up there waits until a line arrives on standard input, standard input ends, or
// <seconds> have passed; from then on the lookups held and all later ones are answered at
// once. So a folder of the top answers while everything in it waits. Below the top folder
// "Listed" it is the other way round: every name answers at once and reading a photo's
// bytes waits, as a share that stops answering once its folders were listed. It writes
// "mounted" on standard output once mounted and "held <name>" for each lookup or read it
// holds. It ends when standard input ends, on SIGTERM, and when the program that started it
// ends; the mount goes with it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fuse_fixture.h"
#include "stalled_share.h"

namespace {

// What each photo holds.
std::string photo(testsupport::StalledShare::kPhoto);
constexpr const char* kListed[] = {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"};

std::mutex mutex;
std::condition_variable released_cv;
bool released = false;
std::vector<std::pair<fuse_req_t, fuse_entry_param>> held;
// The reads held below "Listed".
struct HeldRead {
    fuse_req_t req;
    size_t size;
    off_t off;
};
std::vector<HeldRead> held_reads;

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
    if (ino == FUSE_ROOT_ID) return true;
    const Entry& e = entries[ino - 2];
    return e.parent == FUSE_ROOT_ID || e.name.find('.') == std::string::npos;
}

// Whether the entry lies below the top folder "Listed", whose names answer and whose photos'
// bytes wait.
bool reads_wait(fuse_ino_t ino) {
    while (ino != FUSE_ROOT_ID) {
        const Entry& e = entries[ino - 2];
        if (e.parent == FUSE_ROOT_ID) return e.name == "Listed";
        ino = e.parent;
    }
    return false;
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
        st.st_size = static_cast<off_t>(photo.size());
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

void reply_read(fuse_req_t req, size_t size, off_t off) {
    size_t from = std::min(static_cast<size_t>(off), photo.size());
    size_t n = std::min(size, photo.size() - from);
    fuse_reply_buf(req, photo.data() + from, n);
}

// Answers what is held; a second caller waits for the first, so that no answer is still
// on its way once the session ends.
void release() {
    static std::mutex answering;
    std::lock_guard answer_lock(answering);
    std::vector<std::pair<fuse_req_t, fuse_entry_param>> waiting;
    std::vector<HeldRead> reads;
    {
        std::lock_guard lock(mutex);
        released = true;
        waiting.swap(held);
        reads.swap(held_reads);
    }
    released_cv.notify_all();
    for (auto& [req, e] : waiting) fuse_reply_entry(req, &e);
    for (const HeldRead& r : reads) reply_read(r.req, r.size, r.off);
}

// The folders answer at once and their photos wait, but below "Listed", where every name
// answers: the kernel has lookups in one folder wait one behind the other, so that only
// names in different folders wait side by side.
void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::unique_lock lock(mutex);
    if (!known(parent) || !is_folder(parent)) return (void)fuse_reply_err(req, ENOENT);
    fuse_entry_param e = entry(parent, name);
    if (parent != FUSE_ROOT_ID && !released && !reads_wait(parent)) {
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

void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    std::unique_lock lock(mutex);
    if (known(ino) && !released && reads_wait(ino)) {
        held_reads.push_back({req, size, off});
        std::printf("held %s\n", entries[ino - 2].name.c_str());
        std::fflush(stdout);
        return;
    }
    lock.unlock();
    reply_read(req, size, off);
}

// Listing a folder is no lookup: it answers at once, the top folder with nothing and the
// others with their photos.
void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    std::unique_lock lock(mutex);
    if (!known(ino) || !is_folder(ino)) return (void)fuse_reply_err(req, ENOTDIR);
    std::vector<std::pair<std::string, struct stat>> names;
    struct stat self = attributes(ino);
    names.emplace_back(".", self);
    names.emplace_back("..", self);
    if (ino != FUSE_ROOT_ID) {
        for (const char* name : kListed) names.emplace_back(name, entry(ino, name).attr);
    }
    lock.unlock();
    std::string buffer;
    for (size_t i = static_cast<size_t>(off); i < names.size(); ++i) {
        size_t need = fuse_add_direntry(req, nullptr, 0, names[i].first.c_str(), nullptr, 0);
        if (buffer.size() + need > size) break;
        size_t at = buffer.size();
        buffer.resize(at + need);
        fuse_add_direntry(req, buffer.data() + at, need, names[i].first.c_str(), &names[i].second,
                          static_cast<off_t>(i + 1));
    }
    fuse_reply_buf(req, buffer.data(), buffer.size());
}

void on_forget(fuse_req_t req, fuse_ino_t, uint64_t) {
    fuse_reply_none(req);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: zl-stalled-share <mount point> <seconds> [photo file]\n");
        return 2;
    }
    if (argc == 4) {
        std::ifstream in(argv[3], std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (!in) {
            std::fprintf(stderr, "zl-stalled-share: cannot read %s\n", argv[3]);
            return 2;
        }
        photo = bytes.str();
    }
    if (!fusefixture::tie_to_parent()) return 1;
    const auto hold_for = std::chrono::seconds(std::atoi(argv[2]));

    fuse_lowlevel_ops ops{};
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.open = on_open;
    ops.read = on_read;
    ops.readdir = on_readdir;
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
