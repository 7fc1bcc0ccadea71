/*
 * Drives the pack commands (status, size, download, remove, cancel) against a loopback HTTP server
 * and checks their answers, the files left under data/models, the requests the server saw and the
 * progress events sent. Mirror makes the file bodies, writes a catalogue with their URLs, sizes
 * and digests, and publishes it through an environment variable; the commands then fetch from
 * Mirror::answer. One Mirror serves the whole suite, so its server and its slow flag are shared
 * between tests. The catalogue must be in place before the first command looks for it.
 */
#include <set>
#include <thread>

#include "httpserver.h"
#include "models/modelpacks.h"
#include "settings_fixture.h"
#include "testsupport.h"

namespace {

using settingstest::object;
namespace fs = std::filesystem;

using testsupport::sha256_hex;

// The pack files on a loopback server with ranged answers, described to the program by
// a catalogue of the user's own (ZL_MODEL_CATALOGUE), read once per program.
struct Mirror {
    Mirror()
        : faces(200'000, 'f'),
          large(2'000'000, 'l'),
          dense(testsupport::safetensors({"--metadata", "format=pt"})),
          server([this](const testsupport::HttpRequest& req) { return answer(req); }) {
        // Seven more per byte and one more every 251 bytes keep neighbouring stretches different,
        // so a resume joined at the wrong offset would show in the content comparison and in the
        // digest. Byte 300 is 300 * 7 + 1 = 2101, cut to 8 bits: 53.
        for (size_t i = 0; i < faces.size(); ++i) faces[i] = static_cast<char>(i * 7 + i / 251);
        // Takes size and digest from the body itself, so they agree with what answer() sends. The
        // large file's entry is put together separately, with a digest not computed from its body;
        // AWrongChecksumInstallsNothing relies on that.
        auto entry = [&](std::string_view name, const std::string& target, const std::string& body) {
            return "\"" + std::string(name) + R"(":{"url":")" + server.url(target) + R"(","size":)" +
                   std::to_string(body.size()) + R"(,"sha256":")" + sha256_hex(body) + "\"}";
        };
        // The made file's digest is that of the tensor the tool wrote; its entry names only
        // that digest and keeps the compiled-in size.
        const std::string catalogue =
            R"({"files":{)" + entry("face_recognition_sface_2021dec.onnx", "/faces.onnx", faces) +
            R"(,"clip_vit_l14_vision_fp16.onnx":{"url":")" + server.url("/large.onnx") + R"(","size":)" +
            std::to_string(large.size()) + R"(,"sha256":")" + std::string(64, '0') + R"("},)" +
            entry("aesthetic_head_vit_l_14.json", "/head.json", head) + "," +
            entry("text_multilingual_qint8.onnx", "/text.onnx", text_model) + "," +
            entry("text_multilingual_tokenizer.json", "/tokenizer.json", tokenizer) + "," +
            entry("text_multilingual_dense.safetensors", "/2_Dense/model.safetensors", dense) +
            R"(,"text_multilingual_dense.bin":{"sha256":")" + sha256_hex(dense.substr(120)) +
            R"("}}})";
        testsupport::write_file(dir.path() / "catalogue.json", catalogue);
        // Set while the suite is being set up: once the catalogue has been read, a change of the
        // variable would not be seen.
        setenv("ZL_MODEL_CATALOGUE", (dir.path() / "catalogue.json").c_str(), 1);
    }
    testsupport::HttpReply answer(const testsupport::HttpRequest& req) {
        const std::string& body = req.target == "/faces.onnx"                  ? faces
                                  : req.target == "/head.json"                 ? head
                                  : req.target == "/text.onnx"                 ? text_model
                                  : req.target == "/tokenizer.json"            ? tokenizer
                                  : req.target == "/2_Dense/model.safetensors" ? dense
                                                                               : large;
        testsupport::HttpReply reply;
        reply.rate = slow ? 40'000 : 0;
        uint64_t from = 0;
        // Only the first number of the range counts: for bytes=300- stoull stops at the dash and
        // gives 300. The 200,000-byte faces file is then answered as 206 with Content-Range bytes
        // 300-199999/200000 and its last 199,700 bytes.
        if (auto range = req.header("Range"); range && range->starts_with("bytes=")) {
            from = std::stoull(range->substr(6));
            reply.status = 206;
            reply.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                          std::to_string(body.size() - 1) + "/" +
                                                          std::to_string(body.size())});
        }
        reply.headers.push_back({"Content-Type", "application/octet-stream"});
        reply.body = body.substr(from);
        return reply;
    }
    testsupport::TempDir dir;
    std::string faces, large;
    std::string dense;  // a safetensors file holding the dense projection
    std::string head = R"({"weight":[1,2],"bias":0})";
    std::string text_model = "a text model";
    std::string tokenizer = R"({"model":{}})";
    std::atomic<bool> slow{false};
    // Declared last so that it is built after the bodies and destroyed before them: its handler
    // reads those members through the captured this.
    testsupport::HttpServer server;
};

// The Mirror lives as long as the suite, not one test. The catalogue holds this server's addresses
// and is read once, so a new server for each test would leave the commands asking at an address
// that is gone.
class Packs : public settingstest::Commands {
protected:
    static void SetUpTestSuite() { mirror_ = new Mirror; }
    static void TearDownTestSuite() { delete mirror_; }
    static Mirror* mirror_;
};
Mirror* Packs::mirror_ = nullptr;

TEST_F(Packs, StatusSizeDownloadWithResumeAndRemove) {
    auto status = call("packs_status");
    ASSERT_TRUE(status);
    std::string ids;
    for (const auto& p : *status->get_array()) ids += *testsupport::member(p, "id").get_string() + " ";
    EXPECT_EQ(ids, "standard high ultra search eyes faces scenetext ");
    // "eyes" is made of compiled-in files only: installed exactly when the build carries them.
    for (const auto& p : *status->get_array()) {
        if (*p.find("id") == json::Value("eyes")) EXPECT_EQ(*p.find("installed"), *p.find("bundled"));
    }
    // A pack not installed names the folder and the files it needs there, and none refused.
    const std::string faces = R"({"id":"faces","installed":false,"bundled":false,"bytes":0,"available":true,"folder":")" +
                              (data / "models").string() +
                              R"(","needs":[{"file":"face_recognition_sface_2021dec.onnx","size":200000}],"refused":[]})";
    EXPECT_NE(text(status).find(faces), std::string::npos) << text(status);

    EXPECT_EQ(text(call("pack_size", object({{"id", "faces"}}))), "200000");
    // A partial download counts off what it holds.
    const auto& info = modelpacks::manifest().at("face_recognition_sface_2021dec.onnx");
    const fs::path part = modelpacks::part_path(data / "models", "face_recognition_sface_2021dec.onnx", info);
    fs::create_directories(data / "models");
    // These are the true first 300 bytes, so the file can still match its digest once the rest is
    // appended: 200,000 - 300 = 199,700 remain.
    testsupport::write_file(part, std::string_view(mirror_->faces).substr(0, 300));
    EXPECT_EQ(text(call("pack_size", object({{"id", "faces"}}))), "199700");

    auto downloaded = call("pack_download", object({{"id", "faces"}}));
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(text(downloaded), "null");
    EXPECT_EQ(testsupport::read_file(data / "models" / "face_recognition_sface_2021dec.onnx"), mirror_->faces);
    // A download that started over would also leave the right file, so the requests have to show
    // that one of them asked for the bytes from 300 on.
    bool resumed = false;
    for (const auto& r : mirror_->server.requests()) resumed = resumed || r.header("Range") == "bytes=300-";
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(sent->named("model-progress").empty());
    EXPECT_EQ(text(call("pack_size", object({{"id", "faces"}}))), "0");
    EXPECT_NE(text(call("packs_status")).find(R"({"id":"faces","installed":true)"), std::string::npos);

    EXPECT_EQ(text(call("pack_remove", object({{"id", "faces"}}))), "null");
    EXPECT_FALSE(fs::exists(data / "models" / "face_recognition_sface_2021dec.onnx"));
    // The whole status text is compared before and after: removing this pack of compiled-in files
    // answers null like a real removal but changes nothing.
    const std::string before = text(call("packs_status"));
    EXPECT_EQ(text(call("pack_remove", object({{"id", "eyes"}}))), "null");
    EXPECT_EQ(text(call("packs_status")), before);
    EXPECT_EQ(text(call("pack_remove", object({{"id", "nope"}}))), "error: unknown pack");
    EXPECT_EQ(text(call("pack_size", object({{"id", "nope"}}))), "error: unknown pack");
    EXPECT_EQ(text(call("pack_download", object({{"id", "nope"}}))), "error: unknown pack");
    EXPECT_FALSE(call("pack_size", object({})));
}

TEST_F(Packs, PacksThatCannotBeHadSayWhyAndFetchNothing) {
    // Nothing in this catalogue can verify the ultra model's files, nor the scene models'.
    const std::string status = text(call("packs_status"));
    for (std::string_view id : {"ultra", "scenetext"}) {
        const std::string head = R"({"id":")" + std::string(id) + R"(","installed":false,"bundled":false,"bytes":0,)";
        auto at = status.find(head);
        ASSERT_NE(at, std::string::npos) << status;
        EXPECT_TRUE(status.substr(at + head.size()).starts_with(R"("available":false,"reason":")")) << status;
        const std::string size = text(call("pack_size", object({{"id", std::string(id)}})));
        EXPECT_TRUE(size.starts_with("error: not available in this build: ")) << size;
        // The download has to fail with the same text as the size question and without a request
        // reaching the server, so the count is taken just before it.
        const size_t before = mirror_->server.requests().size();
        EXPECT_EQ(text(call("pack_download", object({{"id", std::string(id)}}))), size);
        EXPECT_EQ(mirror_->server.requests().size(), before);
    }
    EXPECT_NE(status.find(R"({"id":"search","installed":false,"bundled":false,"bytes":0,"available":true,"folder":)"),
              std::string::npos)
        << status;
}

TEST_F(Packs, SearchInstallsWithItsDenseProjectionMadeFromTheSafetensorsFile) {
    // Counts what is downloaded, not what is installed: 12 bytes of model, 12 of tokenizer and the
    // whole safetensors file, of which only the tensor is kept.
    const uint64_t want = mirror_->text_model.size() + mirror_->tokenizer.size() + mirror_->dense.size();
    EXPECT_EQ(text(call("pack_size", object({{"id", "search"}}))), std::to_string(want));
    auto downloaded = call("pack_download", object({{"id", "search"}}));
    ASSERT_TRUE(downloaded) << downloaded.error();
    const fs::path models = data / "models";
    EXPECT_EQ(testsupport::read_file(models / "text_multilingual_qint8.onnx"), mirror_->text_model);
    EXPECT_EQ(testsupport::read_file(models / "text_multilingual_tokenizer.json"), mirror_->tokenizer);
    // The first 120 bytes of the source are the safetensors length prefix and JSON header. The
    // installed file is the bare tensor data after them, the same slice whose digest the catalogue
    // gives.
    EXPECT_EQ(testsupport::read_file(models / "text_multilingual_dense.bin"), mirror_->dense.substr(120));
    // The source is not kept, and nothing half-made is left.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(models)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"text_multilingual_qint8.onnx", "text_multilingual_tokenizer.json",
                                            "text_multilingual_dense.bin"}));
    EXPECT_NE(text(call("packs_status")).find(R"({"id":"search","installed":true)"), std::string::npos);
    EXPECT_EQ(text(call("pack_size", object({{"id", "search"}}))), "0");
    // A source left half-way by a stopped download goes with the pack.
    testsupport::write_file(models / "text_multilingual_dense.safetensors.d12568dc7300.part", "half");
    EXPECT_EQ(text(call("pack_remove", object({{"id", "search"}}))), "null");
    EXPECT_TRUE(fs::is_empty(models));
}

TEST_F(Packs, AWrongChecksumInstallsNothing) {
    // The body has the catalogue's size but not its digest, so the download fails at the checksum,
    // and the file must not appear under its final name.
    auto r = call("pack_download", object({{"id", "high"}}));
    EXPECT_EQ(text(r), "error: verify:clip_vit_l14_vision_fp16.onnx: the file did not match its checksum");
    EXPECT_FALSE(fs::exists(data / "models" / "clip_vit_l14_vision_fp16.onnx"));
    EXPECT_NE(text(call("packs_status")).find(R"({"id":"high","installed":false)"), std::string::npos);
}

TEST_F(Packs, OneDownloadAtATimeAndCancel) {
    // Slowed before the download starts, so that it is still running during the next calls. invoke
    // gives back a future, where call waits for the answer.
    mirror_->slow = true;
    auto first = invoke("pack_download", object({{"id", "high"}}));
    // Wait until bytes flow.
    for (int i = 0; i < 200 && sent->named("model-progress").size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(text(call("pack_download", object({{"id", "faces"}}))), "error: another download is running");
    EXPECT_EQ(text(call("pack_remove", object({{"id", "high"}}))), "error: the pack is being downloaded");
    EXPECT_EQ(text(call("pack_cancel")), "null");
    // The cancelled download ends through its own future. The wait is bounded and asserted so that
    // get() below cannot block for ever.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(text(first.get()), "error: cancelled");
    // The Mirror is shared, so full speed is restored for the next download and for later tests.
    mirror_->slow = false;
    // The slot is free again; a stray cancel before a download has no effect.
    EXPECT_EQ(text(call("pack_cancel")), "null");
    EXPECT_EQ(text(call("pack_download", object({{"id", "faces"}}))), "null");
}

}  // namespace
