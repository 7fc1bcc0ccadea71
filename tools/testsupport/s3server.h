// The test S3 server (tools/s3server/s3server.py) as a child process on a loopback
// port: it checks every request's AWS Signature Version 4 with botocore's signer,
// keeps buckets as folders under its root and logs each request as a JSON line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testsupport.h"

namespace testsupport {

struct S3Options {
    std::vector<std::pair<std::string, std::string>> credentials;  // access key, secret
    std::vector<std::string> buckets;                              // made as folders at start
    std::string region = "auto";
    int unknown_key_status = 403;  // status of an answer to an access key it does not know
};

class S3Server {
public:
    // Starts the server and waits for its port; fails the test when it cannot start.
    explicit S3Server(S3Options options);
    ~S3Server();
    S3Server(const S3Server&) = delete;
    S3Server& operator=(const S3Server&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}".
    std::string endpoint() const;
    // The folder of a bucket's objects (the object "a/b" is the file "a/b" below it).
    std::filesystem::path bucket_dir(const std::string& bucket) const { return dir_.path() / "root" / bucket; }
    // The stored object's bytes, or nothing.
    std::optional<std::string> object(const std::string& bucket, const std::string& key) const;
    // Stores an object directly, bypassing the protocol.
    void put_object(const std::string& bucket, const std::string& key, std::string_view data) const;
    // The keys of a bucket below a prefix, in byte order.
    std::vector<std::string> keys(const std::string& bucket, const std::string& prefix = "") const;
    // One JSON text per request received so far, in order.
    std::vector<std::string> log() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
