/*
 * Exercises the secret store against real folders: a value set under a name is sealed with
 * AES-256-GCM, kept as base64 text in secrets.json and opened again with the 32-byte key of
 * secrets.key. Most tests go through set and get and then look at the files underneath, through
 * load_map or byte for byte. Where set can't produce the wanted state, a test seals a value itself
 * or edits the map and writes it with save_map. Failures of the file system are injected by a
 * scoped fault that is given one operation and one file name. Tests that touch files work in
 * temporary folders of their own.
 */
#include "cloud/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/seams.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Masks the file type out of st_mode and keeps the twelve permission bits, set-id and sticky among
// them, so a result of 0600 also proves that none of those is set. A failed stat is recorded as a
// test failure, and the zeroed struct then gives 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Turns pairs of hex digits into bytes: "530f" gives 0x53 and 0x0f. The bound i + 1 < size drops a
// lone last digit, and stoi throws on a pair that holds no number.
std::string hex_bytes(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Reads the sealed text from the store file without the key and without opening it. A missing name
// gives the empty string, so a later comparison of sizes fails in plain words.
std::string sealed_of(const fs::path& data, const std::string& name) {
    auto store = secrets::load_map(data);
    auto it = store.find(name);
    return it == store.end() ? std::string() : it->second;
}

// The published AES-256-GCM vectors with a zero key and a zero 96-bit nonce
// (no associated data, so the empty name): the empty text, then 16 zero bytes.
TEST(Secrets, SealMatchesPublishedGcmVectors) {
    secrets::Key key{};
    std::array<uint8_t, 12> nonce{};
    auto empty = secrets::seal(key, nonce, "", "");
    ASSERT_TRUE(empty) << empty.error();
    auto bytes = base64::decode(*empty);
    ASSERT_TRUE(bytes);
    // Sealed bytes are nonce, ciphertext and 16-byte tag in that order, so an empty text leaves
    // just the nonce and the tag.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
              std::string(12, '\0') + hex_bytes("530f8afbc74536b9a963b4f1c4cb738b"));
    // 12 + 0 + 16 = 28 bytes. Base64 writes 4 characters for each started group of 3 bytes, so 10
    // groups make 40.
    EXPECT_EQ(empty->size(), 40u);

    auto zeros = secrets::seal(key, nonce, "", std::string(16, '\0'));
    ASSERT_TRUE(zeros) << zeros.error();
    bytes = base64::decode(*zeros);
    ASSERT_TRUE(bytes);
    // Now 16 bytes of ciphertext stand between nonce and tag, 44 bytes in all.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), std::string(12, '\0') +
                                                             hex_bytes("cea7403d4d606b6e074ec5d3baf39d18") +
                                                             hex_bytes("d0d1c8a799996bf0265b98b5d48ab919"));
    // The nonce is read from the front of the sealed bytes, which is why open asks for the key and
    // the name alone.
    EXPECT_EQ(secrets::open(key, "", *zeros), std::string(16, '\0'));
}

TEST(Secrets, SetThenGetGivesTheValueAndBothFilesAreOwnerOnly) {
    TempDir dir;
    // This folder doesn't exist yet; the first set has to create it.
    const fs::path data = dir / "data";
    // With a mask of 0 nothing is taken off the mode a new file is created with, so the 0600
    // checked below must come from the store's own calls. The mask belongs to the whole process
    // and is put back before an assertion can leave the test.
    const mode_t old_mask = ::umask(0);
    auto r = secrets::set(data, "nas:host:anna", "pässwörd 密码");
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(secrets::get(data, "nas:host:anna"), "pässwörd 密码");
    ASSERT_TRUE(secrets::set(data, "backup:t1", ""));
    EXPECT_EQ(secrets::get(data, "backup:t1"), std::string());  // the empty value, not nothing
    EXPECT_EQ(mode_of(data / "secrets.json"), 0600u);
    EXPECT_EQ(mode_of(data / "secrets.key"), 0600u);
    EXPECT_EQ(fs::file_size(data / "secrets.key"), 32u);
    // The empty value is stored as a full sealed text, which is how get can tell it from a missing
    // name.
    EXPECT_EQ(sealed_of(data, "backup:t1").size(), 40u);
    // A successful set renames its temporary files into place, so neither may remain.
    EXPECT_FALSE(fs::exists(data / "secrets.json.tmp"));
    EXPECT_FALSE(fs::exists(data / "secrets.key.tmp"));
}

// A file that exists already keeps its mode when it is opened for writing, whatever mode the open
// call asks for. A leftover 0644 file would therefore carry its bits through the rename to the
// store.
TEST(Secrets, TemporaryFileLeftWithOpenBitsIsNarrowedBeforeTheRename) {
    TempDir dir;
    write_file(dir / "secrets.json.tmp", "old");
    fs::permissions(dir / "secrets.json.tmp", fs::perms(0644));
    ASSERT_TRUE(secrets::set(dir.path(), "a", "b"));
    EXPECT_EQ(mode_of(dir / "secrets.json"), 0600u);
}

// GCM loses both secrecy and protection against forging once one key seals two texts with the same
// nonce, so even an unchanged value must get a new sealed text.
TEST(Secrets, EveryWriteDrawsAFreshNonce) {
    TempDir dir;
    ASSERT_TRUE(secrets::set(dir.path(), "k", "same"));
    const std::string first = sealed_of(dir.path(), "k");
    ASSERT_TRUE(secrets::set(dir.path(), "k", "same"));
    const std::string second = sealed_of(dir.path(), "k");
    EXPECT_NE(first, second);
    // Both texts must open under the one stored key: the second set reused the key and changed the
    // nonce.
    auto key = secrets::load_key(dir.path());
    ASSERT_TRUE(key);
    EXPECT_EQ(secrets::open(*key, "k", first), "same");
    EXPECT_EQ(secrets::open(*key, "k", second), "same");
}

// Reading or removing a name that isn't stored must leave the folder as it was. No key is made
// either, as there is nothing to open with it.
TEST(Secrets, UnknownNameCreatesNoFile) {
    TempDir dir;
    EXPECT_EQ(secrets::get(dir.path(), "nas:x:y"), std::nullopt);
    secrets::remove(dir.path(), "nas:x:y");
    EXPECT_FALSE(fs::exists(dir / "secrets.json"));
    EXPECT_FALSE(fs::exists(dir / "secrets.key"));
}

// The bad texts go into one store beside the good one, so the test also shows that a bad entry
// spoils only itself.
TEST(Secrets, DamagedOrMovedSealedTextsReadAsNothing) {
    TempDir dir;
    ASSERT_TRUE(secrets::set(dir.path(), "backup:t1", "secret-key-value"));
    const std::string good = sealed_of(dir.path(), "backup:t1");
    ASSERT_TRUE(good.ends_with("="));  // 28 + 16 bytes: one padding character

    std::string flipped = good;
    // An 'A' becomes 'B' and anything else becomes 'A', so the text is sure to differ and is still
    // valid base64. Character 20 belongs to byte 15, just past the 12-byte nonce.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    // 27 bytes is one short of nonce plus tag, the nearest length that has to be refused.
    std::string short_bytes = base64::encode(std::vector<uint8_t>(27, 7));
    std::string twelve = base64::encode(std::vector<uint8_t>(12, 7));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"backup:t2", good},                            // another name: the name is the associated data
        {"flipped", flipped},                           // one character changed
        {"unpadded", good.substr(0, good.size() - 1)},  // padding removed
        {"short", short_bytes},                         // fewer than 28 bytes
        {"twelve", twelve},                             // a nonce and nothing else
        {"not base64", "!!!!"},
    };
    // Adds to the loaded map instead of starting a new one, which keeps the good entry under its
    // own name for the last check.
    auto store = secrets::load_map(dir.path());
    for (const auto& [name, sealed] : cases) store[name] = sealed;
    // save_map stores the sealed texts as they are given, so the test can write entries that can't
    // be opened.
    ASSERT_TRUE(secrets::save_map(dir.path(), store));
    for (const auto& [name, sealed] : cases) EXPECT_EQ(secrets::get(dir.path(), name), std::nullopt) << name;
    EXPECT_EQ(secrets::get(dir.path(), "backup:t1"), "secret-key-value");
}

TEST(Secrets, ValueThatIsNotUtf8ReadsAsNothing) {
    TempDir dir;
    // load_key makes and stores a key when there is none, so the text sealed here can be opened by
    // the later get.
    auto key = secrets::load_key(dir.path());
    ASSERT_TRUE(key);
    // The byte 0xff occurs nowhere in UTF-8. The value is sealed under the name it is stored by,
    // so it opens properly and the check of the text is what turns it into nothing.
    auto sealed = secrets::seal(*key, {}, "n", "\xff\xfe");
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(secrets::save_map(dir.path(), {{"n", *sealed}}));
    EXPECT_EQ(secrets::get(dir.path(), "n"), std::nullopt);
}

TEST(Secrets, ANewKeyMakesOlderSecretsUnreadable) {
    TempDir dir;
    ASSERT_TRUE(secrets::set(dir.path(), "old", "v1"));
    fs::remove(dir / "secrets.key");
    // get finds the name, needs a key, makes a new one and then fails to open a text sealed under
    // the old one.
    EXPECT_EQ(secrets::get(dir.path(), "old"), std::nullopt);
    ASSERT_TRUE(fs::exists(dir / "secrets.key"));  // made by the get of a stored name
    EXPECT_EQ(fs::file_size(dir / "secrets.key"), 32u);
    // Sealed with the key that the get above left on disk; the unreadable entry stays beside the
    // new one in the same file.
    ASSERT_TRUE(secrets::set(dir.path(), "new", "v2"));
    EXPECT_EQ(secrets::get(dir.path(), "new"), "v2");
    EXPECT_EQ(secrets::get(dir.path(), "old"), std::nullopt);
    EXPECT_TRUE(secrets::load_map(dir.path()).contains("old"));  // stays until overwritten or removed
}

TEST(Secrets, KeyOfTheWrongLengthIsReplaced) {
    // The lengths just below and just above 32: a check for "at least 32" would let 33 through,
    // and a check for "at most 32" would let 31 through.
    for (size_t n : {31u, 33u}) {
        TempDir dir;
        write_file(dir / "secrets.key", std::string(n, 'k'));
        ASSERT_TRUE(secrets::set(dir.path(), "a", "b"));
        const std::string key = read_file(dir / "secrets.key");
        EXPECT_EQ(key.size(), 32u) << n;
        EXPECT_EQ(secrets::get(dir.path(), "a"), "b");
        EXPECT_EQ(read_file(dir / "secrets.key"), key);  // kept once it is right
    }
}

// A directory under the key's name can't be read as a file, not even by root, so the failure is
// certain whoever runs the tests. Taking it for a missing key and making a new one would cost the
// secrets sealed under the old one.
TEST(Secrets, KeyThatCannotBeReadIsReportedNotReplaced) {
    TempDir dir;
    fs::create_directory(dir / "secrets.key");
    auto r = secrets::set(dir.path(), "a", "b");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("secrets.key: "), std::string::npos) << r.error();
    // The key is fetched before the store is written, so the failure leaves no store behind.
    EXPECT_FALSE(fs::exists(dir / "secrets.json"));
}

TEST(Secrets, StoreFilesThatAreNotAnObjectOfStringsReadAsEmpty) {
    TempDir dir;
    // In turn: an empty file, an array, a value that is no string, text after the object, an
    // object left open, and null. One fault empties the whole result, though "a" has a proper
    // string in two of the texts.
    for (std::string text : {"", "[]", R"({"a": 1})", R"({"a": "x"} x)", R"({"a": "x")", "null"}) {
        write_file(dir / "secrets.json", text);
        EXPECT_TRUE(secrets::load_map(dir.path()).empty()) << text;
    }
    // Whitespace around the object is allowed, and of a repeated name the last value counts.
    write_file(dir / "secrets.json", " \t\r\n{\"a\": \"1\", \"a\": \"2\"}\n ");
    EXPECT_EQ(secrets::load_map(dir.path()), (secrets::SecretStore{{"a", "2"}}));

    // An unparsable store stays in place and is replaced by the next set.
    write_file(dir / "secrets.json", "[]");
    EXPECT_EQ(secrets::get(dir.path(), "a"), std::nullopt);
    EXPECT_EQ(read_file(dir / "secrets.json"), "[]");
    ASSERT_TRUE(secrets::set(dir.path(), "b", "v"));
    EXPECT_EQ(secrets::load_map(dir.path()).size(), 1u);
}

TEST(Secrets, FileListsNamesInByteOrderPrettyWithoutFinalNewline) {
    TempDir dir;
    // Set in another order than the file will have, so the order must come from the map and not
    // from the calls. One name holds quotation marks to show how they are escaped.
    for (const char* name : {"nas:z:u", "backup:t9", "nas:a:\"q\"", "backup:t1"}) {
        ASSERT_TRUE(secrets::set(dir.path(), name, "v"));
    }
    // Nonces change with every write, so the sealed texts can't be written down here; they are
    // read back and put into the expected layout.
    auto store = secrets::load_map(dir.path());
    const std::string expected = "{\n  \"backup:t1\": \"" + store["backup:t1"] + "\",\n  \"backup:t9\": \"" +
                                 store["backup:t9"] + "\",\n  \"nas:a:\\\"q\\\"\": \"" + store["nas:a:\"q\""] +
                                 "\",\n  \"nas:z:u\": \"" + store["nas:z:u"] + "\"\n}";
    EXPECT_EQ(read_file(dir / "secrets.json"), expected);
    // An empty store has no line break between its braces, unlike one with entries.
    EXPECT_EQ(secrets::store_text({}), "{}");
}

TEST(Secrets, RemoveRewritesOnlyWhenTheNameIsThere) {
    TempDir dir;
    ASSERT_TRUE(secrets::set(dir.path(), "only", "v"));
    // The time is needed as well as the text: rewriting the same map would give the same bytes,
    // and only the time would tell.
    const auto before = fs::last_write_time(dir / "secrets.json");
    const std::string text = read_file(dir / "secrets.json");
    // Lets the clock move on, so that a rewrite couldn't end up with the same file time by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    secrets::remove(dir.path(), "missing");
    EXPECT_EQ(fs::last_write_time(dir / "secrets.json"), before);
    EXPECT_EQ(read_file(dir / "secrets.json"), text);
    // Removing the last name leaves an empty object in the store, and the key stays for later
    // sets.
    secrets::remove(dir.path(), "only");
    EXPECT_EQ(read_file(dir / "secrets.json"), "{}");
    EXPECT_TRUE(fs::exists(dir / "secrets.key"));
}

TEST(Secrets, WriteFailuresNameTheFileAndLeaveTheStoreAlone) {
    TempDir dir;
    ASSERT_TRUE(secrets::set(dir.path(), "a", "1"));
    const std::string before = read_file(dir / "secrets.json");
    {
        // The rename's target is the final file, so the error names that one. The next block fails
        // the fsync of the temporary file, and there the error names the temporary file.
        seams::ScopedFault fault(seams::FsOp::rename, EIO, "secrets.json");
        auto r = secrets::set(dir.path(), "b", "2");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (dir / "secrets.json").string() + ": Input/output error (os error 5)");
    }
    {
        seams::ScopedFault fault(seams::FsOp::fsync, EIO, "secrets.json.tmp");
        auto r = secrets::set(dir.path(), "b", "2");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (dir / "secrets.json.tmp").string() + ": Input/output error (os error 5)");
    }
    // New text reaches secrets.json by the rename alone, so a failure at or before that step
    // leaves the old bytes.
    EXPECT_EQ(read_file(dir / "secrets.json"), before);
    {
        // A key that cannot be written stops the set before the store is touched.
        fs::remove(dir / "secrets.key");
        seams::ScopedFault fault(seams::FsOp::open, EACCES, "secrets.key.tmp");
        auto r = secrets::set(dir.path(), "b", "2");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (dir / "secrets.key.tmp").string() + ": Permission denied (os error 13)");
    }
    EXPECT_EQ(read_file(dir / "secrets.json"), before);
}

// A full disk at any step of the store's or the key's file is the coded full-disk text naming
// the data folder and the file's bytes, and leaves the store as it was.
TEST(Secrets, AFullDiskIsTheSpaceTextOfTheDataFolder) {
    struct Case {
        seams::FsOp op;
        const char* file;
        // True where the step belongs to a first set, with no folder and no key yet; the loop then
        // skips the preparing set.
        bool new_key;
    };
    const Case cases[] = {{seams::FsOp::open, "secrets.json.tmp", false},
                          {seams::FsOp::write, "secrets.json.tmp", false},
                          {seams::FsOp::fsync, "secrets.json.tmp", false},
                          {seams::FsOp::rename, "secrets.json", false},
                          {seams::FsOp::write, "secrets.key.tmp", true},
                          {seams::FsOp::mkdir, "data", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(static_cast<int>(c.op)));
        TempDir dir;
        const fs::path data = dir / "data";
        std::string before;
        // Folder and key are made before the fault is armed, so the second set has just the store
        // file left to write.
        if (!c.new_key) {
            ASSERT_TRUE(secrets::set(data, "a", "1"));
            before = read_file(data / "secrets.json");
        }
        seams::ScopedFault fault(c.op, ENOSPC, c.file);
        auto r = secrets::set(data, "b", "2");
        ASSERT_FALSE(r);
        // Shows that the error came from the planned fault and not from some other failure.
        EXPECT_GE(fault.hits(), 1);
        const std::string head = "space:" + data.string() + ": ";
        ASSERT_TRUE(r.error().starts_with(head)) << r.error();
        // The text is "space:<folder>: <need>:<digits>". stoull stops at the colon, and the
        // number's printed length then tells where the rest begins: for a need of 32 it starts 2
        // characters on.
        const uint64_t need = std::stoull(r.error().substr(head.size()));
        const std::string after_need = r.error().substr(head.size() + std::to_string(need).size());
        // The rest must be a colon and one or more digits up to the end. The second number is
        // checked for its form, not its value.
        EXPECT_TRUE(after_need.size() > 1 && after_need[0] == ':' &&
                    after_need.find_first_not_of("0123456789", 1) == std::string::npos)
            << r.error();
        // The key's 32 bytes, or the store's text with both names.
        if (c.new_key) EXPECT_EQ(need, 32u);
        else EXPECT_GT(need, before.size());
        if (!c.new_key) EXPECT_EQ(read_file(data / "secrets.json"), before);
    }
}

// The store is one file that is rewritten whole, so two overlapping sets that began from the same
// map would lose a name. The threads also race to make the first key; a name sealed under a key
// that was then replaced would no longer open.
TEST(Secrets, ConcurrentWritersLoseNothing) {
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop moves on while earlier threads run. The names
        // n0-0 to n3-4 all differ, 4 * 5 = 20 of them.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                auto r = secrets::set(dir.path(), "n" + std::to_string(t) + "-" + std::to_string(i), "v");
                EXPECT_TRUE(r) << r.error();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(secrets::load_map(dir.path()).size(), 20u);
    EXPECT_EQ(secrets::get(dir.path(), "n3-4"), "v");
}

}  // namespace
