// zl-failing-share <mount point> <errno>: a FUSE file system that stands for a share whose
// folder answers but cannot be listed, for tests of code that must tell why: its top folder
// is there, and reading its entries fails with the given error number (EIO for a failing
// disk, ENOTCONN for a share whose connection is gone...). It writes "mounted" on standard
// output once mounted. It ends when standard input ends, on SIGTERM, and when the program
// that started it ends; the mount goes with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fuse_fixture.h"

namespace {

int failure = EIO;

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOENT);
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    fuse_reply_attr(req, &st, 0);
}

void on_lookup(fuse_req_t req, fuse_ino_t, const char*) {
    fuse_reply_err(req, ENOENT);
}

void on_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_open(req, fi);
}

void on_readdir(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) {
    fuse_reply_err(req, failure);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: zl-failing-share <mount point> <errno>\n");
        return 2;
    }
    if (!fusefixture::tie_to_parent()) return 1;
    failure = std::atoi(argv[2]);

    fuse_lowlevel_ops ops{};
    ops.getattr = on_getattr;
    ops.lookup = on_lookup;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    fuse_session* se = fusefixture::mount(argv[0], argv[1], ops);
    if (!se) return 1;
    return fusefixture::serve(se, [] {});
}
