// Model file lookup: a file in the models folder wins over the compiled-in copy.
#include "models/modelfiles.h"

#include <gtest/gtest.h>

#include "models/modelpacks.h"
#include "testsupport.h"

namespace {

// The files the project carries, in the order of the eight names the build may compile in.
const std::string_view kShipped[] = {"aesthetic_head_vit_b_32.json", "aesthetic_head_vit_l_14.json",
                                     "face_landmarks.onnx", "face_blendshapes.onnx", "face_detector_rfb640.onnx"};

// Hashes through a scratch file, so that sha256_file is what gets tested; a failure gives an empty
// string, which equals no digest.
std::string sha256_of(std::string_view bytes) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "f", bytes);
    return modelfiles::sha256_file(dir / "f").value_or("");
}

TEST(ModelFiles, EveryBuildCarriesTheShippedFilesWithTheCataloguesDigests) {
    auto table = modelfiles::build_table();
    // Must hold before the loop, which uses the table's index for kShipped as well.
    ASSERT_EQ(table.size(), std::size(kShipped));
    const auto& m = modelpacks::manifest();
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(table[i].name, kShipped[i]);
        EXPECT_EQ(modelfiles::embedded(table[i].name), table[i].bytes);
        const auto& info = m.at(std::string(table[i].name));
        EXPECT_EQ(table[i].bytes.size(), info.size);
        EXPECT_EQ(sha256_of(table[i].bytes), info.sha256);
        // The very bytes the project carries.
        EXPECT_EQ(table[i].bytes,
                  testsupport::read_file(testsupport::source_dir() / "packages/core/data/models" / table[i].name));
    }
    // The three the project does not carry are not compiled in.
    for (auto name : {"aesthetic_v25_head.json", "text_multilingual_dense.bin", "opusmt_tokenizer.json"}) {
        EXPECT_FALSE(modelfiles::embedded(name).has_value()) << name;
    }
}

// Runs the Python script on the checkpoints in the source tree and compares byte for byte, so even
// a change in how the script formats its JSON fails here.
TEST(ModelFiles, TheHeadRecipeRemakesTheShippedHeadsExactly) {
    testsupport::TempDir out;
    const auto tools = testsupport::source_dir() / "tools/models";
    struct Case {
        const char* kind;
        const char* checkpoint;
        const char* file;
    };
    const Case cases[] = {
        {"b32", "sa_0_4_vit_b_32_linear.pth", "aesthetic_head_vit_b_32.json"},
        {"l14", "sac+logos+ava1-l14-linearMSE.pth", "aesthetic_head_vit_l_14.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = testsupport::run({"/usr/bin/python3", (tools / "aesthetic_head.py").string(), c.kind,
                                   (tools / "upstream" / c.checkpoint).string(), (out / c.file).string()});
        ASSERT_EQ(r.status, 0) << r.out;
        // Reads the compiled-in copy without asking whether there is one; both names must
        // therefore stay in the build's table.
        EXPECT_EQ(testsupport::read_file(out / c.file), *modelfiles::embedded(c.file));
    }
}

TEST(ModelFiles, FolderFileWinsOverCompiledInCopy) {
    testsupport::TempDir models;
    modelfiles::ScopedEmbedded table({{"face_detector_rfb640.onnx", "compiled-in detector"},
                                      {"opusmt_tokenizer.json", "{\"compiled\":true}"}});
    testsupport::write_file(models / "opusmt_tokenizer.json", "{\"downloaded\":true}");
    // A folder under a model's name: present for available(), but not readable as a file.
    std::filesystem::create_directory(models / "face_recognition_sface_2021dec.onnx");

    struct Case {
        std::string name;
        bool available;
        // Holds either the bytes or the error text, so one comparison covers both outcomes. The
        // errors name the file without its folder.
        Result<std::string> bytes;
    };
    const Case cases[] = {
        {"face_detector_rfb640.onnx", true, "compiled-in detector"},
        {"opusmt_tokenizer.json", true, "{\"downloaded\":true}"},
        // Names match exactly.
        {"Face_Detector_RFB640.onnx", false,
         fail("Face_Detector_RFB640.onnx: No such file or directory (os error 2)")},
        {"face_landmarks.onnx", false, fail("face_landmarks.onnx: No such file or directory (os error 2)")},
        // Anything at the path counts as present; reading a folder fails with the system's text.
        {"face_recognition_sface_2021dec.onnx", true,
         fail("face_recognition_sface_2021dec.onnx: Is a directory (os error 21)")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modelfiles::available(models.path(), c.name), c.available) << c.name;
        EXPECT_EQ(modelfiles::read_bytes(models.path(), c.name), c.bytes) << c.name;
    }
}

TEST(ModelFiles, Sha256OfFiles) {
    testsupport::TempDir dir;
    // Two known digests, and a file longer than one read piece.
    testsupport::write_file(dir / "empty", "");
    testsupport::write_file(dir / "abc", "abc");
    // 1 MiB and 3 bytes, so the last piece is a short one.
    testsupport::write_file(dir / "big", std::string((1 << 20) + 3, 'a'));
    // The system's tool supplies the expected value independently; its output starts with the
    // digest's 64 hex digits, followed by the file name.
    auto want_big = testsupport::run({"sha256sum", (dir / "big").string()}).out.substr(0, 64);
    struct Case {
        std::string name;
        Result<std::string> digest;
    };
    // A missing file's error starts with the full path, while the one for a folder is the system's
    // text alone.
    const Case cases[] = {
        {"empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"big", want_big},
        {"missing", fail((dir / "missing").string() + ": No such file or directory (os error 2)")},
        {".", fail("Is a directory (os error 21)")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modelfiles::sha256_file(dir / c.name), c.digest) << c.name;
        // The bytes in memory give the file's digest.
        if (c.digest) EXPECT_EQ(modelfiles::sha256_bytes(testsupport::read_file(dir / c.name)), c.digest) << c.name;
    }
}

TEST(ModelFiles, StandInsLastOnlyWhileInstalled) {
    {
        modelfiles::ScopedEmbedded table({{"face_landmarks.onnx", "x"}, {"aesthetic_v25_head.json", "{}"}});
        EXPECT_EQ(modelfiles::embedded("face_landmarks.onnx"), std::optional<std::string_view>("x"));
    }
    // Comparing the data pointers shows that the build's own table is back, not a copy with equal
    // entries.
    EXPECT_EQ(modelfiles::embedded_table().data(), modelfiles::build_table().data());
}

}  // namespace
