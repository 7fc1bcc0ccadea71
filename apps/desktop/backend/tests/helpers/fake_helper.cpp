// A stand-in for a helper program whose behaviour the tests script.
//
// "serve" [args...]: reads request lines; the request's "path" picks the answer:
//   ok:W:H          a reply of W x H with source size 2W x 2H and pixel byte i = (i + id) % 251
//   error           an error reply
//   hang            no reply at all
//   exit            exits at once
//   midreply        a 4 x 4 header, 10 of its 48 payload bytes, then exits
//   blank           a blank line
//   unknown         a 2 x 2 reply for id + 1000 first, then the ok:2:2 reply for the request
//   broken:KIND     a broken header line (json, trailing, dup, noid, type)
//   huge            a header of 4,000,000,000 x 4,000,000,000 and a few bytes
//   big:W:H         a complete W x H reply, whatever was asked
//   nosize          a header with w and h but without ow and oh
//   longline        17 MiB without a line feed, then one
// Every start ("start <pid> <args>") and every request line is appended to the file
// named by FAKE_HELPER_LOG. With FAKE_SERVE=exit it exits as soon as it has started.
//
// "info" / "render" / "crop" args...: a one-shot command; FAKE_ONCE picks the behaviour:
//   (unset)   info prints a row of 640 x 480; render and crop create their destination
//   hang      never exits
//   flood     writes 1 MiB to standard error first, then behaves as unset
//   nofile    exits with success without a destination, "  oops \n" on standard error
//   fail      exits with status 3, "bad file" on standard error
//   out:TEXT  prints TEXT on standard output and exits with success
//
// "--par" N ["--cpu"]: a vision helper. Logs "vstart <pid> <args>", then for every request
// "<pid> <line>". A pixel request {"id":N,"imgs":[[w,h],...]} has its payloads read and logged
// as "bytes <count> <sum of the bytes>", and each image answered with {"ok":true} and no faces.
// A file request's "path" picks the answer:
//   face      one face with its eye, eye box and marks, no "aesthetic"
//   pretty    as face, with "aesthetic":0.75 and "utility":true
//   fail      {"ok":false,"error":...}
//   empty     an empty "results" list
//   badbox    an eye box of three numbers (an unreadable line)
//   garbage   a line that is not JSON
//   notutf8   a line with a byte that is not UTF-8
//   crlf      the face answer ended by a carriage return and a line feed
//   slow      the face answer after 300 ms
//   hang      no answer
//   exit      exits at once
// With FAKE_VISION=exit it exits as soon as it has started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void log_line(const std::string& line) {
    const char* path = std::getenv("FAKE_HELPER_LOG");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line;
    if (l.empty() || l.back() != '\n') l += '\n';
    (void)!write(fd, l.data(), l.size());
    close(fd);
}

void out(const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
}

void pixels(uint64_t id, uint64_t count) {
    std::vector<char> buf(count);
    for (uint64_t i = 0; i < count; ++i) buf[i] = static_cast<char>((i + id) % 251);
    fwrite(buf.data(), 1, buf.size(), stdout);
}

void reply(uint64_t id, unsigned w, unsigned h) {
    out("{\"id\":" + std::to_string(id) + ",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
        ",\"ow\":" + std::to_string(2 * w) + ",\"oh\":" + std::to_string(2 * h) + ",\"hw\":false}\n");
    pixels(id, uint64_t{w} * h * 3);
}

// The text after `"name":` up to the next comma, quote or brace.
std::string member(const std::string& line, const std::string& name) {
    auto at = line.find("\"" + name + "\":");
    if (at == std::string::npos) return {};
    at += name.size() + 3;
    if (at < line.size() && line[at] == '"') {
        auto end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    auto end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

int serve(int argc, char** argv) {
    std::string start = "start " + std::to_string(getpid());
    for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
    log_line(start);
    if (const char* mode = std::getenv("FAKE_SERVE"); mode && std::strcmp(mode, "exit") == 0) return 0;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, stdin)) > 0) {
        std::string req(line, static_cast<size_t>(n));
        log_line(req);
        const uint64_t id = std::strtoull(member(req, "id").c_str(), nullptr, 10);
        const std::string path = member(req, "path");
        const std::string ids = std::to_string(id);
        unsigned w = 0, h = 0;
        if (std::sscanf(path.c_str(), "ok:%u:%u", &w, &h) == 2) {
            reply(id, w, h);
        } else if (std::sscanf(path.c_str(), "big:%u:%u", &w, &h) == 2) {
            reply(id, w, h);
        } else if (path == "error") {
            out("{\"id\":" + ids + ",\"error\":\"cannot decode\"}\n");
        } else if (path == "hang") {
        } else if (path == "exit") {
            fflush(stdout);
            _exit(0);
        } else if (path == "midreply") {
            out("{\"id\":" + ids + ",\"w\":4,\"h\":4,\"ow\":4,\"oh\":4}\n");
            pixels(id, 10);
            fflush(stdout);
            _exit(0);
        } else if (path == "blank") {
            out("\n");
        } else if (path == "unknown") {
            reply(id + 1000, 2, 2);
            reply(id, 2, 2);
        } else if (path == "broken:json") {
            out("{\"id\":" + ids + ",\"w\":\n");
        } else if (path == "broken:trailing") {
            out("{\"id\":" + ids + ",\"error\":\"x\"} x\n");
        } else if (path == "broken:dup") {
            out("{\"id\":" + ids + ",\"id\":" + ids + ",\"error\":\"x\"}\n");
        } else if (path == "broken:noid") {
            out("{\"error\":\"x\"}\n");
        } else if (path == "broken:type") {
            out("{\"id\":\"" + ids + "\",\"error\":\"x\"}\n");
        } else if (path == "huge") {
            out("{\"id\":" + ids + ",\"w\":4000000000,\"h\":4000000000,\"ow\":1,\"oh\":1}\n");
            pixels(id, 64);
        } else if (path == "longline") {
            out(std::string(17u << 20, 'x') + "\n");
        } else if (path == "nosize") {
            out("{\"id\":" + ids + ",\"w\":2,\"h\":2}\n");
        }
        fflush(stdout);
    }
    return 0;
}

void vlog(const std::string& line) {
    log_line(std::to_string(getpid()) + " " + line);
}

const char* kFace =
    "\"ok\":true,\"faces\":[0.8],\"eyes\":[0.3],\"eyeBoxes\":[[0.1,0.2,0.3,0.4]],"
    "\"faceMarks\":[[0.1,0.2,0.3,0.4,0.15,0.25,0.3,0.25,0.22,0.32,0.17,0.4,0.28,0.4]]";

int vision(int argc, char** argv) {
    std::string start = "vstart " + std::to_string(getpid());
    for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
    log_line(start);
    if (const char* mode = std::getenv("FAKE_VISION"); mode && std::strcmp(mode, "exit") == 0) return 0;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, stdin)) > 0) {
        std::string req(line, static_cast<size_t>(n));
        vlog(req);
        const std::string ids = member(req, "id");
        const std::string head = "{\"id\":" + ids + ",\"results\":[";
        if (auto at = req.find("\"imgs\":["); at != std::string::npos) {
            std::string answer = head;
            const char* p = req.c_str() + at + 8;
            unsigned w = 0, h = 0;
            int used = 0;
            bool first = true;
            while (std::sscanf(p, "[%u,%u]%n", &w, &h, &used) == 2) {
                p += used;
                if (*p == ',') ++p;
                std::vector<unsigned char> buf(size_t{w} * h * 3);
                if (fread(buf.data(), 1, buf.size(), stdin) != buf.size()) return 1;
                uint64_t sum = 0;
                for (unsigned char c : buf) sum += c;
                vlog("bytes " + std::to_string(buf.size()) + " " + std::to_string(sum));
                answer += first ? "{\"ok\":true}" : ",{\"ok\":true}";
                first = false;
            }
            out(answer + "]}\n");
            fflush(stdout);
            continue;
        }
        const std::string path = member(req, "path");
        if (path == "face") {
            out(head + "{" + kFace + "}]}\n");
        } else if (path == "pretty") {
            out(head + "{\"aesthetic\":0.75,\"utility\":true," + kFace + ",\"error\":null}]}\n");
        } else if (path == "fail") {
            out(head + "{\"ok\":false,\"error\":\"cannot decode image\"}]}\n");
        } else if (path == "empty") {
            out(head + "]}\n");
        } else if (path == "badbox") {
            out(head + "{\"ok\":true,\"eyeBoxes\":[[0.1,0.2,0.3]]}]}\n");
        } else if (path == "garbage") {
            out("not json\n");
        } else if (path == "notutf8") {
            out(head + "{\"ok\":true,\"x\":\"\xff\"}]}\n");
        } else if (path == "crlf") {
            out(head + "{" + kFace + "}]}\r\n");
        } else if (path == "slow") {
            fflush(stdout);
            usleep(300'000);
            out(head + "{" + kFace + "}]}\n");
        } else if (path == "exit") {
            fflush(stdout);
            _exit(0);
        }
        fflush(stdout);
    }
    return 0;
}

int once(int argc, char** argv) {
    std::string start = "once " + std::to_string(getpid());
    for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
    log_line(start);
    const char* mode_env = std::getenv("FAKE_ONCE");
    const std::string mode = mode_env ? mode_env : "";
    const std::string command = argv[1];
    if (mode == "hang") {
        for (;;) pause();
    }
    if (mode == "flood") {
        std::string junk(1 << 20, 'e');
        fwrite(junk.data(), 1, junk.size(), stderr);
        fflush(stderr);
    }
    if (mode == "nofile") {
        fputs("  oops \n", stderr);
        return 0;
    }
    if (mode == "fail") {
        fputs("bad file", stderr);
        return 3;
    }
    if (mode.rfind("out:", 0) == 0) {
        out(mode.substr(4));
        return 0;
    }
    if (command == "info") {
        out("{\"w\":640,\"h\":480,\"hdr\":false}\n");
        return 0;
    }
    if (argc < 4) return 2;
    FILE* f = fopen(argv[3], "wb");
    if (!f) return 4;
    fputs("jpeg", f);
    fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
    if (std::strcmp(argv[1], "--par") == 0) return vision(argc, argv);
    return once(argc, argv);
}
