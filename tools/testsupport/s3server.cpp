/*
 * Runs a Python S3 server as a child process for the lifetime of one object. The constructor
 * creates the bucket folders, spawns the script and blocks until the child reports its port over a
 * pipe. Object access and key listing then work directly on the folders below the root, and the
 * request log is read back from a file, so none of them sends a request to the server.
 */
#include "s3server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

S3Server::S3Server(S3Options options) {
    fs::create_directories(dir_.path() / "root");
    for (const auto& b : options.buckets) fs::create_directories(bucket_dir(b));
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (source_dir() / "tools/s3server/s3server.py").string(),
                                     "--root",
                                     (dir_.path() / "root").string(),
                                     "--log",
                                     (dir_.path() / "requests.log").string(),
                                     "--region",
                                     options.region,
                                     "--unknown-key-status",
                                     std::to_string(options.unknown_key_status)};
    for (const auto& [key, secret] : options.credentials) {
        argv.push_back("--credential");
        argv.push_back(key + ":" + secret);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 leaves descriptor 1 open across exec, while O_CLOEXEC closes the child's copies of the
    // original pipe ends.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which must not change or go away before the
    // spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, a child that exits without printing a line gives end of
    // file below instead of a read that blocks forever.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        ADD_FAILURE() << "cannot start the S3 test server";
        return;
    }
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.rfind("port ", 0) != 0) {
        ADD_FAILURE() << "the S3 test server did not start (is python3-botocore installed?): " << line;
        return;
    }
    // "port 8080" gives 8080: the digits start at index 5.
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

S3Server::~S3Server() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waiting reaps the child and ensures it has ended before dir_ is destroyed, which happens
        // after this body.
        waitpid(pid_, &status, 0);
    }
}

std::string S3Server::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::optional<std::string> S3Server::object(const std::string& bucket, const std::string& key) const {
    fs::path p = bucket_dir(bucket) / key;
    // A key that names only a folder, such as "a" when just "a/b" is stored, counts as absent.
    if (!fs::is_regular_file(p)) return std::nullopt;
    return read_file(p);
}

void S3Server::put_object(const std::string& bucket, const std::string& key, std::string_view data) const {
    fs::path p = bucket_dir(bucket) / key;
    fs::create_directories(p.parent_path());
    write_file(p, data);
}

std::vector<std::string> S3Server::keys(const std::string& bucket, const std::string& prefix) const {
    std::vector<std::string> out;
    const fs::path root = bucket_dir(bucket);
    if (!fs::is_directory(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string key = fs::relative(e.path(), root).generic_string();
        // The prefix is compared as plain text, not by path component: "a/b" also matches "a/bc".
        if (key.starts_with(prefix)) out.push_back(key);
    }
    // Directory iteration has no specified order.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> S3Server::log() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace testsupport
