// Pack downloads against real loopback servers that resume, stall, cut connections,
// answer pages or errors: the source race, ranged resume, retries and source
// switching, the checksum before the final name, free space, progress and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/applog.h"
#include "engine/engine.h"
#include "httpserver.h"
#include "json/value.h"
#include "models/modelfiles.h"
#include "models/modelpacks.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modelpacks::FileInfo;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

constexpr std::string_view kName = "model.onnx";

// A generator with a fixed seed, so equal sizes give equal bytes, and a shorter content is the
// beginning of a longer one. The unsigned arithmetic wraps by definition, and the top byte of each
// state becomes the output.
std::string content_of(size_t size) {
    std::string out(size, '\0');
    uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The race asks each source for its first byte only. A resume asks for an open range such as
// "bytes=1000-", so the two cannot be confused.
bool is_probe(const HttpRequest& r) {
    return r.header("Range").value_or("") == "bytes=0-0";
}

// Requests of a download, leaving out the race's probes.
std::vector<HttpRequest> downloads(const HttpServer& server) {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests()) {
        if (!is_probe(r)) out.push_back(r);
    }
    return out;
}

// One model-progress payload. The byte counts cover all files of a run, not just `file`; `speed`
// is in bytes per second, and `retry` numbers the attempts after the first.
struct Event {
    std::string file, stage;
    uint64_t done = 0, total = 0, speed = 0, retry = 0;
};

// A packs folder, the content of one file, an Engine that records its events, and
// a clock fast enough for tests.
class Download : public ::testing::Test {
protected:
    Download()
        : engine_({dir_.path(), dir_ / "thumbs", dir_ / "models", packs()}, "test",
                  [this](std::string_view name, const json::Value& payload) { record(name, payload); }),
          logs_(dir_ / "logs") {
        fs::create_directories(packs());
        fs::create_directories(dir_ / "logs");
        // These limits are short enough for tests yet leave room for loopback answers. Tests that
        // need a certain order of events change single values before they call run.
        options_.timing.race_limit = 1500ms;
        options_.timing.probe = 1500ms;
        options_.timing.slice = 10ms;
        options_.timing.backoff_unit = 10ms;
        options_.timing.connect = 2000ms;
        options_.timing.read = 2000ms;
        options_.timing.stall_window = 300ms;
        // No figure for the free space lets a download go ahead; tests about space put their own
        // function here.
        options_.free_space = [](std::string_view) { return std::optional<uint64_t>(); };
    }

    fs::path packs() const { return dir_ / "packs"; }
    // Removes installed and partial files alike, so that a loop's next case cannot resume or skip
    // because of the one before.
    void clear_packs() const {
        fs::remove_all(packs());
        fs::create_directories(packs());
    }

    // The catalogue entry of `content` at `url`.
    FileInfo info(const std::string& content, std::string url) const {
        // The scratch file lies beside the packs folder, not in it, because some tests check that
        // the packs folder is empty. Size and digest come from `content`, so a server that sends
        // anything else causes a mismatch.
        fs::path scratch = dir_ / "digest";
        testsupport::write_file(scratch, content);
        FileInfo i{std::move(url), content.size(), *modelfiles::sha256_file(scratch)};
        fs::remove(scratch);
        return i;
    }

    // The pack name only labels the run here; record() expects to find it in every event.
    Result<void> run_files(const fs::path& folder, const std::vector<std::pair<std::string, FileInfo>>& files) {
        return modelpacks::download_files(folder, "standard", files, cancel_, engine_, options_);
    }
    Result<void> run(const FileInfo& i) {
        return modelpacks::download_files(packs(), "standard", {{std::string(kName), i}}, cancel_, engine_, options_);
    }

    // The partial file's path depends on the catalogue entry as well as the name, so a test that
    // plants one must use the same entry for the run.
    fs::path part(const FileInfo& i) const { return modelpacks::part_path(packs(), kName, i); }
    std::string installed() const { return testsupport::read_file(packs() / std::string(kName)); }

    // Returns a copy, which the caller can walk through without holding the lock.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::string log() const { return testsupport::read_file(dir_ / "logs" / "app.log"); }

    // The engine's callback. It reads the payload without checking for absent keys, so each event
    // must carry all of them with the expected types.
    void record(std::string_view name, const json::Value& payload) {
        ASSERT_EQ(name, "model-progress");
        Event e;
        auto text = [&](const char* key) { return *payload.find(key)->get_string(); };
        auto number = [&](const char* key) { return *payload.find(key)->get_u64(); };
        e.file = text("file");
        e.stage = text("stage");
        e.done = number("done");
        e.total = number("total");
        e.speed = number("speed");
        e.retry = number("retry");
        EXPECT_EQ(text("pack"), "standard");
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        // Called with mutex_ held: a hook must not call events(), which locks the same mutex, and
        // should return quickly because the download waits for it.
        if (on_event_) on_event_(e);
    }

    // Must stay the first member: engine_ and logs_ are built from its path, and it has to outlive
    // both.
    testsupport::TempDir dir_;
    engine::Engine engine_;
    applog::ScopedLogDir logs_;
    modelpacks::DownloadOptions options_;
    // Atomic because tests set it from a second thread while the download reads it.
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::vector<Event> events_;
    std::function<void(const Event&)> on_event_;
};

TEST_F(Download, FetchesAFileVerifiesItAndReportsProgress) {
    std::string content = content_of(300'000);
    HttpServer server([&](const HttpRequest& r) { return testsupport::serve_bytes(r, content); });
    FileInfo i = info(content, server.url("/m"));
    // The run(i) in the message is evaluated only when the assertion fails, so a passing test
    // downloads once and the count of one request below holds.
    ASSERT_TRUE(run(i)) << run(i).error();
    EXPECT_EQ(installed(), content);
    EXPECT_FALSE(fs::exists(part(i)));
    // A plain http address is its own only source: no race, one request.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].header("Range"));

    auto e = events();
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(e.front().stage, "connecting");
    // The order at the end is verifying, then one closing downloading event that carries the full
    // byte count.
    EXPECT_EQ(e[e.size() - 2].stage, "verifying");
    EXPECT_EQ(e.back().stage, "downloading");
    EXPECT_EQ(e.back().done, content.size());
    uint64_t last = 0;
    for (const auto& ev : e) {
        EXPECT_EQ(ev.file, kName);
        EXPECT_EQ(ev.total, content.size());
        // The count must not fall from one event to the next.
        EXPECT_GE(ev.done, last);
        last = ev.done;
    }
}

TEST_F(Download, ResumesFromThePartialFileOrStartsOverAsTheServerAnswers) {
    const std::string content = content_of(200'000);
    const uint64_t have = 120'000;
    enum class Answer { range, range_unknown_total, range_from_zero, range_other_total, no_range_header, whole };
    // How many requests the answer leads to. A range that does not fit the partial file costs a
    // second request from zero, while a whole body is used as it comes, hence 1 for `whole`.
    struct Case {
        Answer answer;
        size_t requests;
    };
    const Case cases[] = {
        {Answer::range, 1},           {Answer::range_unknown_total, 1},
        {Answer::range_from_zero, 2}, {Answer::range_other_total, 2},
        {Answer::no_range_header, 2}, {Answer::whole, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        clear_packs();
        std::atomic<int> seen{0};
        HttpServer server([&](const HttpRequest& r) {
            HttpReply reply = testsupport::serve_bytes(r, content);
            // Only the first answer is altered. A second request gets an honest reply, so each
            // case can finish.
            if (seen++ > 0 || reply.status != 206) return reply;
            auto set_range = [&](std::optional<std::string> value) {
                std::erase_if(reply.headers, [](auto& h) { return h.first == "Content-Range"; });
                if (value) reply.headers.emplace_back("Content-Range", *value);
            };
            switch (c.answer) {
                case Answer::range:
                    break;
                case Answer::range_unknown_total:
                    // A total of "*" means that the server does not know it; the start still fits,
                    // so the resume is accepted.
                    set_range("bytes 120000-199999/*");
                    break;
                case Answer::range_from_zero:
                    set_range("bytes 0-79999/200000");
                    break;
                case Answer::range_other_total:
                    // The start fits, but 300,000 is not the catalogue's 200,000, so this may be
                    // another file and its bytes are not appended.
                    set_range("bytes 120000-199999/300000");
                    break;
                case Answer::no_range_header:
                    set_range(std::nullopt);
                    break;
                case Answer::whole:
                    // A request without a Range header makes serve_bytes send the full content.
                    reply = testsupport::serve_bytes(HttpRequest{}, content);
                    break;
            }
            return reply;
        });
        FileInfo i = info(content, server.url("/m"));
        // Plants the first 120,000 bytes as if an earlier run had been cut off.
        testsupport::write_file(part(i), std::string_view(content).substr(0, have));
        auto done = run(i);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(installed(), content);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=120000-");
        if (c.requests > 1) {
            EXPECT_FALSE(requests[1].header("Range")) << "starts over from zero";
        }
        // Progress counts only what this run fetched.
        EXPECT_EQ(events().back().done, content.size() - have);
        EXPECT_EQ(events().back().total, content.size() - have);
        std::lock_guard lock(mutex_);
        events_.clear();
    }
}

TEST_F(Download, APartialFileOfTheFullSizeIsVerifiedWithoutAnyRequest) {
    std::string content = content_of(70'000);
    HttpServer server([&](const HttpRequest& r) { return testsupport::serve_bytes(r, content); });
    FileInfo i = info(content, server.url("/m"));
    // Nothing is left to ask a server for, so the run goes straight to the checksum.
    testsupport::write_file(part(i), content);
    ASSERT_TRUE(run(i));
    EXPECT_EQ(installed(), content);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, AWrongChecksumNeverReachesTheFinalName) {
    std::string content = content_of(100'000);
    std::string other = content;
    // Flips one bit and keeps the length, so only the digest can tell the difference.
    other[5000] ^= 1;
    HttpServer server([&](const HttpRequest& r) { return testsupport::serve_bytes(r, other); });
    FileInfo i = info(content, server.url("/m"));
    auto done = run(i);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "verify:model.onnx: the file did not match its checksum");
    EXPECT_FALSE(fs::exists(packs() / std::string(kName)));
    // The partial file goes as well; otherwise the next run would find it at full size and fail on
    // the same bytes again.
    EXPECT_FALSE(fs::exists(part(i)));
}

TEST_F(Download, TheCataloguesRealDigestRefusesAFileOfTheRightSizeWithOtherBytes) {
    // A mirror that serves the face recogniser's exact length, but not its bytes.
    const std::string name = "face_recognition_sface_2021dec.onnx";
    FileInfo real = modelpacks::manifest().at(name);
    ASSERT_EQ(real.size, 38'696'353u);
    const std::string other = content_of(real.size);
    HttpServer server([&](const HttpRequest& r) { return testsupport::serve_bytes(r, other); });
    // Only the address is replaced; size and digest remain the catalogue's own.
    real.url = server.url("/" + name);
    auto done = run_files(packs(), {{name, real}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "verify:" + name + ": the file did not match its checksum");
    EXPECT_FALSE(fs::exists(packs() / name));
    EXPECT_FALSE(fs::exists(modelpacks::part_path(packs(), name, real)));
    // A wrong checksum is final: the file is not fetched a second time.
    EXPECT_EQ(downloads(server).size(), 1u);
}

TEST_F(Download, AFileWithoutAKnownDigestIsRefusedBeforeItIsFetched) {
    std::string content = content_of(1000);
    HttpServer server([&](const HttpRequest& r) { return testsupport::serve_bytes(r, content); });
    FileInfo i = info(content, server.url("/m"));
    // With no digest there would be nothing to verify against, so the refusal comes before any
    // traffic.
    i.sha256.clear();
    auto done = run(i);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("verify:model.onnx: ")) << done.error();
    EXPECT_TRUE(server.requests().empty());
}

// The text search's dense projection: fetched as its safetensors source, verified by the
// source's digest, then made into the raw tensor, checked again only against a digest
// that a catalogue gives for it.
TEST_F(Download, TheDenseProjectionIsMadeFromItsSourceOrNothingIsInstalled) {
    constexpr std::string_view kSource = "text_multilingual_dense.safetensors";
    constexpr std::string_view kDense = "text_multilingual_dense.bin";
    const std::string good = testsupport::safetensors({"--metadata", "format=pt"});
    // 512 x 768 values of 4 bytes are 1,572,864, after 120 bytes of header: 8 for its length and
    // 112 of JSON. The substr(120) calls below rely on this figure.
    ASSERT_EQ(good.size(), 1'572'984u);
    // Changes one byte of the good file. Offset 8 is the first byte of the JSON header, 20 lies
    // within it and 5000 lies in the tensor's data.
    auto corrupt = [&](size_t at, char c) {
        std::string out = good;
        out[at] = c;
        return out;
    };
    // The first 8 bytes hold the header's length, lowest byte first, so setting byte 3 to 1 adds
    // 2^24.
    std::string huge_header = good;
    huge_header[3] = 1;  // a header length of 16 MiB and more
    struct Case {
        std::string what;
        std::string served;
        std::string error_part;
    };
    const Case cases[] = {
        {"F16", testsupport::safetensors({"--tensor", "linear.weight", "F16", "512,768"}),
         "linear.weight F16 [512, 768] where linear.weight F32 [512, 768] was expected"},
        {"transposed", testsupport::safetensors({"--tensor", "linear.weight", "F32", "768,512"}),
         "linear.weight F32 [768, 512] where"},
        {"another name", testsupport::safetensors({"--tensor", "weight", "F32", "512,768"}), "weight F32 [512, 768] where"},
        {"two tensors",
         testsupport::safetensors({"--tensor", "linear.weight", "F32", "512,768", "--tensor", "linear.bias", "F32", "512"}),
         "2 tensors where one"},
        {"not an object", corrupt(8, '['), "is not a JSON object"},
        {"broken JSON", corrupt(20, '"'), "is not valid"},
        {"huge header", huge_header, "more than allowed"},
        {"too long", good + std::string(2 << 20, 'x'), "is longer than its one tensor can make it"},
    };
    for (const auto& c : cases) {
        HttpServer server([&](const HttpRequest& r) { return testsupport::serve_bytes(r, c.served); });
        // The digest is that of the served bytes, so the source passes its own check and the
        // refusal must come from reading the tensor. That is why the error names the .bin file.
        FileInfo source = info(c.served, server.url("/model.safetensors"));
        auto done = run_files(packs(), {{std::string(kSource), source}});
        ASSERT_FALSE(done) << c.what;
        EXPECT_NE(done.error().find(c.error_part), std::string::npos) << c.what << ": " << done.error();
        EXPECT_TRUE(done.error().starts_with("verify:text_multilingual_dense.bin: ")) << done.error();
        // Nothing is installed and nothing is left over.
        EXPECT_TRUE(fs::is_empty(packs())) << c.what;
    }

    // The compiled-in catalogue has no digest of the made file (the one figure known for it
    // was never reproduced), so any weights of a verified source of the right form install
    // as exactly its tensor.
    {
        HttpServer server([&](const HttpRequest& r) { return testsupport::serve_bytes(r, good); });
        auto done = run_files(packs(), {{std::string(kSource), info(good, server.url("/model.safetensors"))}});
        ASSERT_TRUE(done) << done.error();
        // The installed file is the tensor's data without the header.
        EXPECT_EQ(testsupport::read_file(packs() / std::string(kDense)), good.substr(120));
        // Exactly one entry in the folder: neither the source nor a partial file stays behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(packs()), fs::directory_iterator()), 1);
        fs::remove(packs() / std::string(kDense));
    }

    // A source whose own digest does not match is refused before anything is made of it.
    HttpServer other([&](const HttpRequest& r) { return testsupport::serve_bytes(r, corrupt(5000, 'x')); });
    // The altered byte leaves the header valid, so only the source's digest catches it, and the
    // error names the .safetensors file this time.
    auto mismatch = run_files(packs(), {{std::string(kSource), info(good, other.url("/model.safetensors"))}});
    EXPECT_EQ(mismatch, fail("verify:text_multilingual_dense.safetensors: the file did not match its checksum"));
    EXPECT_TRUE(fs::is_empty(packs()));

    // Made from a verified source: the tensor's bytes, verified by the made file's digest.
    auto derived = modelpacks::derived_from(kSource);
    // From here on derive_file is called directly, without a server, which lets the test choose
    // the made file's entry.
    ASSERT_TRUE(derived);
    const fs::path at = dir_ / "source.safetensors";
    testsupport::write_file(at, good);
    const std::string data = good.substr(120);
    FileInfo dense = info(data, "");
    // The made file has no address to be fetched from.
    dense.url.reset();
    ASSERT_TRUE(modelpacks::derive_file(packs(), at, *derived, dense));
    EXPECT_EQ(testsupport::read_file(packs() / std::string(kDense)), data);
    EXPECT_EQ(std::distance(fs::directory_iterator(packs()), fs::directory_iterator()), 1);
    // A digest that a catalogue gives for the made file is checked.
    fs::remove(packs() / std::string(kDense));
    FileInfo confirmed = dense;
    confirmed.sha256 = std::string(64, '0');
    EXPECT_EQ(modelpacks::derive_file(packs(), at, *derived, confirmed),
              fail("verify:the file did not match its checksum"));
    EXPECT_TRUE(fs::is_empty(packs()));
    // A catalogue size other than the tensor's is refused.
    fs::remove(packs() / std::string(kDense));
    // The digest still fits the tensor; only the size, now 1,572,865, is wrong.
    dense.size += 1;
    auto sized = modelpacks::derive_file(packs(), at, *derived, dense);
    ASSERT_FALSE(sized);
    EXPECT_NE(sized.error().find("not the tensor's 1572864"), std::string::npos) << sized.error();
    EXPECT_TRUE(fs::is_empty(packs()));
}

TEST_F(Download, ChecksFreeSpaceForTheRemainderAndATenthMore) {
    std::string content = content_of(1'000);
    HttpServer server([&](const HttpRequest& r) { return testsupport::serve_bytes(r, content); });
    FileInfo i = info(content, server.url("/m"));
    // 1,000 bytes and a tenth more make 1,100, so 1,099 is one too few. The error gives the need
    // first, then what is free.
    options_.free_space = [](std::string_view) { return std::optional<uint64_t>(1'099); };
    auto refused = run(i);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "space:1100:1099");
    EXPECT_TRUE(server.requests().empty());
    // The space check comes before everything else: no request and no event precede the refusal.
    EXPECT_TRUE(events().empty());
    // Exactly the needed amount is enough.
    options_.free_space = [](std::string_view) { return std::optional<uint64_t>(1'100); };
    EXPECT_TRUE(run(i));
}

TEST_F(Download, FailsAtOnceOnAMissingFileAndRefusesOversizedBodies) {
    std::string content = content_of(50'000);
    HttpServer server([&](const HttpRequest& r) {
        if (r.target == "/missing") {
            HttpReply reply;
            reply.status = 404;
            return reply;
        }
        // Serves 11 bytes more than the catalogue's 50,000.
        return testsupport::serve_bytes(r, content + "extra bytes");
    });
    auto missing = run(info(content, server.url("/missing")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "net:model.onnx: the server answered HTTP 404");
    // With a single source, a 404 ends the run without a retry.
    EXPECT_EQ(server.requests().size(), 1u);

    FileInfo i = info(content, server.url("/big"));
    auto big = run(i);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "verify:model.onnx: the server sent more than the file's size");
    // Bytes from a body of the wrong length are not kept for a later resume.
    EXPECT_FALSE(fs::exists(part(i)));
}

// Three sources on loopback servers standing for the repository, the hub and its
// mirror; each server's handler is made for its position (0, 1, 2).
struct Sources {
    HttpServer repository, hub, mirror;
    explicit Sources(const std::function<testsupport::HttpHandler(int)>& handler_for)
        : repository(handler_for(0)), hub(handler_for(1)), mirror(handler_for(2)) {}
    void use(modelpacks::DownloadOptions& options) const {
        options.sources.race_prefix = "http://";
        options.sources.repository_base = repository.url("/repo/");
        options.sources.hub_prefix = hub.url("/");
        options.sources.mirror_base = mirror.url("/mirror/");
    }
    // Begins with the hub prefix, so it leads to all three sources: the repository is asked for
    // /repo/model.onnx, and the mirror for /mirror/ followed by the path after the prefix.
    std::string manifest_url() const { return hub.url("/org/model/resolve/main/model.onnx"); }
};

// The positions of the sources that got a download request, in arrival order.
class Arrivals {
public:
    // Records `me` and answers how many requests it had before.
    size_t add(int me) {
        // Handlers may run at the same time; counting and adding under one lock gives each request
        // its own number.
        std::lock_guard lock(lock_);
        auto before = static_cast<size_t>(std::count(order_.begin(), order_.end(), me));
        order_.push_back(me);
        return before;
    }
    std::vector<int> order() {
        std::lock_guard lock(lock_);
        return order_;
    }

private:
    std::mutex lock_;
    std::vector<int> order_;
};

TEST_F(Download, ListsItsSourcesByTheManifestAddress) {
    using List = std::vector<std::string>;
    // This build knows no maker's repository: a hub file has the hub and its mirror.
    const modelpacks::DownloadSources defaults;
    // The mirror's address is the hub's with the prefix exchanged and the path kept.
    EXPECT_EQ(modelpacks::download_sources("f.onnx", "https://huggingface.co/o/m/resolve/r/f.onnx", defaults),
              (List{"https://huggingface.co/o/m/resolve/r/f.onnx", "https://hf-mirror.com/o/m/resolve/r/f.onnx"}));
    // An address outside the hub has no counterpart on the mirror.
    EXPECT_EQ(modelpacks::download_sources("f.onnx", "https://other.example/f.onnx", defaults),
              (List{"https://other.example/f.onnx"}));

    modelpacks::DownloadSources s;
    s.repository_base = "https://repo.example/r/";
    s.hub_prefix = "https://hub.example/";
    s.mirror_base = "https://mirror.example/";
    EXPECT_EQ(
        modelpacks::download_sources("f.onnx", "https://hub.example/o/m/f.onnx", s),
        (List{"https://repo.example/r/f.onnx", "https://hub.example/o/m/f.onnx", "https://mirror.example/o/m/f.onnx"}));
    // The repository is addressed by file name alone, so it is listed for an address outside the
    // hub too.
    EXPECT_EQ(modelpacks::download_sources("f.onnx", "https://other.example/f.onnx", s),
              (List{"https://repo.example/r/f.onnx", "https://other.example/f.onnx"}));
    // Under the default race prefix an http address stands alone: not even the repository joins
    // it.
    EXPECT_EQ(modelpacks::download_sources("f.onnx", "http://hub.example/f.onnx", s),
              (List{"http://hub.example/f.onnx"}));
}

TEST_F(Download, TheRaceTakesTheFastestUsableSource) {
    std::string content = content_of(90'000);
    struct Case {
        const char* name;
        int winner;  // 0 repository, 1 hub, 2 mirror
        bool html;   // the losers answer pages instead of being slow
    };
    for (Case c : {Case{"slow losers", 2, false}, Case{"pages lose", 1, true}}) {
        SCOPED_TRACE(c.name);
        clear_packs();
        Arrivals arrivals;
        auto handler_for = [&](int me) {
            return [&, me](const HttpRequest& r) {
                if (!is_probe(r)) arrivals.add(me);
                HttpReply reply = testsupport::serve_bytes(r, content);
                // Only the losers' probes are altered. Their downloads would succeed, so the
                // arrival order alone shows which source was chosen.
                if (is_probe(r) && me != c.winner) {
                    if (c.html) {
                        reply.status = 200;
                        // A page sent with status 200 may arrive first, but it must not win.
                        reply.headers = {{"Content-Type", "text/html"}};
                    } else {
                        // Still within the race limit of 1,500 ms, so these sources lose by being
                        // later, not by running out of time.
                        reply.delay = 400ms;
                    }
                }
                return reply;
            };
        };
        Sources sources(handler_for);
        sources.use(options_);
        auto done = run(info(content, sources.manifest_url()));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(installed(), content);
        // One download request in all, and it went to the winner.
        EXPECT_EQ(arrivals.order(), std::vector<int>{c.winner});
        // The log line says that this host answered fastest. It gives the host only, which is the
        // same for all three servers.
        EXPECT_NE(log().find("模型下载并发选源：127.0.0.1 最快响应"), std::string::npos);
    }
}

TEST_F(Download, ServerErrorsAreRetriedWithBackOffOnTheNextSourceThenGiveUp) {
    std::string content = content_of(10'000);
    // Declared before the servers, whose handlers write to it, so that it outlives them.
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> hits;
    std::mutex hits_lock;
    auto handler_for = [&](int me) {
        return [&, me](const HttpRequest& r) {
            HttpReply reply;
            reply.status = 503;
            if (!is_probe(r)) {
                std::lock_guard lock(hits_lock);
                hits.emplace_back(me, std::chrono::steady_clock::now());
            }
            return reply;
        };
    };
    Sources sources(handler_for);
    sources.use(options_);
    // Makes the three waits at least 40, 80 and 160 ms, long enough to measure between the arrival
    // times.
    options_.timing.backoff_unit = 40ms;
    auto done = run(info(content, sources.manifest_url()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "net:model.onnx: the server answered HTTP 503");
    std::lock_guard lock(hits_lock);
    // The first attempt and three retries; then the run gives up.
    ASSERT_EQ(hits.size(), 4u);
    // Every probe failed, so the listed order stands, one source further each retry.
    EXPECT_EQ(hits[0].first, 0);
    EXPECT_EQ(hits[1].first, 1);
    EXPECT_EQ(hits[2].first, 2);
    EXPECT_EQ(hits[3].first, 0);
    // Delays of 1, 2 and 4 units.
    for (int k = 1; k < 4; ++k) EXPECT_GE(hits[k].second - hits[k - 1].second, 40ms * (1 << (k - 1)));
    // The events number the retries from 1.
    std::vector<uint64_t> retries;
    for (const auto& e : events()) {
        if (e.stage == "retrying") retries.push_back(e.retry);
    }
    EXPECT_EQ(retries, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_NE(log().find("次重试（目标 127.0.0.1）：the server answered HTTP 503"), std::string::npos);
}

// A source that says it has no such file leaves the file to the others, also when the
// race found no winner and the listed order stands; a refusing source is not asked again,
// and only a refusal by every source ends the file, with the last one's answer.
TEST_F(Download, ASourceWithoutTheFileLeavesItToTheOtherSources) {
    const std::string content = content_of(150'000);
    // `missing` answers 404 and `gone` 410. `stalls_once` is too slow on its first download
    // request and serves normally after that.
    enum What { serves, missing, gone, stalls_once };
    struct Case {
        const char* name;
        What what[3];  // repository, hub, mirror
        std::optional<std::string> error;
        std::vector<int> order;  // the sources of the download requests
    };
    // In the second case the repository answers 404, the hub stalls, the mirror answers 404, and
    // the next attempt returns to the hub because the other two have refused. In the third the
    // mirror's 404 is reported, not the hub's 410, as the mirror was asked last.
    const Case cases[] = {
        {"the repository lacks it", {missing, serves, serves}, std::nullopt, {0, 1}},
        {"the hub stalls, the mirror lacks it", {missing, stalls_once, missing}, std::nullopt, {0, 1, 2, 1}},
        {"every source lacks it", {missing, gone, missing}, "net:model.onnx: the server answered HTTP 404", {0, 1, 2}},
        {"gone everywhere", {gone, missing, gone}, "net:model.onnx: the server answered HTTP 410", {0, 1, 2}},
    };
    // Shorter than the probes' delay of 400 ms, so the race ends without a winner and the listed
    // order applies.
    options_.timing.race_limit = 100ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_packs();
        Arrivals arrivals;
        auto handler_for = [&](int me) {
            return [&, me](const HttpRequest& r) {
                HttpReply reply = testsupport::serve_bytes(r, content);
                if (is_probe(r)) {
                    reply.delay = 400ms;  // no probe answers within the race
                    return reply;
                }
                size_t seen = arrivals.add(me);
                if (c.what[me] == missing || c.what[me] == gone) {
                    reply = HttpReply{};
                    reply.status = c.what[me] == missing ? 404 : 410;
                } else if (c.what[me] == stalls_once && seen == 0) {
                    // At 6,000 bytes a second the 150,000 bytes would take 25 s; the stall window
                    // of 300 ms ends the attempt long before.
                    reply.rate = 6'000;
                }
                return reply;
            };
        };
        Sources sources(handler_for);
        sources.use(options_);
        auto done = run(info(content, sources.manifest_url()));
        if (c.error) {
            EXPECT_EQ(done, fail(*c.error));
            EXPECT_FALSE(fs::exists(packs() / std::string(kName)));
        } else {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(installed(), content);
        }
        EXPECT_EQ(arrivals.order(), c.order);
    }
    // The line says that the source does not have the file, names its host and answer, and then
    // gives the host used instead.
    EXPECT_NE(log().find("模型下载源没有这个文件（127.0.0.1，the server answered HTTP 404），改用 127.0.0.1"),
              std::string::npos)
        << log();
}

TEST_F(Download, AConnectionThatKeepsDroppingAfterProgressIsRetriedSixtyTimesOnOneSource) {
    // 61 connections of 70,000 bytes bring 4,270,000 and leave 50,000 missing, so the download
    // cannot finish before its retries are used up.
    std::string content = content_of(61 * 70'000 + 50'000);
    HttpServer server([&](const HttpRequest& r) {
        HttpReply reply = testsupport::serve_bytes(r, content);
        reply.drop_after = 70'000;
        return reply;
    });
    FileInfo i = info(content, server.url("/m"));
    auto done = run(i);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("net:model.onnx: download interrupted: ")) << done.error();
    // The first request and 60 retries. Attempts that bring no bytes, as with the HTTP 503 answers
    // above, end after three retries instead.
    EXPECT_EQ(server.requests().size(), 61u);
    // The partial file keeps what came, for the next run.
    EXPECT_EQ(fs::file_size(part(i)), 61u * 70'000u);
    uint64_t last_retry = 0;
    for (const auto& e : events()) {
        if (e.stage == "retrying") last_retry = e.retry;
    }
    EXPECT_EQ(last_retry, 60u);
}

TEST_F(Download, AShortBodyIsRetriedAndResumed) {
    std::string content = content_of(150'000);
    std::atomic<int> seen{0};
    HttpServer server([&](const HttpRequest& r) {
        HttpReply reply = testsupport::serve_bytes(r, content);
        // The body ends without a connection error, so only the byte count shows that something is
        // missing.
        if (seen++ == 0) reply.body.resize(100'000);  // a clean end, too early
        return reply;
    });
    ASSERT_TRUE(run(info(content, server.url("/m"))));
    EXPECT_EQ(installed(), content);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The 100,000 bytes that came are kept, and the second request asks for the rest.
    EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=100000-");
    EXPECT_NE(log().find("the connection closed after 100000 of 150000 bytes"), std::string::npos);
}

TEST_F(Download, HtmlAndRefusedResumesAreRetried) {
    std::string content = content_of(80'000);
    std::atomic<int> seen{0};
    HttpServer server([&](const HttpRequest& r) {
        int n = seen++;
        HttpReply reply = testsupport::serve_bytes(r, content);
        // Three requests in turn: a page instead of the file, a refused resume, then an honest
        // answer.
        if (n == 0) {
            reply.status = 200;
            reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            reply.body = "<html>sign in</html>";
        } else if (n == 1) {
            reply.status = 416;
            reply.body.clear();
        }
        return reply;
    });
    FileInfo i = info(content, server.url("/m"));
    // A partial file is needed so that there is a resume to refuse.
    testsupport::write_file(part(i), std::string_view(content).substr(0, 1000));
    ASSERT_TRUE(run(i));
    EXPECT_EQ(installed(), content);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Still 1,000: the page's bytes were neither added to the partial file nor put in its place.
    EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=1000-");
    EXPECT_FALSE(requests[2].header("Range"));  // the 416 deleted the partial file
    std::string text = log();
    EXPECT_NE(text.find("the server returned an HTML page instead of the model file"), std::string::npos);
    EXPECT_NE(text.find("the server refused to resume; starting over"), std::string::npos);
}

TEST_F(Download, ASlowSourceStallsAndTheNextAttemptUsesTheNextSource) {
    std::string content = content_of(120'000);
    auto handler_for = [&](int me) {
        return [&, me](const HttpRequest& r) {
            HttpReply reply = testsupport::serve_bytes(r, content);
            // The repository answers its probe at once and wins the race, but its body crawls.
            if (me == 0 && !is_probe(r)) reply.rate = 6'000;
            // Holds back the other source's probe, so that the slow one is chosen first on every
            // run.
            if (me == 1 && is_probe(r)) reply.delay = 300ms;
            return reply;
        };
    };
    HttpServer repository(handler_for(0)), other(handler_for(1));
    options_.sources.race_prefix = "http://";
    options_.sources.repository_base = repository.url("/repo/");
    // Matches no address, so no mirror is listed and exactly two sources remain.
    options_.sources.hub_prefix = "none";
    auto done = run(info(content, other.url("/m")));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(installed(), content);
    EXPECT_EQ(downloads(repository).size(), 1u);
    auto rest = downloads(other);
    ASSERT_EQ(rest.size(), 1u);
    // Where the resume starts depends on timing, so only the form of the header is checked.
    EXPECT_TRUE(rest[0].header("Range").value_or("").starts_with("bytes=")) << "resumes what the slow source sent";
    std::string text = log();
    size_t at = text.find("download stalled (");
    ASSERT_NE(at, std::string::npos) << text;
    // "download stalled (" has 18 characters; stoull reads the number after it and stops at the
    // first character that is not a digit.
    uint64_t rate = std::stoull(text.substr(at + 18));
    // Loose bounds around the 6,000 bytes a second that the server sends.
    EXPECT_GT(rate, 2'000u);
    EXPECT_LT(rate, 12'288u);
}

TEST_F(Download, CancellingDuringABackOffEndsAtOnceAndKeepsThePartialFile) {
    std::string content = content_of(100'000);
    HttpServer server([&](const HttpRequest& r) {
        HttpReply reply = testsupport::serve_bytes(r, content);
        // Each connection brings 1,000 bytes and breaks, which leads to the first back-off.
        reply.drop_after = 1'000;
        return reply;
    });
    // Waiting out a back-off of ten minutes would outlast the test program's own limit: the
    // wait is sliced, so the cancel ends it within a slice.
    options_.timing.backoff_unit = 10min;
    options_.timing.slice = 50ms;
    std::thread canceller;
    // The hook runs inside record() with its lock held, so it only starts a thread. The cancel
    // then comes 100 ms later, when the download is already waiting.
    on_event_ = [&](const Event& e) {
        if (e.stage != "retrying") return;
        // Assigning to a thread that is still joinable would end the program. The first back-off
        // lasts ten minutes and is cancelled, so no second retrying event comes.
        canceller = std::thread([&] {
            std::this_thread::sleep_for(100ms);
            cancel_ = true;
        });
    };
    FileInfo i = info(content, server.url("/m"));
    auto done = run(i);
    canceller.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "cancelled");
    // The bytes of the one broken connection remain for a later run.
    EXPECT_EQ(fs::file_size(part(i)), 1'000u);
}

TEST_F(Download, CancellingDuringABodyStopsPromptly) {
    // The body takes 50 s at that rate: a download that ran on after the cancel would have
    // more of it than the few seconds' worth a loaded machine's late wake-ups let through.
    std::string content = content_of(1'000'000);
    HttpServer server([&](const HttpRequest& r) {
        HttpReply reply = testsupport::serve_bytes(r, content);
        reply.rate = 20'000;
        return reply;
    });
    std::thread canceller([&] {
        // Leaves time for about 14,000 bytes, so that a speed can be measured and reported before
        // the cancel.
        std::this_thread::sleep_for(700ms);
        cancel_ = true;
    });
    FileInfo i = info(content, server.url("/m"));
    auto done = run(i);
    canceller.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "cancelled");
    // A quarter is 250,000 bytes, which the server needs 12.5 s to send.
    EXPECT_LT(fs::file_size(part(i)), content.size() / 4);
    uint64_t speed = 0;
    for (const auto& e : events()) speed = std::max(speed, e.speed);
    // Loose bounds around the server's 20,000; a figure in another unit, such as bytes per slice
    // or bits, would fall outside them.
    EXPECT_GT(speed, 5'000u);
    EXPECT_LT(speed, 80'000u);
}

TEST_F(Download, FilesFinishedBeforeAFailureStayInstalled) {
    std::string first = content_of(90'000), second = content_of(40'000);
    HttpServer server([&](const HttpRequest& r) {
        if (r.target == "/first") return testsupport::serve_bytes(r, first);
        HttpReply reply;
        reply.status = 404;
        return reply;
    });
    // Files are fetched in the order given, so a.onnx is installed before b.onnx fails.
    auto done =
        run_files(packs(), {{"a.onnx", info(first, server.url("/first"))}, {"b.onnx", info(second, server.url("/b"))}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "net:b.onnx: the server answered HTTP 404");
    EXPECT_EQ(testsupport::read_file(packs() / "a.onnx"), first);
    EXPECT_FALSE(fs::exists(packs() / "b.onnx"));
    bool first_done = false;
    for (const auto& e : events()) {
        // 90,000 + 40,000 = 130,000 on each event: the total covers the whole run from the start.
        EXPECT_EQ(e.total, first.size() + second.size());
        if (e.file == "b.onnx") {
            // The second file's count goes on from the first file's 90,000 instead of starting at
            // 0.
            EXPECT_GE(e.done, first.size());
        } else if (e.stage == "downloading" && e.done == first.size()) {
            first_done = true;
        }
    }
    EXPECT_TRUE(first_done);
}

TEST_F(Download, AFullDiskEndsTheDownloadWithoutRetrying) {
    // A volume of 64 KiB cannot hold the 300,000 bytes, so a write fails in the middle of the
    // body.
    testsupport::SmallTmpfs volume(64 * 1024);
    // Where such a volume cannot be set up, the test is skipped with the reason.
    if (!volume.ok()) GTEST_SKIP() << volume.why();
    std::string content = content_of(300'000);
    HttpServer server([&](const HttpRequest& r) { return testsupport::serve_bytes(r, content); });
    // Claims 1 GiB, so that the check before the download passes and the failing write itself has
    // to be reported.
    options_.free_space = [](std::string_view) { return std::optional<uint64_t>(1u << 30); };
    auto done = run_files(volume.path(), {{std::string(kName), info(content, server.url("/m"))}});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("space:model.onnx: ")) << done.error();
    // Another attempt would meet the same full disk, so there is just one request.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(DownloadPack, RefusesAnUnknownPack) {
    testsupport::TempDir dir;
    // No event callback is given: the pack's name is refused before any download.
    engine::Engine engine({dir.path(), dir / "t", dir / "m", dir / "m"}, "test", nullptr);
    std::atomic<bool> cancel{false};
    auto done = modelpacks::download_pack(dir / "m", "nope", cancel, engine);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "unknown pack");
}

TEST(DownloadPack, ReadsContentRanges) {
    using R = std::optional<std::pair<uint64_t, std::optional<uint64_t>>>;
    // The result is the first byte's position and the total. The end is not read, so "7-x" passes,
    // and "*" gives a start without a total. A plus sign is accepted before the total but not
    // before the start.
    const std::pair<std::string_view, R> cases[] = {
        {"bytes 100000000-176080658/176080659", R{{100'000'000, 176'080'659}}},
        {"bytes 5-9/*", R{{5, std::nullopt}}},
        {"bytes\t 0-0/+10", R{{0, 10}}},
        {"bytes 7-x/10", R{{7, 10}}},
        {"bytes */10", std::nullopt},
        {"bytes 5/10", std::nullopt},
        {"bytes 5-9", std::nullopt},
        {"items 5-9/10", std::nullopt},
        {"bytes 5-9/ten", std::nullopt},
        {"bytes +5-9/10", std::nullopt},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(modelpacks::parse_content_range(value), want) << value;
}

}  // namespace
