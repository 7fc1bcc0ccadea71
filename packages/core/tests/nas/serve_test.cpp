/*
 * Drives the NAS client through its public calls, each of which is handled by the client's own
 * thread, with the Samba test server at the other end. The tests cover the life of a connection,
 * moving files to the recycle folder and back, syncing and writing, and the answers once the
 * thread has ended. A NAS must be connected under its id before it can be browsed, synced or
 * changed, and several tests check the refusal first and then connect. Results are compared with
 * the files in the folder that the share serves.
 */
#include "nas/serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nas/smb_server.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using nas::NasEntry;
using nas::Share;

// Every test starts a client of its own, so no connection made in one test is still there in the
// next.
std::shared_ptr<nas::NasClient> started() {
    auto client = nas::start_client();
    EXPECT_TRUE(client) << client.error();
    return *client;
}

// A guest source of the test server under the given id.
Share guest_share(testsupport::SambaServer& server, const std::string& id) {
    return Share{id, "Test " + id, server.server(), "", true};
}

// A folder of the "photos" share for one test.
struct ShareFolder : testsupport::ShareFolder {
    ShareFolder(const testsupport::SambaServer& server, const std::string& name)
        : testsupport::ShareFolder(server, "photos", name) {}
};

std::vector<std::string> names_of(const std::vector<NasEntry>& entries) {
    std::vector<std::string> out;
    // The slash marks folders, so a single comparison checks names, order and kind.
    for (const auto& e : entries) out.push_back(e.name + (e.dir ? "/" : ""));
    return out;
}

TEST(NasClientThread, EveryCallAfterTheThreadEndedAnswersStopped) {
    auto client = started();
    // Ended before the first call, so none of the calls below can reach a server; each has to
    // answer by itself instead of waiting for a reply.
    client->shutdown();
    const std::string stopped = "the NAS client has stopped";
    EXPECT_EQ(nas::probe(*client, "h", "", "").error(), stopped);
    EXPECT_EQ(nas::connect(*client, {"n1", "A", "h", "", true}, "").error(), stopped);
    nas::disconnect(*client, "n1");  // quiet
    EXPECT_EQ(nas::browse(*client, "n1", "").error(), stopped);
    EXPECT_EQ(nas::sync(*client, "n1", "photos", "/tmp/m", nullptr, nullptr).error(), stopped);
    EXPECT_EQ(nas::trash(*client, "n1", {"photos/a.jpg"}).error(), stopped);
    EXPECT_EQ(nas::untrash(*client, "n1", {{"a", "b"}}).error(), stopped);
    // write has no error of its own for the whole call, so the text arrives as the outcome of its
    // one file.
    EXPECT_EQ(nas::write(*client, "n1", "photos", {"/a.jpg"}, nullptr, nullptr),
              (std::vector<nas::WriteOutcome>{{nas::WriteKind::failed, stopped}}));

    EXPECT_TRUE(nas::repeat_result<nas::TrashOutcome>(fail("x"), 0).empty());
    // One failure of a whole request is spread over its items: three paths give three outcomes
    // with the same text, and a count of 0 gives an empty list.
    auto three = nas::repeat_result<nas::TrashOutcome>(fail("net:gone"), 3);
    ASSERT_EQ(three.size(), 3u);
    for (const auto& o : three) EXPECT_EQ(o.error(), "net:gone");
    // Different buffers show that each outcome holds its own text.
    EXPECT_NE(three[0].error().data(), three[1].error().data());
}

TEST(NasClientThread, ProbeConnectBrowseAndDisconnect) {
    REQUIRE_SAMBA(server);
    auto client = started();
    // The blanks, the scheme and the final slash around the address are dropped before use.
    auto shares = nas::probe(*client, " smb://" + server.server() + "/ ", "", "");
    ASSERT_TRUE(shares) << shares.error();
    // The hidden ADMIN$ and the print queue are left out, and the order ignores case: "archive"
    // comes before "Backup", which a byte comparison would reverse.
    EXPECT_EQ(*shares, (std::vector<std::string>{"archive", "Backup", "photos", "secure"}));
    EXPECT_TRUE(nas::probe(*client, "ann@server", "", "").error().starts_with("give the server's address only"));
    // The user must be one the server knows: its settings turn an unknown user into a guest, and
    // the wrong password would then go unnoticed.
    EXPECT_EQ(nas::probe(*client, server.server(), server.user, "wrong").error(), "auth:wrong user name or password");

    // The probes above left no connection behind.
    EXPECT_EQ(nas::browse(*client, "n1", "").error(), "not connected");
    ASSERT_TRUE(nas::connect(*client, guest_share(server, "n1"), ""));
    EXPECT_TRUE(client->is_connected("n1"));
    // Both spellings of the root list the shares themselves, shown as folders of size 0.
    for (const char* root : {"", "/"}) {
        auto listed = nas::browse(*client, "n1", root);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"archive/", "Backup/", "photos/", "secure/"}));
        for (const auto& e : *listed) EXPECT_EQ(e.size, 0u);
    }
    ShareFolder folder(server, "browse");
    testsupport::put_file(folder.root / "b.jpg", std::string(9'000, 'b'), 1'700'000'000);
    testsupport::put_file(folder.root / "A.jpg", std::string(9'000, 'a'), 1'700'000'000);
    testsupport::put_file(folder.root / "tiny.jpg", "x", 1'700'000'000);
    fs::create_directories(folder.root / "z");
    fs::create_directories(folder.root / "Y");
    // Folders come first, then photos, each group sorted without regard to case. tiny.jpg, a
    // single byte, is too small to count as a photo and is not listed.
    for (std::string path : {folder.nas_path, "/" + folder.nas_path + "/"}) {
        auto listed = nas::browse(*client, "n1", path);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"Y/", "z/", "A.jpg", "b.jpg"})) << path;
    }
    EXPECT_EQ(nas::browse(*client, "n1", "photos/none").error(), "no such share or folder on that server");
    EXPECT_TRUE(client->is_connected("n1"));  // not a connection failure

    // A Connect that fails after a successful one leaves the NAS disconnected.
    Share wrong{"n1", "Test", server.server(), server.user, true};
    // The id n1 is still connected as a guest here, so this shows that a failed attempt also ends
    // the older session.
    EXPECT_EQ(nas::connect(*client, wrong, "wrong").error(), "auth:wrong user name or password");
    EXPECT_FALSE(client->is_connected("n1"));
    EXPECT_EQ(nas::browse(*client, "n1", "").error(), "not connected");

    ASSERT_TRUE(nas::connect(*client, guest_share(server, "n1"), ""));
    nas::disconnect(*client, "n1");
    EXPECT_FALSE(client->is_connected("n1"));
    nas::disconnect(*client, "never");  // acknowledged all the same
}

TEST(NasClientThread, TrashAndUntrashThroughTheRecycleFolder) {
    REQUIRE_SAMBA(server);
    auto client = started();
    ASSERT_TRUE(nas::connect(*client, guest_share(server, "n1"), ""));
    ShareFolder folder(server, "trash");
    const fs::path share_root = server.share_dir("photos");
    const std::string dated = ".Zephlin Recycle Bin/" + nas::today();
    // Each file contains its own path, so its content tells where it came from after it has been
    // renamed.
    for (const char* name : {"2024/IMG_1.JPG", "2024/x/IMG_1.JPG", "2024/y/IMG_1.JPG", "README", "again/README"})
        testsupport::put_file(folder.root / name, name, 1'700'000'000);
    fs::create_directories(share_root / dated);
    // The test makes these folders as root, but the server works on them as the guest, who could
    // not move files into them otherwise.
    fs::permissions(share_root / ".Zephlin Recycle Bin", fs::perms(0777));
    fs::permissions(share_root / dated, fs::perms(0777));
    // Takes the name README in advance, so the file trashed below has to become "README (1)".
    testsupport::write_file(share_root / dated / "README", "older");
    testsupport::open_up(folder.root);

    const std::string p = folder.nas_path;
    // Outcomes come back in the order of the paths. The three photos of the same name become
    // IMG_1.JPG, IMG_1 (1).JPG and IMG_1 (2).JPG, with the number before the extension, or at the
    // end where there is none. The missing file fails alone.
    auto moved = nas::trash(*client, "n1",
                            {p + "/2024/IMG_1.JPG", p + "/2024/x/IMG_1.JPG", "/" + p + "/2024/y/IMG_1.JPG/",
                             p + "/README", p + "/missing.jpg"});
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->size(), 5u);
    EXPECT_TRUE((*moved)[0]) << (*moved)[0].error();
    EXPECT_EQ((*moved)[0].value_or("?"), "photos/" + dated + "/IMG_1.JPG");
    EXPECT_EQ((*moved)[1].value_or("?"), "photos/" + dated + "/IMG_1 (1).JPG");
    EXPECT_EQ((*moved)[2].value_or("?"), "photos/" + dated + "/IMG_1 (2).JPG");
    EXPECT_EQ((*moved)[3].value_or("?"), "photos/" + dated + "/README (1)");
    ASSERT_FALSE((*moved)[4]);
    EXPECT_EQ((*moved)[4].error(), "no such share or folder on that server");
    // The content proves that the name in the answer belongs to the right original, the one from
    // folder x.
    EXPECT_EQ(testsupport::read_file(share_root / dated / "IMG_1 (1).JPG"), "2024/x/IMG_1.JPG");
    EXPECT_FALSE(fs::exists(folder.root / "2024/IMG_1.JPG"));

    // Back again, into folders that were deleted meanwhile; a taken place and a
    // different share are refused item by item.
    fs::remove_all(folder.root / "2024");
    testsupport::put_file(folder.root / "taken.jpg", "here", 1'700'000'000);
    testsupport::open_up(share_root / ".Zephlin Recycle Bin");
    // The last three items all name the same recycled photo. That works because a refused item
    // leaves its file in place, which is checked at the end. An empty target names no share and is
    // refused like a different one.
    auto back = nas::untrash(*client, "n1",
                             {{"photos/" + dated + "/IMG_1 (1).JPG", p + "/2024/x/IMG_1.JPG"},
                              {"photos/" + dated + "/IMG_1.JPG", p + "/taken.jpg"},
                              {"photos/" + dated + "/IMG_1.JPG", "archive/IMG_1.JPG"},
                              {"photos/" + dated + "/IMG_1.JPG", ""}});
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 4u);
    EXPECT_TRUE((*back)[0]) << (*back)[0].error();
    EXPECT_EQ((*back)[1].error(), "exists");
    EXPECT_EQ((*back)[2].error(), "denied:not the same share");
    EXPECT_EQ((*back)[3].error(), "denied:not the same share");
    EXPECT_EQ(testsupport::read_file(folder.root / "2024/x/IMG_1.JPG"), "2024/x/IMG_1.JPG");
    EXPECT_TRUE(fs::exists(share_root / dated / "IMG_1.JPG"));

    // A share where the recycle folder cannot be made: the same text for every path,
    // and the NAS stays connected.
    auto refused = nas::trash(*client, "n1", {"Backup/a.jpg", "Backup/b.jpg", "Backup/c.jpg"});
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->size(), 3u);
    for (const auto& o : *refused) {
        ASSERT_FALSE(o);
        EXPECT_TRUE(o.error().starts_with("denied:")) << o.error();
        EXPECT_EQ(o.error(), (*refused)[0].error());
    }
    EXPECT_TRUE(client->is_connected("n1"));
    // An id that is not connected is answered inside the list, one error per path, whereas an
    // ended thread fails the call as a whole.
    EXPECT_EQ(nas::trash(*client, "n2", {"a", "b"}),
              (std::vector<nas::TrashOutcome>{fail("not connected"), fail("not connected")}));
    // The recycle folder lies at the top of the share, outside the folder that ShareFolder
    // removes, so the test has to clear it.
    fs::remove_all(share_root / ".Zephlin Recycle Bin");
}

TEST(NasClientThread, SyncWriteAndTheOrderOfRequests) {
    REQUIRE_SAMBA(server);
    auto client = started();
    // "/" names no share. That is checked before the connection, as n9 is not connected and still
    // gets this text.
    EXPECT_EQ(nas::sync(*client, "n9", "/", "/tmp/none", nullptr, nullptr).error(),
              "pick a share (or a folder in one) first");
    EXPECT_EQ(nas::sync(*client, "n9", "photos", "/tmp/none", nullptr, nullptr).error(), "not connected");
    // Two ids on one server: the Sync runs on n1 and the Browse on n2, so any waiting comes from
    // the shared client thread and not from a shared session.
    ASSERT_TRUE(nas::connect(*client, guest_share(server, "n1"), ""));
    ASSERT_TRUE(nas::connect(*client, guest_share(server, "n2"), ""));

    ShareFolder folder(server, "order");
    testsupport::put_file(folder.root / "a.jpg", std::string(9'000, 'a'), 1'700'000'000);
    testsupport::TempDir data;
    const std::string mirror = nas::mirror_folder(data.path().string(), "n1");

    // A Browse sent while a Sync runs is answered after the Sync's reply. The Sync's progress
    // is told on the client thread before that reply, so each one is noted there (after a
    // pause that keeps the Sync running while the Browse is sent): the Browse's answer must
    // come after all of them. The syncing thread's own return can be scheduled after the
    // Browse's, so it tells nothing about the order.
    std::mutex lock;
    std::vector<std::string> order;
    std::atomic<bool> sync_running{false};
    Result<void> synced;
    std::thread syncing([&] {
        synced = nas::sync(
            *client, "n1", folder.nas_path, mirror,
            [&](const nas::NasProgress&) {
                // Set before the pause, so the main thread has 150 ms to send its Browse while
                // this callback holds up the client thread.
                sync_running = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                std::lock_guard g(lock);
                order.push_back("sync");
            },
            nullptr);
    });
    while (!sync_running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto listed = nas::browse(*client, "n2", folder.nas_path);
    {
        std::lock_guard g(lock);
        order.push_back(listed ? "browse" : "browse failed");
    }
    // The other thread assigns synced, so it may be read only after the join; the same goes for
    // reading order without the lock.
    syncing.join();
    EXPECT_TRUE(synced) << synced.error();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order.back(), "browse");
    // All entries but the last must be "sync": with three progress events the list has 4 entries
    // and the count is 3.
    EXPECT_EQ(std::count(order.begin(), order.end(), "sync"), static_cast<long>(order.size() - 1)) << order.size();
    EXPECT_EQ(testsupport::read_file(fs::path(mirror) / folder.nas_path / "a.jpg"), std::string(9'000, 'a'));

    // Write through the thread; a local file that cannot be read is a failure of the
    // connection class, which ends the NAS's session.
    testsupport::TempDir local;
    testsupport::put_file(local / "new.jpg", "new", 1'600'000'000);
    std::vector<uint64_t> progress;
    // The folder "out" does not exist yet and is made by the write. Progress counts finished files
    // and not bytes: the 3-byte file reports a single 1.
    auto written = nas::write(
        *client, "n1", folder.nas_path + "/out", {(local / "new.jpg").string()},
        [&](uint64_t n) { progress.push_back(n); }, nullptr);
    EXPECT_EQ(written, (std::vector<nas::WriteOutcome>{{nas::WriteKind::written, folder.nas_path + "/out/new.jpg"}}));
    EXPECT_EQ(progress, (std::vector<uint64_t>{1}));
    // The first file is readable, yet both get the same text: a failure of this class replaces the
    // outcome of every file in the request.
    auto lost = nas::write(*client, "n1", folder.nas_path,
                           {(local / "new.jpg").string(), (local / "gone.jpg").string()}, nullptr, nullptr);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_TRUE(lost[0].text.starts_with("net:the server cannot be reached (")) << lost[0].text;
    EXPECT_EQ(lost[0], lost[1]);
    EXPECT_FALSE(client->is_connected("n1"));
    EXPECT_EQ(nas::write(*client, "n1", folder.nas_path, {"/x.jpg"}, nullptr, nullptr),
              (std::vector<nas::WriteOutcome>{{nas::WriteKind::failed, "not connected"}}));
    // Only the session the failure happened on is ended; n2 stays connected, although it uses the
    // same server.
    EXPECT_TRUE(client->is_connected("n2"));
}

}  // namespace
