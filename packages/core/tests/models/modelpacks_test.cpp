// The model catalogue and packs on real folders: installed, compiled-in and missing
// states, the files to download, partial downloads and removal.
#include "models/modelpacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/seams.h"
#include "models/modelfiles.h"
#include "listedmodels.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using modelpacks::FileInfo;

// The catalogue as the packs use it: file, pack, size, whether it has an address, its digest
// (empty: no digest is known, so the file can never be installed by a download).
struct Row {
    std::string_view file;
    std::string_view pack;
    uint64_t size;
    bool url;
    std::string_view sha256;
};
const Row kCatalogue[] = {
    {"clip_vit_b32_vision_fp16.onnx", "standard", 176'080'659, true,
     "35c4e0fb0aeee527dcde1693520b214a34424a786babd530f35366bad5844efd"},
    {"clip_vit_b32_vision_int8.onnx", "standard", 88'648'877, true,
     "0ab0c1b3ace708e539633af1744d5a95247fe4e14d3e08ff197ef82a6cb9bd93"},
    {"aesthetic_head_vit_b_32.json", "standard", 10'570, false,
     "0a0f77e477c55f4c101127d177590739ca216702a2c73a96089864f9ef7c9623"},
    {"clip_vit_l14_vision_fp16.onnx", "high", 608'690'866, true, ""},
    {"aesthetic_head_vit_l_14.json", "high", 16'042, false,
     "716bb940b0045f3d7c54ab4a565f2d8afd6cfef47eb3cba005348b3c07d27066"},
    {"siglip_so400m_vision_fp16.onnx", "ultra", 857'201'964, false, ""},
    {"aesthetic_v25_head.json", "ultra", 23'964, false, ""},
    {"text_multilingual_qint8.onnx", "search", 135'336'307, true,
     "3bed77e83926519660b5c0833cb3321cfde952331edec4f7d501c7d384b8a8a7"},
    {"text_multilingual_tokenizer.json", "search", 1'961'847, true,
     "5b4e1a8171c81dfd666ae40265b9530c6e0b3d53923fe8ac493dcc84229adf81"},
    {"text_multilingual_dense.bin", "search", 1'572'864, false, ""},  // accepted by its derivation
    {"face_landmarks.onnx", "eyes", 4'920'995, false,
     "5ca0c6faa6323f208d783067f9cebe2e838b1e4bd21aa2eb904e809814059367"},
    {"face_blendshapes.onnx", "eyes", 1'883'710, false,
     "990db4c8d8389e986563274329ccc32a751d624d1aefc65d2d6490a7c85248fd"},
    {"face_recognition_sface_2021dec.onnx", "faces", 38'696'353, true,
     "0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79"},
    {"florence_vision_encoder_int8.onnx", "scenetext", 93'746'478, true,
     "d7876c1ab0f7ec11998942ca189e99a775c5a4a912b813c7745d0f6fa9343487"},
    {"florence_embed_tokens_int8.onnx", "scenetext", 39'390'433, true,
     "6b2258db1c8ee9b160576ccde3cd3814d83a2edaed0dd1c6ca9ff3c38fa62214"},
    {"florence_encoder_model_int8.onnx", "scenetext", 43'651'493, true,
     "f4ad7a68f1fb875d3bcf735ea14a7021b7ba7e83baf7cf10289881b4ed6d9b85"},
    {"florence_decoder_model_merged_int8.onnx", "scenetext", 98'177'697, true,
     "f22f52f980c33df0efa15932c2f3db6d9d3595ce6387eca938b8cfe23dc4c641"},
    {"florence_tokenizer.json", "scenetext", 2'297'961, true,
     "d69dcdb2323e124ac4f800cb9863ddccea0d7bb11e16125e8df3bd60f2f8aeac"},
    {"opusmt_encoder_model_int8.onnx", "scenetext", 52'726'553, true,
     "262c0319bd0d8a6570f287211bf962035788954f20697e022cd60aaf62209b9c"},
    {"opusmt_decoder_model_merged_int8.onnx", "scenetext", 60'013'018, true, ""},
    {"opusmt_tokenizer.json", "scenetext", 2'257'341, false, ""},
    {"face_detector_rfb640.onnx", "detect", 1'588'012, false,
     "8f4c659275977e7a3bfbfa339a9c769ad793df50f9c0baa8c14b11baa1646430"},
};

// Generated stand-ins for the eight compiled-in files, as a build with the real files has them.
std::vector<std::pair<std::string, std::string>> standins() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto name : modelfiles::kEmbeddedNames) out.emplace_back(name, "stand-in of " + std::string(name));
    return out;
}

void touch(const fs::path& p, uint64_t size = 1) {
    testsupport::write_file(p, std::string(size, 'x'));
}

// The files now in `folder` as the catalogue's files of their names while it lives, so
// that stand-ins put there count as the listed files.
modelpacks::ScopedCatalogue listed(const fs::path& folder) {
    return modelpacks::ScopedCatalogue(testsupport::listed_catalogue(folder));
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// The catalogue with a digest for every file, and an address for every file a build does not
// compile in, as a catalogue of the user's own that mirrors every file would have it.
modelpacks::Manifest with_every_digest() {
    modelpacks::Manifest m = modelpacks::manifest();
    for (auto& [name, info] : m) {
        if (info.sha256.empty()) info.sha256 = std::string(64, 'a');
        if (!info.url && std::ranges::find(modelfiles::kEmbeddedNames, name) == std::end(modelfiles::kEmbeddedNames)) {
            info.url = "https://mirror.invalid/" + name;
        }
    }
    return m;
}

// Only whether each pack is installed and bundled.
std::vector<modelpacks::PackStatus> folder_state(std::vector<modelpacks::PackStatus> st) {
    for (auto& s : st) {
        s.available = true;
        s.reason.clear();
        s.needs.clear();
        s.refused.clear();
    }
    return st;
}

TEST(ModelCatalogue, HoldsEveryPackFileWithItsSizeAndAddress) {
    const auto& m = modelpacks::manifest();
    // Besides the pack files, the source the text search's dense projection is made from.
    ASSERT_EQ(m.size(), std::size(kCatalogue) + 1);
    const auto& source = m.at("text_multilingual_dense.safetensors");
    EXPECT_EQ(source.size, 1'572'984u);
    EXPECT_EQ(source.sha256, "d12568dc7300970a4d3dbb49068ad16cd89b99840b74b026f8e48071e9414f74");
    EXPECT_EQ(source.url, "https://huggingface.co/sentence-transformers/clip-ViT-B-32-multilingual-v1/resolve/"
                          "58edf8cada9e398793dca955574a48cbb7f18be2/2_Dense/model.safetensors");
    auto derived = modelpacks::derived_from("text_multilingual_dense.safetensors");
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->file, "text_multilingual_dense.bin");
    EXPECT_EQ(derived->rows * derived->cols * 4, m.at("text_multilingual_dense.bin").size);
    EXPECT_FALSE(modelpacks::derived_from("text_multilingual_dense.bin"));
    std::set<std::string_view> no_address;
    for (const auto& row : kCatalogue) {
        auto it = m.find(row.file);
        ASSERT_NE(it, m.end()) << row.file;
        EXPECT_EQ(it->second.size, row.size) << row.file;
        EXPECT_EQ(it->second.url.has_value(), row.url) << row.file;
        EXPECT_EQ(it->second.sha256, row.sha256) << row.file;
        if (it->second.url) {
            EXPECT_TRUE(it->second.url->starts_with("https://")) << row.file;
        }
        if (!row.url) no_address.insert(row.file);
        auto pack = modelpacks::pack_by_name(row.pack);
        ASSERT_TRUE(pack.has_value()) << row.pack;
        EXPECT_NE(std::ranges::find(pack->files, row.file), pack->files.end()) << row.file;
    }
    // The files without an address are the eight that a build compiles in, with the same sizes, and the
    // SigLIP encoder, which has no public source.
    std::set<std::string_view> want(std::begin(modelfiles::kEmbeddedNames), std::end(modelfiles::kEmbeddedNames));
    want.insert("siglip_so400m_vision_fp16.onnx");
    EXPECT_EQ(no_address, want);
    for (const auto& f : modelfiles::build_table()) EXPECT_EQ(f.bytes.size(), m.at(std::string(f.name)).size);
    // Every address is on the model hub, under one "https://" + host + "/" prefix, and names a repository,
    // a fixed revision (40 hexadecimal digits, never a branch) and a file.
    std::set<std::string> hosts;
    for (const auto& [name, info] : m) {
        if (!info.url) continue;
        hosts.insert(info.url->substr(0, info.url->find('/', 8) + 1));
        const auto at = info.url->find("/resolve/");
        ASSERT_NE(at, std::string::npos) << *info.url;
        const std::string revision = info.url->substr(at + 9, info.url->find('/', at + 9) - at - 9);
        EXPECT_EQ(revision.size(), 40u) << *info.url;
        EXPECT_TRUE(std::ranges::all_of(revision, [](unsigned char c) { return std::isxdigit(c) && !std::isupper(c); }))
            << *info.url;
    }
    EXPECT_EQ(hosts.size(), 1u);
    std::vector<std::string_view> ids;
    for (const auto& p : modelpacks::packs()) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string_view>{"standard", "high", "ultra", "search", "eyes", "faces", "detect",
                                                   "scenetext"}));
    EXPECT_FALSE(modelpacks::pack_by_name("Standard").has_value());
    EXPECT_FALSE(modelpacks::pack_by_name("").has_value());
}

TEST(ModelCatalogue, ParsesEntriesStrictly) {
    const std::string sha(64, 'A');
    auto ok = modelpacks::parse_manifest(R"({"files":{"a.onnx":{"url":"https://h/a","size":5,"sha256":")" + sha +
                                         R"(","source":"x","license":"MIT"},"b.json":{"size":0,"bundled":true}}})");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->at("a.onnx"), (FileInfo{"https://h/a", 5, sha}));
    EXPECT_EQ(ok->at("b.json"), (FileInfo{std::nullopt, 0, ""}));

    struct Case {
        std::string text;
        std::string error_part;
    };
    const Case bad[] = {
        {R"({"files":{"a":{"url":"https://h/a"}}})", "a: \"size\" is missing"},
        {R"({"files":{"a":{"size":-1}}})", "a: \"size\""},
        {R"({"files":{"a":{"size":1,"sha256":"abc"}}})", "a: \"sha256\" is not 64 hexadecimal digits"},
        {R"({"files":{"a":{"size":1,"sha256":")" + std::string(63, 'a') + "g\"}}}", "a: \"sha256\""},
        {R"({"files":{"a":{"size":1,"url":7}}})", "a: \"url\" is not a text"},
        {R"({"files":{"a":3}})", "a: the entry is not an object"},
        {R"({"models":{}})", "no object \"files\""},
        {R"({"files":{})", ""},
    };
    for (const auto& c : bad) {
        auto r = modelpacks::parse_manifest(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

// A catalogue of the user's own changes only the fields its entries name; an entry it
// cannot use is left out by name, and the rest of the file still applies.
TEST(ModelCatalogue, AUserCatalogueAddsAddressesAndDigestsToTheEntries) {
    const std::string a(64, 'a'), b(64, 'b');
    const modelpacks::Manifest base = {{"m.onnx", FileInfo{"https://hub/m.onnx", 100, a}},
                                       {"h.json", FileInfo{std::nullopt, 7, ""}}};
    std::vector<std::string> refused;
    auto merged = modelpacks::merge_catalogue(base,
                                              R"({"files":{
        "m.onnx":{"url":"https://mine/m.onnx","source":"my mirror"},
        "h.json":{"sha256":")" + b + R"("},
        "new.onnx":{"url":"https://mine/new.onnx","size":9,"sha256":")" + a + R"("},
        "nosize.onnx":{"url":"https://mine/nosize.onnx"},
        "badsha.onnx":{"size":1,"sha256":"abc"},
        "m2.onnx":7}})",
                                              refused);
    ASSERT_TRUE(merged) << merged.error();
    const modelpacks::Manifest want = {{"m.onnx", FileInfo{"https://mine/m.onnx", 100, a}},
                                       {"h.json", FileInfo{std::nullopt, 7, b}},
                                       {"new.onnx", FileInfo{"https://mine/new.onnx", 9, a}}};
    EXPECT_EQ(*merged, want);
    EXPECT_EQ(refused, (std::vector<std::string>{"nosize.onnx: \"size\" is missing or not an unsigned integer",
                                                 "badsha.onnx: \"sha256\" is not 64 hexadecimal digits",
                                                 "m2.onnx: the entry is not an object"}));
    // A size of its own replaces the known one; a text that is no catalogue is refused whole.
    refused.clear();
    auto sized = modelpacks::merge_catalogue(base, R"({"files":{"m.onnx":{"size":5}}})", refused);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->at("m.onnx"), (FileInfo{"https://hub/m.onnx", 5, a}));
    EXPECT_FALSE(modelpacks::merge_catalogue(base, R"({"models":{}})", refused));
    EXPECT_FALSE(modelpacks::merge_catalogue(base, "{", refused));
    EXPECT_TRUE(refused.empty());
}

TEST(ModelPacks, StatusOfCompiledInInstalledAndMissingPacks) {
    testsupport::TempDir models;
    using S = modelpacks::PackStatus;
    {
        // Built with the eight files: "eyes" and "detect" come with the program.
        modelfiles::ScopedEmbedded table(standins());
        EXPECT_EQ(folder_state(modelpacks::packs_status(models.path())),
                  (std::vector<S>{{"standard", false, false, 0, true, ""},
                                  {"high", false, false, 0, true, ""},
                                  {"ultra", false, false, 0, true, ""},
                                  {"search", false, false, 0, true, ""},
                                  {"eyes", true, true, 0, true, ""},
                                  {"faces", false, false, 0, true, ""},
                                  {"detect", true, true, 0, true, ""},
                                  {"scenetext", false, false, 0, true, ""}}));
        // Either CLIP B/32 file installs "standard"; a folder under a name the catalogue
        // gives a digest for is not that file.
        touch(models / "clip_vit_b32_vision_int8.onnx");
        fs::create_directory(models / "face_recognition_sface_2021dec.onnx");
        const auto as_listed = listed(models.path());
        auto st = modelpacks::packs_status(models.path());
        EXPECT_TRUE(st[0].installed);
        EXPECT_FALSE(st[5].installed);
        EXPECT_FALSE(st[1].installed);
    }
    {
        // This build's own table, on an empty folder: "eyes" and "detect" come with the program,
        // and so do the aesthetic heads, but not the image encoders they score.
        auto st = folder_state(modelpacks::packs_status(models.path()));
        EXPECT_EQ(st[4], (S{"eyes", true, true, 0, true, ""}));
        EXPECT_EQ(st[6], (S{"detect", true, true, 0, true, ""}));
        EXPECT_EQ(st[1], (S{"high", false, false, 0, true, ""}));
    }
    // A build with nothing compiled in: those packs are neither installed nor bundled.
    modelfiles::ScopedEmbedded none({});
    auto st = folder_state(modelpacks::packs_status(models.path()));
    ASSERT_EQ(st.size(), 8u);
    EXPECT_EQ(st[4], (S{"eyes", false, false, 0, true, ""}));
    EXPECT_EQ(st[6], (S{"detect", false, false, 0, true, ""}));
    EXPECT_FALSE(st[0].installed) << "the aesthetic head of \"standard\" is missing";
    touch(models / "face_landmarks.onnx");
    touch(models / "face_blendshapes.onnx");
    const auto as_listed = listed(models.path());
    EXPECT_EQ(folder_state(modelpacks::packs_status(models.path()))[4], (S{"eyes", true, false, 0, true, ""}));
}

TEST(ModelPacks, AFileThatIsNotTheListedOneLeavesItsPackToDownloadAndIsHashedOnceWhileUnchanged) {
    using namespace std::chrono_literals;
    testsupport::TempDir models;
    const std::string name = "face_recognition_sface_2021dec.onnx";
    const fs::path file = models / name;
    const auto faces = modelpacks::pack_by_name("faces").value();
    auto installed = [&] { return modelpacks::packs_status(models.path())[5].installed; };
    // While the file cannot be opened, a verdict can only come from memory.
    auto from_memory = [&] { return seams::ScopedFault(seams::FsOp::open, EIO, file.string()); };
    // Bytes of the same length, written over the file in place: the same inode and size.
    const std::string right = "the listed bytes", wrong = "THE LISTED BYTES";
    auto put = [&](const std::string& bytes, fs::file_time_type when) {
        testsupport::write_file(file, bytes);
        fs::last_write_time(file, when);
    };
    const auto t0 = fs::last_write_time(models.path()) - 1h;
    put(right, t0);
    const auto as_listed = listed(models.path());
    EXPECT_TRUE(installed());
    EXPECT_EQ(modelpacks::pack_size(models.path(), "faces").value(), 0u);
    {
        // Unchanged: the digest remembered answers, the file is not read again.
        const auto unreadable = from_memory();
        EXPECT_TRUE(installed()) << "hashed again while unchanged";
    }

    // Rewritten with its modification time set back to the one checked: still another file,
    // for the status and for a load alike.
    put(wrong, t0);
    EXPECT_FALSE(installed()) << "the verdict on the bytes written over it was kept";
    put(right, t0);
    EXPECT_EQ(modelfiles::read_bytes(models.path(), name).value(), right);
    put(wrong, t0);
    auto loaded = modelfiles::read_bytes(models.path(), name);
    ASSERT_FALSE(loaded) << "loaded bytes that were never checked";
    EXPECT_NE(loaded.error().find(file.string() + ": refused: "), std::string::npos) << loaded.error();

    // Another file: its pack is to be downloaded, that file included, so the download replaces it.
    put(wrong, t0 + 1s);
    EXPECT_FALSE(installed());
    auto files = modelpacks::pack_files(models.path(), faces).value();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, name);
    EXPECT_EQ(modelpacks::pack_size(models.path(), "faces").value(), modelpacks::manifest().at(name).size);
    put(right, t0 + 2s);
    EXPECT_TRUE(installed());
    EXPECT_TRUE(modelpacks::pack_files(models.path(), faces).value().empty());

    // A load's check fills the same memory.
    put(right, t0 + 3s);
    EXPECT_EQ(modelfiles::read_bytes(models.path(), name).value(), right);
    const auto unreadable = from_memory();
    EXPECT_TRUE(installed()) << "the load's verdict was not remembered";
}

TEST(ModelPacks, AFileThatIsNotTheListedOneHasOneReasonForTheStatusTheLoadAndTheLog) {
    testsupport::TempDir models;
    const std::string name = "face_recognition_sface_2021dec.onnx";
    const fs::path file = models / name;
    const std::string right = "the listed bytes";
    testsupport::write_file(models / "catalogue.json",
                            R"({"files":{")" + name + R"(":{"size":16,"sha256":")" +
                                modelfiles::sha256_bytes(right).value() + R"("}}})");
    const modelpacks::ScopedCatalogue listed(models / "catalogue.json");
    testsupport::write_file(file, right);
    EXPECT_TRUE(modelpacks::packs_status(models.path())[5].installed);
    EXPECT_TRUE(modelpacks::packs_status(models.path())[5].refused.empty());
    const std::string refused = file.string() + ": refused: ";
    using Why = modelpacks::Refusal::Why;
    struct Case {
        std::string bytes;
        Why why;
        std::string text;
    };
    // The digest decides, for the status and for a load alike, whatever the length; the
    // status carries both lengths for the page.
    const std::string digest = "it does not match the SHA-256 checksum the model list gives for " + name;
    const std::string advice = ", so it is damaged or another file; remove it and download its pack again";
    const Case cases[] = {
        {"short", Why::digest, digest + advice},
        {std::string(40, 'x'), Why::digest, digest + advice},
        {"THE LISTED BYTES", Why::digest, digest + advice},
    };
    for (const Case& c : cases) {
        testsupport::write_file(file, c.bytes);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) {
            const auto st = modelpacks::packs_status(models.path())[5];
            EXPECT_FALSE(st.installed);
            ASSERT_EQ(st.refused.size(), 1u) << c.bytes;
            EXPECT_EQ(st.refused[0].file, name);
            EXPECT_EQ(st.refused[0].why, c.why) << c.bytes;
            EXPECT_EQ(st.refused[0].size, c.bytes.size());
            EXPECT_EQ(st.refused[0].listed, 16u);
            EXPECT_EQ(st.needs, std::vector<std::string>{name});
            auto loaded = modelfiles::read_bytes(models.path(), name);
            ASSERT_FALSE(loaded);
            EXPECT_NE(loaded.error().find(refused + c.text), std::string::npos) << loaded.error();
        }
        const std::string logged = testing::internal::GetCapturedStderr();
        const size_t at = logged.find(refused);
        ASSERT_NE(at, std::string::npos) << c.bytes << ": " << logged;
        EXPECT_EQ(logged.find(refused, at + 1), std::string::npos) << "told more than once: " << logged;
        EXPECT_NE(logged.find(refused + c.text), std::string::npos) << logged;
    }
}

TEST(ModelPacks, FilesToDownloadFollowTheClipRule) {
    modelfiles::ScopedEmbedded table(standins());
    testsupport::TempDir models;
    auto files_of = [&](std::string_view id) {
        std::vector<std::string> names;
        auto r = modelpacks::pack_files(models.path(), *modelpacks::pack_by_name(id));
        EXPECT_TRUE(r.has_value()) << r.error();
        for (const auto& [name, info] : r.value_or(decltype(r)::value_type{})) {
            EXPECT_EQ(info, modelpacks::manifest().at(name));
            names.push_back(name);
        }
        return names;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(files_of("standard"), V{"clip_vit_b32_vision_fp16.onnx"});
    EXPECT_EQ(files_of("eyes"), V{});
    EXPECT_EQ(files_of("scenetext"),
              (V{"florence_vision_encoder_int8.onnx", "florence_embed_tokens_int8.onnx",
                 "florence_encoder_model_int8.onnx", "florence_decoder_model_merged_int8.onnx",
                 "florence_tokenizer.json", "opusmt_encoder_model_int8.onnx", "opusmt_decoder_model_merged_int8.onnx"}));
    touch(models / "florence_tokenizer.json");
    touch(models / "clip_vit_b32_vision_int8.onnx");
    touch(models / "text_multilingual_qint8.onnx");
    const auto as_listed = listed(models.path());
    EXPECT_EQ(files_of("standard"), V{});
    EXPECT_EQ(files_of("scenetext").size(), 6u);
    EXPECT_EQ(files_of("search"), V{"text_multilingual_tokenizer.json"});
}

TEST(ModelPacks, ADerivedFileIsFetchedAsItsSource) {
    testsupport::TempDir models;
    auto files = modelpacks::pack_files(models.path(), *modelpacks::pack_by_name("search"));
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> names;
    for (const auto& [name, info] : *files) {
        EXPECT_EQ(info, modelpacks::manifest().at(name));
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"text_multilingual_qint8.onnx", "text_multilingual_tokenizer.json",
                                               "text_multilingual_dense.safetensors"}));
    // An address of the derived file's own (a mirror of the made file) is fetched as it is.
    auto m = modelpacks::manifest();
    m["text_multilingual_dense.bin"].url = "https://example.invalid/dense.bin";
    auto own = modelpacks::pack_files(models.path(), *modelpacks::pack_by_name("search"), m);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->back().first, "text_multilingual_dense.bin");
    // A source missing from the catalogue, or without an address, is reported by its name.
    m = modelpacks::manifest();
    m["text_multilingual_dense.safetensors"].url.reset();
    EXPECT_EQ(modelpacks::pack_files(models.path(), *modelpacks::pack_by_name("search"), m),
              fail("text_multilingual_dense.safetensors has no download address"));
    m.erase("text_multilingual_dense.safetensors");
    EXPECT_EQ(modelpacks::pack_files(models.path(), *modelpacks::pack_by_name("search"), m),
              fail("text_multilingual_dense.safetensors is not in the model list"));
}

TEST(ModelPacks, APackIsAvailableOnlyWhenEveryFileItNeedsCanBeHad) {
    testsupport::TempDir models;
    using modelpacks::Lack;
    using modelpacks::Unavailable;
    auto why = [&](std::string_view id, const modelpacks::Manifest& m) {
        return modelpacks::pack_unavailable(models.path(), *modelpacks::pack_by_name(id), m);
    };
    modelpacks::Manifest m = with_every_digest();
    {
        // Nothing compiled in: a compiled-in file without an address cannot be had.
        modelfiles::ScopedEmbedded none({});
        EXPECT_EQ(why("eyes", m), (Unavailable{"face_landmarks.onnx", Lack::no_source}));
        EXPECT_EQ(why("standard", m), (Unavailable{"aesthetic_head_vit_b_32.json", Lack::no_source}));
    }
    modelfiles::ScopedEmbedded table(standins());
    for (const auto& p : modelpacks::packs()) EXPECT_EQ(why(p.id, m), std::nullopt) << p.id;

    struct Case {
        std::string file;  // its digest (or address) removed
        bool url;
        std::string pack;
        std::optional<Unavailable> why;
    };
    const Case cases[] = {
        {"clip_vit_l14_vision_fp16.onnx", false, "high", Unavailable{"clip_vit_l14_vision_fp16.onnx", Lack::no_digest}},
        {"clip_vit_l14_vision_fp16.onnx", true, "high", Unavailable{"clip_vit_l14_vision_fp16.onnx", Lack::no_source}},
        {"opusmt_decoder_model_merged_int8.onnx", false, "scenetext",
         Unavailable{"opusmt_decoder_model_merged_int8.onnx", Lack::no_digest}},
        // Only the fp16 CLIP file is ever fetched: the int8 one's digest does not matter.
        {"clip_vit_b32_vision_int8.onnx", false, "standard", std::nullopt},
        {"clip_vit_b32_vision_fp16.onnx", false, "standard",
         Unavailable{"clip_vit_b32_vision_fp16.onnx", Lack::no_digest}},
        // A compiled-in file never needs one.
        {"face_landmarks.onnx", false, "eyes", std::nullopt},
        {"text_multilingual_dense.safetensors", false, "search", std::nullopt},  // compiled in here
    };
    for (const auto& c : cases) {
        auto changed = m;
        if (c.url) {
            changed[c.file].url.reset();
        } else {
            changed[c.file].sha256.clear();
        }
        EXPECT_EQ(why(c.pack, changed), c.why) << c.file;
    }
    // A file put in the folder by hand needs nothing from the catalogue.
    auto no_l14 = m;
    no_l14.erase("clip_vit_l14_vision_fp16.onnx");
    EXPECT_EQ(why("high", no_l14), (Unavailable{"clip_vit_l14_vision_fp16.onnx", Lack::no_source}));
    touch(models / "clip_vit_l14_vision_fp16.onnx");
    EXPECT_EQ(why("high", no_l14), std::nullopt);
}

TEST(ModelPacks, TheDenseProjectionIsMadeFromAVerifiedSource) {
    // Not compiled in: the search pack's dense file comes from its safetensors source,
    // which needs its own digest; the made file needs none.
    testsupport::TempDir models;
    using modelpacks::Lack;
    using modelpacks::Unavailable;
    auto search = *modelpacks::pack_by_name("search");
    auto m = with_every_digest();
    EXPECT_EQ(modelpacks::pack_unavailable(models.path(), search, m), std::nullopt);
    struct Case {
        std::string_view entry;
        bool drop_url;  // else the digest is dropped
        std::optional<Unavailable> why;
    };
    const Case cases[] = {
        {"text_multilingual_dense.safetensors", false, Unavailable{"text_multilingual_dense.bin", Lack::no_digest}},
        {"text_multilingual_dense.safetensors", true, Unavailable{"text_multilingual_dense.bin", Lack::no_source}},
        {"text_multilingual_dense.bin", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto changed = m;
        auto& entry = changed[std::string(c.entry)];
        if (c.drop_url) {
            entry.url.reset();
        } else {
            entry.sha256.clear();
        }
        EXPECT_EQ(modelpacks::pack_unavailable(models.path(), search, changed), c.why) << c.entry << " " << c.drop_url;
    }
    // Its size to download is the source's.
    touch(models / "text_multilingual_qint8.onnx");
    touch(models / "text_multilingual_tokenizer.json");
    const auto as_listed = listed(models.path());
    EXPECT_EQ(modelpacks::pack_size(models.path(), "search", m), 1'572'984u);
}

TEST(ModelPacks, TheShippedCatalogueSaysWhichPacksCannotBeHad) {
    testsupport::TempDir models;
    for (const auto& p : modelpacks::packs_status(models.path())) {
        auto why = modelpacks::pack_unavailable(models.path(), *modelpacks::pack_by_name(p.id));
        EXPECT_EQ(p.available, !why.has_value()) << p.id;
        auto size = modelpacks::pack_size(models.path(), p.id);
        if (why) {
            EXPECT_EQ(p.reason, modelpacks::lack_code(why->lack)) << p.id;
            EXPECT_EQ(size, fail(modelpacks::unavailable_text(*why))) << p.id;
        } else {
            EXPECT_EQ(p.reason, "") << p.id;
            EXPECT_TRUE(size) << p.id << ": " << size.error();
        }
    }
    // Their digests are unknown or there is no source for them at all.
    for (std::string_view id : {"high", "ultra", "scenetext"}) {
        EXPECT_TRUE(modelpacks::pack_unavailable(models.path(), *modelpacks::pack_by_name(id))) << id;
    }
    // The others install like any pack: the search pack's dense projection through its source.
    EXPECT_EQ(modelpacks::pack_size(models.path(), "standard"), 176'080'659u);
    EXPECT_EQ(modelpacks::pack_size(models.path(), "faces"), 38'696'353u);
    EXPECT_EQ(modelpacks::pack_size(models.path(), "search"), 135'336'307u + 1'961'847u + 1'572'984u);
    EXPECT_EQ(modelpacks::pack_size(models.path(), "eyes"), 0u);
    EXPECT_EQ(modelpacks::unavailable_text({"a.onnx", modelpacks::Lack::no_digest}),
              "not available in this build: a.onnx has no known SHA-256 checksum, so a download could not be verified");
    EXPECT_EQ(modelpacks::unavailable_text({"b.json", modelpacks::Lack::no_source}),
              "not available in this build: b.json has no source to download it from");
}

TEST(ModelPacks, CompiledInFileMissingFromABuildHasNoAddress) {
    modelfiles::ScopedEmbedded none({});
    testsupport::TempDir models;
    auto r = modelpacks::pack_files(models.path(), *modelpacks::pack_by_name("eyes"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "face_landmarks.onnx has no download address");
}

TEST(ModelPacks, PartialDownloadNames) {
    const fs::path dir = "/m";
    const std::string sha = "0123456789ABCDEF" + std::string(48, '0');
    struct Case {
        std::string sha256;
        std::string name;
    };
    const Case cases[] = {
        {sha, "clip_vit_b32_vision_fp16.onnx.0123456789ab.part"},
        {"ABC", "clip_vit_b32_vision_fp16.onnx.abc.part"},
        {"", "clip_vit_b32_vision_fp16.onnx..part"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modelpacks::part_path(dir, "clip_vit_b32_vision_fp16.onnx", FileInfo{"https://h/x", 9, c.sha256}),
                  dir / c.name);
    }
}

TEST(ModelPacks, StalePartialDownloadsAreRemovedOthersStay) {
    testsupport::TempDir dir;
    const std::vector<std::string> removed = {"x.onnx.part", "x.onnx.0123abcd4567.part", "x.onnx..part",
                                              "x.onnx.ABCdef.part"};
    const std::vector<std::string> kept = {"x.onnx",         "x.onnx.tmp.part", "x.onnx.part.old", "x.onnx2.part",
                                           "X.onnx.part",    "x.onnx.12g.part", "y.onnx.part",     "x.onnx.beef.part",
                                           "x.onnx.bak"};
    for (const auto& n : removed) touch(dir / n);
    for (const auto& n : kept) touch(dir / n);
    modelpacks::remove_part_files(dir.path(), "x.onnx", dir / "x.onnx.beef.part");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>(kept.begin(), kept.end()));
    // A folder that cannot be listed is left alone.
    modelpacks::remove_part_files(dir / "missing", "x.onnx", {});
}

TEST(ModelPacks, SizeLeftToDownloadCountsPartialDownloads) {
    modelfiles::ScopedEmbedded table(standins());
    testsupport::TempDir models;
    const auto every = with_every_digest();
    const auto fp16 = modelpacks::part_path(models.path(), "clip_vit_b32_vision_fp16.onnx",
                                            every.at("clip_vit_b32_vision_fp16.onnx"));
    struct Case {
        std::string id;
        std::optional<uint64_t> part;  // length of the fp16 CLIP partial download
        Result<uint64_t> size;
    };
    const Case cases[] = {
        {"standard", std::nullopt, 176'080'659},
        {"standard", 10'000'000, 166'080'659},
        {"standard", 176'080'659, 0},
        {"standard", 176'080'660, 176'080'659},
        {"scenetext", std::nullopt, 390'003'633},
        {"eyes", std::nullopt, 0},
        {"Standard", std::nullopt, fail("unknown pack")},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(fp16, ec);
        if (c.part) {
            // A sparse file of that length.
            testsupport::write_file(fp16, "");
            fs::resize_file(fp16, *c.part);
        }
        EXPECT_EQ(modelpacks::pack_size(models.path(), c.id, every), c.size) << c.id << " " << c.part.value_or(0);
    }
    touch(models / "clip_vit_b32_vision_int8.onnx");
    const auto as_listed = listed(models.path());
    EXPECT_EQ(modelpacks::pack_size(models.path(), "standard", every), 0u);
    // An installed pack needs nothing, whatever the catalogue knows.
    EXPECT_EQ(modelpacks::pack_size(models.path(), "standard"), 0u);
}

TEST(ModelPacks, SizesLeftWithThisBuildsCompiledInFiles) {
    // A first start: an empty models folder and only what the program carries.
    testsupport::TempDir models;
    EXPECT_EQ(modelpacks::pack_size(models.path(), "standard"), 176'080'659u);
    EXPECT_EQ(modelpacks::pack_size(models.path(), "faces"), 38'696'353u);
    EXPECT_EQ(modelpacks::pack_size(models.path(), "eyes"), 0u);
    EXPECT_EQ(modelpacks::pack_size(models.path(), "detect"), 0u);
    // Every file a pack would download is one the catalogue can verify.
    for (auto id : {"standard", "faces"}) {
        auto files = modelpacks::pack_files(models.path(), *modelpacks::pack_by_name(id));
        ASSERT_TRUE(files.has_value()) << files.error();
        for (const auto& [name, info] : *files) EXPECT_TRUE(modelpacks::expected_sha256(name, info)) << name;
    }
}

// An Engine whose models and packs folder is `packs`.
std::shared_ptr<engine::Engine> make_engine(const fs::path& packs) {
    return std::make_shared<engine::Engine>(engine::Folders{packs.parent_path(), packs.parent_path() / "thumbs", packs,
                                                            packs},
                                            "1.0", [](std::string_view, const json::Value&) {});
}

TEST(ModelPacks, DownloadSlotAdmitsOneDownload) {
    testsupport::TempDir dir;
    auto e = make_engine(dir.path());
    e->pack_cancel = true;
    {
        auto first = modelpacks::begin_download(*e, "standard");
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(e->pack_cancel);
        EXPECT_EQ(e->pack_download.get(), "standard");
        auto second = modelpacks::begin_download(*e, "high");
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), "another download is running");
        EXPECT_EQ(e->pack_download.get(), "standard");
    }
    EXPECT_FALSE(e->pack_download.get().has_value());
    EXPECT_TRUE(modelpacks::begin_download(*e, "high").has_value());
}

TEST(ModelPacks, RemoveDeletesThePacksFilesAndPartialDownloadsAndDropsModels) {
    modelfiles::ScopedEmbedded table(standins());
    testsupport::TempDir packs;
    auto e = make_engine(packs.path());
    for (auto n : {"clip_vit_b32_vision_fp16.onnx", "clip_vit_b32_vision_fp16.onnx.0123456789ab.part",
                   "clip_vit_b32_vision_fp16.onnx.part", "clip_vit_b32_vision_fp16.onnx.bak",
                   "aesthetic_head_vit_b_32.json", "face_landmarks.onnx", "face_blendshapes.onnx.part",
                   "clip_vit_l14_vision_fp16.onnx"}) {
        touch(packs / n);
    }
    // A loaded model set (opaque here), released by the removal.
    auto owner = std::make_shared<int>(1);
    std::weak_ptr<int> watched = owner;
    e->eye_models.set(std::shared_ptr<engine::EyeModels>(std::move(owner), nullptr));

    ASSERT_TRUE(modelpacks::pack_remove(*e, "standard").has_value());
    EXPECT_TRUE(watched.expired());
    ASSERT_TRUE(modelpacks::pack_remove(*e, "eyes").has_value());
    EXPECT_EQ(names_in(packs.path()),
              (std::set<std::string>{"clip_vit_b32_vision_fp16.onnx.bak", "clip_vit_l14_vision_fp16.onnx"}));
    // Its files come with the program: "eyes" stays installed.
    EXPECT_TRUE(modelpacks::pack_installed(packs.path(), *modelpacks::pack_by_name("eyes")));
    // Nothing left to remove is no failure.
    EXPECT_TRUE(modelpacks::pack_remove(*e, "faces").has_value());
    EXPECT_EQ(modelpacks::pack_remove(*e, "Standard"), fail("unknown pack"));
}

TEST(ModelPacks, RemoveIsRefusedWhileThatPackDownloads) {
    testsupport::TempDir packs;
    auto e = make_engine(packs.path());
    touch(packs / "clip_vit_l14_vision_fp16.onnx.part");
    touch(packs / "siglip_so400m_vision_fp16.onnx");
    auto claim = modelpacks::begin_download(*e, "high");
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(modelpacks::pack_remove(*e, "high"), fail("the pack is being downloaded"));
    EXPECT_TRUE(fs::exists(packs / "clip_vit_l14_vision_fp16.onnx.part"));
    // Another pack may go meanwhile.
    EXPECT_TRUE(modelpacks::pack_remove(*e, "ultra").has_value());
    EXPECT_FALSE(fs::exists(packs / "siglip_so400m_vision_fp16.onnx"));
}

TEST(ModelPacks, RemoveReportsFilesItCouldNotRemove) {
    testsupport::TempDir packs;
    auto e = make_engine(packs.path());
    const fs::path fp16 = packs / "clip_vit_b32_vision_fp16.onnx";
    const fs::path part = packs / "clip_vit_b32_vision_fp16.onnx.part";
    touch(fp16);
    touch(part);
    touch(packs / "clip_vit_b32_vision_int8.onnx");
    seams::ScopedFault denied(seams::FsOp::remove, EACCES, "clip_vit_b32_vision_fp16.onnx");
    auto r = modelpacks::pack_remove(*e, "standard");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("denied:could not remove every file of the pack: ")) << r.error();
    EXPECT_NE(r.error().find(fp16.string()), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(part.string()), std::string::npos) << r.error();
    // The files that could go are gone.
    EXPECT_FALSE(fs::exists(packs / "clip_vit_b32_vision_int8.onnx"));
}

TEST(ModelPacks, DownloadsAreNeverAcceptedWithoutADigest) {
    EXPECT_EQ(modelpacks::expected_sha256("a.onnx", FileInfo{"https://h/a", 1, "ABCDEF" + std::string(58, '0')}),
              "abcdef" + std::string(58, '0'));
    auto none = modelpacks::expected_sha256("a.onnx", FileInfo{"https://h/a", 1, ""});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "verify:a.onnx has no known SHA-256 checksum, so it cannot be verified");
    // A file whose digest the catalogue lacks is refused.
    for (const auto& [name, info] : modelpacks::manifest()) {
        if (info.url && info.sha256.empty()) {
            EXPECT_FALSE(modelpacks::expected_sha256(name, info).has_value()) << name;
        }
    }
}

}  // namespace
