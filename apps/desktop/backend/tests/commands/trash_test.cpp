// trash_photos and untrash_photos through the dispatcher: the freedesktop.org Trash in a
// temporary data home, a recycle folder reported by the trash layer, and the loopback
// Samba share for files of a NAS mirror.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/command_fixture.h"
#include "fakes.h"
#include "nas/nas.h"
#include "nas/serve.h"
#include "nas/smb_server.h"
#include "nas/status.h"
#include "shell/trash.h"
#include "testsupport.h"

namespace {

using namespace commandtest;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::write_file;

// Builds the arguments of trash_photos: two paths give {"paths":["a","b"]}, none gives an empty
// array.
std::string paths_args(const std::vector<fs::path>& paths) {
    std::string list;
    for (const auto& p : paths) list += (list.empty() ? "" : ",") + quoted(p.string());
    return R"({"paths":[)" + list + "]}";
}

// Runs the real trash layer against a data home inside the test's folder. Members are initialised
// in the order they are declared, so the environment variable is set before the trash layer is
// created; keep data_home first.
class TrashTest : public CommandTest {
protected:
    // The freedesktop.org home trash is $XDG_DATA_HOME/Trash. Without this line the tests would
    // fill the trash of whoever runs them.
    ScopedEnv data_home{"XDG_DATA_HOME", (dir / "home-data").string()};
    engine::ScopedRegistration<engine::Trash> trash{engine::TRASH, std::make_unique<trash::AppTrash>()};
    engine::ScopedRegistration<engine::ImageHelper> helper{engine::IMAGE_HELPER,
                                                           std::make_unique<fakes::ImageHelper>()};
    // Follows from data_home above. Trashed files lie in "files", their records in "info".
    const fs::path trash_dir = dir / "home-data" / "Trash";
};

// Only the JPEG is asked for, but the RAW of the same name beside it goes along, hence 2 moved and
// two undo records. The way back is judged file by file: one returns while the other is refused.
TEST_F(TrashTest, PhotosGoToTheTrashWithRecordsAFileManagerReadsAndComeBack) {
    const fs::path p = dir / "photos";
    write_file(p / "IMG_1.jpg", "picture");
    write_file(p / "IMG_1.NEF", "raw");
    listed({p / "IMG_1.jpg", p / "IMG_1.NEF"});
    fs::create_directories(trash_dir / "files");
    // Takes the JPEG's name in the trash, so the new arrival must become "IMG_1 (1).jpg". The
    // RAW's name is free and stays as it is; the number is chosen for each file, not for the pair.
    write_file(trash_dir / "files" / "IMG_1.jpg", "an older trashed photo of that name");
    auto r = call("trash_photos", paths_args({p / "IMG_1.jpg"}));
    ASSERT_TRUE(r) << r.error();
    const fs::path at_jpg = trash_dir / "files" / "IMG_1 (1).jpg", at_nef = trash_dir / "files" / "IMG_1.NEF";
    // An undo record holds the former path and the place in the trash. "nas" and "from" are null
    // for a file that was trashed locally.
    EXPECT_EQ(json::to_string(*r), R"({"moved":2,"failed":[],"network_bins":[],"deferred":[],"undo":[{"path":)" +
                                       quoted((p / "IMG_1.jpg").string()) + R"(,"at":)" + quoted(at_jpg.string()) +
                                       R"(,"nas":null,"from":null},{"path":)" + quoted((p / "IMG_1.NEF").string()) +
                                       R"(,"at":)" + quoted(at_nef.string()) + R"(,"nas":null,"from":null}]})");
    EXPECT_EQ(read_file(at_jpg), "picture");
    EXPECT_EQ(read_file(trash_dir / "files" / "IMG_1.jpg"), "an older trashed photo of that name");
    // The info file is named after the file in the trash, with its number, while Path inside gives
    // the original name. A file manager needs both to restore the photo.
    const std::string info = read_file(trash_dir / "info" / "IMG_1 (1).jpg.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (p / "IMG_1.jpg").string() + "\nDeletionDate=")) << info;
    EXPECT_TRUE(fs::exists(trash_dir / "info" / "IMG_1.NEF.trashinfo"));

    // A new file under the RAW's name meanwhile: both stay where they are.
    write_file(p / "IMG_1.NEF", "a new raw");
    // The undo array goes back exactly as it was answered, which is how the page is meant to use
    // it.
    auto back = call("untrash_photos", R"({"items":)" + json::to_string(*r->find("undo")) + "}");
    ASSERT_TRUE(back) << back.error();
    // A refused file does not fail the command or hold back the others; it is listed under
    // "failed" by its former path.
    EXPECT_EQ(json::to_string(*back), R"({"restored":[)" + quoted((p / "IMG_1.jpg").string()) + R"(],"failed":[)" +
                                          quoted((p / "IMG_1.NEF").string()) + "]}");
    EXPECT_EQ(read_file(p / "IMG_1.jpg"), "picture");
    EXPECT_EQ(read_file(p / "IMG_1.NEF"), "a new raw");
    EXPECT_EQ(read_file(at_nef), "raw");
    // A taken place is reported in the answer and leaves no "put back" line in the log.
    EXPECT_EQ(log().find("put back"), std::string::npos) << log();
    // The info file goes when its photo is restored. The refused RAW keeps its own, so it remains
    // a complete entry in the trash.
    EXPECT_FALSE(fs::exists(trash_dir / "info" / "IMG_1 (1).jpg.trashinfo"));
    EXPECT_TRUE(fs::exists(trash_dir / "info" / "IMG_1.NEF.trashinfo"));

    // The same record again: its place is taken now.
    auto twice = call("untrash_photos", R"({"items":[)" + json::to_string((*testsupport::member(*r, "undo").get_array())[0]) + "]}");
    // The JPEG is back at its former path and no longer in the trash, so the record fails this
    // time.
    EXPECT_EQ(json::to_string(*twice->find("failed")), "[" + quoted((p / "IMG_1.jpg").string()) + "]");
}

// Covers input that names no photo file, in both directions. Such paths are answered under
// "failed" and the command itself succeeds; only a record that cannot be parsed makes the whole
// call an error.
TEST_F(TrashTest, WhatIsNoPhotoFileIsNeitherMovedNorPutBack) {
    const fs::path p = dir / "photos";
    write_file(p / "notes.txt", "text");
    fs::create_directories(p / "folder.jpg");
    // The target is never created, so the link has a photo's name with nothing behind it.
    fs::create_symlink(dir / "outside.jpg", p / "dangling.jpg");
    // An empty list is a success with every field present, so the page can read the answer without
    // special cases.
    EXPECT_EQ(text("trash_photos", paths_args({})),
              R"({"moved":0,"failed":[],"network_bins":[],"deferred":[],"undo":[]})");
    // In order: a wrong extension, a folder named like a photo, a missing file and a link to
    // nothing.
    auto r = call("trash_photos", paths_args({p / "notes.txt", p / "folder.jpg", p / "gone.jpg", p / "dangling.jpg"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->find("moved"), json::Value(0));
    EXPECT_EQ(testsupport::member(*r, "failed").get_array()->size(), 4u);
    EXPECT_EQ(read_file(p / "notes.txt"), "text");
    EXPECT_TRUE(fs::is_directory(p / "folder.jpg"));

    // Records naming anything but photo files are not acted on, nor is a record this run
    // never handed out, even one naming a photo in the trash.
    write_file(dir / "secret.txt", "secret");
    // Made by hand, because nothing has been trashed in this test and the folder would not exist
    // yet.
    fs::create_directories(trash_dir / "files");
    write_file(trash_dir / "files" / "x.jpg", "x");
    // The first record is an object, the second an array of path and place. Both forms parse, and
    // "nas" and "from" may be left out, so these two are refused for what they name and not for
    // their shape.
    auto back = call("untrash_photos",
                     R"({"items":[{"path":)" + quoted((dir / "moved.txt").string()) + R"(,"at":)" +
                         quoted((dir / "secret.txt").string()) + R"(},[)" + quoted((dir / "new" / "x.jpg").string()) +
                         "," + quoted((trash_dir / "files" / "x.jpg").string()) + "]]}");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::to_string(*back), R"({"restored":[],"failed":[)" + quoted((dir / "moved.txt").string()) + "," +
                                          quoted((dir / "new" / "x.jpg").string()) + "]}");
    EXPECT_EQ(read_file(dir / "secret.txt"), "secret");
    EXPECT_EQ(read_file(trash_dir / "files" / "x.jpg"), "x");
    // A refused record must not leave the parent folder of its former path behind either.
    EXPECT_FALSE(fs::exists(dir / "new"));
    // Comparing rfind(..., 0) with 0 tests for a prefix; what follows the message is left open.
    EXPECT_EQ(text("untrash_photos", R"({"items":[{"path":"a.jpg"}]})").rfind(
                  "error: invalid args `items` for command `untrash_photos`: missing field `at`", 0),
              0u);
    // An item that is neither an object nor an array is a parse error that names the expected
    // type.
    const std::string not_a_record = text("untrash_photos", R"({"items":[5]})");
    EXPECT_NE(not_a_record.find("struct Trashed"), std::string::npos) << not_a_record;
}

// Only photos of the scanned folders go to the trash, and only a record as this run
// handed it out comes back: with another former place, another place in the trash,
// or a place outside every trash folder it moves nothing and makes no folder.
TEST_F(TrashTest, OnlyScannedPhotosAndTheirOwnRecordsAreMoved) {
    // Three files that must not move, each for its own reason: outside the scanned folder, in a
    // hidden folder, and a link that leads outside. IMG_7.jpg is the one listed photo and shows
    // that the rest of the request still goes through.
    const fs::path p = dir / "photos";
    write_file(dir / "elsewhere.jpg", "not in the project");
    fs::create_directories(p / ".hidden");
    write_file(p / ".hidden" / "h.jpg", "passed over by the scan");
    fs::create_symlink(dir / "elsewhere.jpg", p / "link.jpg");
    write_file(p / "IMG_7.jpg", "picture");
    listed({p / "IMG_7.jpg"});
    auto r = call("trash_photos", paths_args({dir / "elsewhere.jpg", p / ".hidden" / "h.jpg", p / "link.jpg",
                                              p / "IMG_7.jpg"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->find("moved"), json::Value(1));
    // The failures come in the order of the request.
    EXPECT_EQ(json::to_string(*r->find("failed")), "[" + quoted((dir / "elsewhere.jpg").string()) + "," +
                                                       quoted((p / ".hidden" / "h.jpg").string()) + "," +
                                                       quoted((p / "link.jpg").string()) + "]");
    EXPECT_EQ(read_file(dir / "elsewhere.jpg"), "not in the project");
    EXPECT_TRUE(fs::is_symlink(p / "link.jpg"));

    const json::Value& record = (*testsupport::member(*r, "undo").get_array())[0];
    // The real place in the trash, read from the record so that the test does not depend on how
    // the name was chosen.
    const fs::path at(*testsupport::member(record, "at").get_string());
    write_file(dir / "planted.jpg", "someone else's file");
    // Copies the true record and replaces one field, so a refusal can be traced to that field
    // alone. The original stays untouched for the last step.
    auto changed = [&](const char* key, const std::string& value) {
        json::Value copy = record;
        copy.get_object()->set(key, json::Value(value));
        return json::to_string(copy);
    };
    // One record changes the former path, two change the place in the trash. The last of them
    // names a place inside the real trash, so lying in a trash folder is not enough.
    const std::vector<std::string> forged{
        changed("path", (dir / "anywhere" / "IMG_7.jpg").string()),  // would make folders and move it there
        changed("at", (dir / "planted.jpg").string()),               // would take in any photo-named file
        changed("at", (trash_dir / "files" / "other.jpg").string()),
    };
    std::string list;
    for (const auto& f : forged) list += (list.empty() ? "" : ",") + f;
    auto refused = call("untrash_photos", R"({"items":[)" + list + "]}");
    ASSERT_TRUE(refused) << refused.error();
    // The command succeeds with every record under "failed"; a refusal is part of the answer, not
    // an error.
    EXPECT_EQ(testsupport::member(*refused, "restored").get_array()->size(), 0u);
    EXPECT_EQ(testsupport::member(*refused, "failed").get_array()->size(), forged.size());
    EXPECT_FALSE(fs::exists(dir / "anywhere"));
    EXPECT_EQ(read_file(dir / "planted.jpg"), "someone else's file");
    // The trashed photo is still there after the forged records, which the true record below
    // relies on.
    EXPECT_EQ(read_file(at), "picture");

    // The record itself puts the photo back, once.
    auto back = call("untrash_photos", R"({"items":[)" + json::to_string(record) + "]}");
    // The forged attempts did not use up the true record.
    EXPECT_EQ(json::to_string(*back), R"({"restored":[)" + quoted((p / "IMG_7.jpg").string()) + R"(],"failed":[]})");
    EXPECT_EQ(read_file(p / "IMG_7.jpg"), "picture");
    EXPECT_TRUE(trash::in_trash_folder(at.string()));
    // Near misses: no trash at all, a trash path without "files", one that leaves "files" through
    // "..", a relative path, and a recycle folder without a date folder. For user id 0 the third
    // lies in that user's own trash folder, so there the ".." has to decide.
    for (const char* place : {"/tmp/x.jpg", "/home/u/.local/share/Trash/x.jpg", "/m/.Trash-0/files/../x.jpg",
                              "files/x.jpg", "/m/.Zephlin Recycle Bin/x.jpg"}) {
        EXPECT_FALSE(trash::in_trash_folder(place)) << place;
    }
    // The two trash layouts for a mounted volume, holding the user's id, and the dated recycle
    // folder. For user id 1000 the first is /m/.Trash-1000/files/x.jpg. Nothing has to exist under
    // /m for the answer.
    for (const std::string place : {"/m/.Trash-" + std::to_string(getuid()) + "/files/x.jpg",
                                    "/m/.Trash/" + std::to_string(getuid()) + "/files/x.jpg",
                                    std::string("/m/.Zephlin Recycle Bin/2025-01-02/x (1).jpg")}) {
        EXPECT_TRUE(trash::in_trash_folder(place)) << place;
    }
}

// A move-to-trash that reports a network volume's recycle folder, or no place at all.
class RecyclingTrash : public engine::Trash {
public:
    // Succeeds without giving a place.
    Result<std::optional<std::string>> trash(const std::string&) override { return std::optional<std::string>(); }
    // Reports success but leaves the file where it is, so the test can ask for the same photo
    // again later.
    Result<engine::TrashPlace> trash_at(const std::string& path) override {
        // An empty place means the file was moved but nobody can say where to.
        if (path.ends_with("quiet.jpg")) return engine::TrashPlace{};
        // The first field is the file's own place, in a dated folder; the last is the recycle
        // folder without the date. Files of different days thus share one folder to report.
        return engine::TrashPlace{"/mnt/share/.Zephlin Recycle Bin/2025-03-03/" + fs::path(path).filename().string(),
                                  std::nullopt, "/mnt/share/.Zephlin Recycle Bin"};
    }
    // Gives the same answers when the caller holds an opened place instead of a path.
    Result<engine::TrashPlace> trash_in(const fsys::Place& place) override { return trash_at(place.path()); }
};

// Three moves give one recycle folder and two undo records: a.jpg and b.jpg name the same folder,
// which is listed once, and quiet.jpg counts as moved but has no place a record could point to.
TEST_F(TrashTest, RecycleFoldersAreListedOnceAndAMoveWithoutAPlaceHasNoRecord) {
    engine::ScopedRegistration<engine::Trash> recycling(engine::TRASH, std::make_unique<RecyclingTrash>());
    const fs::path p = dir / "photos";
    for (const char* n : {"a.jpg", "b.jpg", "quiet.jpg"}) write_file(p / n, n);
    listed({p / "a.jpg", p / "b.jpg", p / "quiet.jpg"});
    auto r = call("trash_photos", paths_args({p / "a.jpg", p / "b.jpg", p / "quiet.jpg"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->find("moved"), json::Value(3));
    EXPECT_EQ(json::to_string(*r->find("network_bins")), R"(["/mnt/share/.Zephlin Recycle Bin"])");
    EXPECT_EQ(testsupport::member(*r, "undo").get_array()->size(), 2u);

    // With no trash layer registered, the photo is answered under "deferred", neither moved nor
    // failed. The file is still on disk because the fake above moved nothing.
    engine::ScopedRegistration<engine::Trash> none(engine::TRASH, nullptr);
    auto deferred = call("trash_photos", paths_args({p / "a.jpg"}));
    EXPECT_EQ(json::to_string(*deferred->find("deferred")), "[" + quoted((p / "a.jpg").string()) + "]");
}

// A photo in a NAS mirror is recycled on the share itself and its local copy goes too. Restoring
// works on the share, which is why a record carries the NAS id and the former path there besides
// the local one.
TEST_F(TrashTest, MirrorFilesAreRecycledOnTheNasAndPutBackThere) {
    REQUIRE_SAMBA(server);
    auto client = nas::start_client();
    ASSERT_TRUE(client) << client.error();
    nas::install_client(*state.engine, *client);
    // Both entries point at the same server and differ in whether they are turned on, so the
    // failure of the second cannot come from an unreachable host.
    const nas::Share share{"n1", "Test NAS", server.server(), "", true};
    const nas::Share off{"n2", "Off NAS", server.server(), "", false};
    ASSERT_TRUE(nas::save_list((dir / "data").string(), {share, off}));
    testsupport::ShareFolder folder(server, "photos", "trash-cmd");
    testsupport::put_file(folder.root / "IMG_5.jpg", "on the share", 1'700'000'000);
    testsupport::open_up(folder.root);
    // A mirror path is the data folder, "nas", the id of the NAS, then the path on the NAS. The
    // commands can tell from it which NAS and which remote file a local photo belongs to.
    const fs::path mirror = dir / "data" / "nas" / "n1" / folder.nas_path;
    const fs::path off_mirror = dir / "data" / "nas" / "n2" / folder.nas_path;
    fs::create_directories(mirror);
    fs::create_directories(off_mirror);
    write_file(mirror / "IMG_5.jpg", "on the share");
    write_file(off_mirror / "IMG_6.jpg", "mirror of a NAS turned off");
    listed({mirror / "IMG_5.jpg", off_mirror / "IMG_6.jpg"});

    auto r = call("trash_photos", paths_args({mirror / "IMG_5.jpg", off_mirror / "IMG_6.jpg"}));
    ASSERT_TRUE(r) << r.error();
    // On a NAS the place starts with the share's name and is not a local path.
    const std::string at = "photos/.Zephlin Recycle Bin/" + nas::today() + "/IMG_5.jpg";
    // One photo moves, the other fails. "network_bins" names the recycle folder as an smb address
    // without the date, while "at" includes the date; "from" is the former path on the NAS, which
    // the way back needs.
    EXPECT_EQ(json::to_string(*r), R"({"moved":1,"failed":[)" + quoted((off_mirror / "IMG_6.jpg").string()) +
                                       R"(],"network_bins":["smb://)" + server.server() +
                                       R"(/photos/.Zephlin Recycle Bin"],"deferred":[],"undo":[{"path":)" +
                                       quoted((mirror / "IMG_5.jpg").string()) + R"(,"at":)" + quoted(at) +
                                       R"(,"nas":"n1","from":)" + quoted(folder.nas_path + "/IMG_5.jpg") + "}]}");
    // The file has left its place on the share, lies in the dated recycle folder with its content,
    // and its mirror copy is gone.
    EXPECT_FALSE(fs::exists(folder.root / "IMG_5.jpg"));
    EXPECT_EQ(read_file(server.share_dir("photos") / ".Zephlin Recycle Bin" / nas::today() / "IMG_5.jpg"),
              "on the share");
    EXPECT_FALSE(fs::exists(mirror / "IMG_5.jpg"));
    // The mirror of the NAS that is off keeps its file: without a connection there is nothing to
    // recycle, and deleting the copy alone would part it from the share.
    EXPECT_TRUE(fs::exists(off_mirror / "IMG_6.jpg"));
    // The answer gives only the path of a failure; the reason is found in the log.
    EXPECT_NE(log().find("recycle on Off NAS: not connected"), std::string::npos) << log();

    // Back on the share; a record without its former NAS path, or of a removed NAS, fails.
    testsupport::open_up(server.share_dir("photos") / ".Zephlin Recycle Bin");
    // One call with three records: the true one, one without "from", and one for the id n9, which
    // is not in the saved list. The two bad ones must not stop the first.
    auto back = call("untrash_photos",
                     R"({"items":[)" + json::to_string((*testsupport::member(*r, "undo").get_array())[0]) + R"(,{"path":"/x/a.jpg","at":)" +
                         quoted(at) + R"(,"nas":"n1"},{"path":"/x/b.jpg","at":"photos/b.jpg","nas":"n9","from":"photos/b.jpg"}]})");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::to_string(*back), R"({"restored":[)" + quoted((mirror / "IMG_5.jpg").string()) +
                                          R"(],"failed":["/x/a.jpg","/x/b.jpg"]})");
    EXPECT_EQ(read_file(folder.root / "IMG_5.jpg"), "on the share");
    // The recycle folder lies at the root of the share, outside the folder made for this test, so
    // it is removed here.
    fs::remove_all(server.share_dir("photos") / ".Zephlin Recycle Bin");
}

// A scanned folder swapped again and again with a link to another folder that holds a
// photo of the same name: each move takes the scanned photo or fails, never the other.
TEST_F(TrashTest, AFolderSwappedForALinkSendsNoPhotoFromOutsideToTheTrash) {
    // "day" is the scanned folder and "elsewhere" a link to the outside folder. Swapping the two
    // names makes one and the same photo path lead now to the scanned photo, now to its namesake
    // outside.
    const fs::path p = dir / "photos", outside = dir / "outside";
    fs::create_directories(p / "day");
    fs::create_directories(outside);
    fs::create_symlink(outside, p / "elsewhere");
    std::vector<fs::path> photos;
    // The paths are listed before the files exist; each file is made just before its own move, so
    // every round starts with both namesakes in place.
    for (int i = 0; i < 500; ++i) photos.push_back(p / "day" / ("IMG_" + std::to_string(i) + ".jpg"));
    listed(photos);
    // The scanned folder itself, wherever the swaps have put it.
    const int day = ::open((p / "day").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(day, 0);
    uint64_t escapes = 0, moved = 0;
    Swapper swapper(p / "day", p / "elsewhere");
    for (const fs::path& photo : photos) {
        const std::string name = photo.filename().string();
        // O_EXCL makes the test stop if a file of that name is already there, rather than write
        // into it.
        const int fd = ::openat(day, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, "picture", 7), 7);
        ::close(fd);
        // Written through the real path of the outside folder, which takes no part in the
        // swapping. The different text tells the two files apart later.
        write_file(outside / name, "not in the project");
        auto r = call("trash_photos", paths_args({photo}));
        ASSERT_TRUE(r) << r.error();
        // Adds 0 or 1. A move may fail when the swap gets in its way, and that is a valid outcome
        // here.
        moved += *testsupport::member(*r, "moved").get_u64();
        // Counts a file that has vanished from outside, whatever the command answered.
        escapes += !fs::exists(outside / name);
    }
    // Without at least one swap the loop would have tested nothing; the check of "moved" below
    // likewise rules out a run in which every move failed.
    EXPECT_GT(swapper.stop(), 0u);
    ::close(day);
    EXPECT_EQ(escapes, 0u) << "of 500 moves";
    EXPECT_GT(moved, 0u);
    // Also catches an outside photo that was copied into the trash while its original stayed.
    for (const auto& e : fs::directory_iterator(trash_dir / "files")) EXPECT_EQ(read_file(e.path()), "picture");
}

// A record puts back only the file it moved, once, and only where the scan listed its
// photo: not into a folder that became a link, not a file laid in its place in the trash.
TEST_F(TrashTest, ARecordPutsBackOnlyItsFileOnceAndNeverThroughALink) {
    // One record is tried in four situations and must work in just one. After each refusal the
    // test puts the folders and files back, so the next attempt differs from the true state in a
    // single point.
    const fs::path p = dir / "photos", outside = dir / "outside", photo = p / "day" / "IMG_1.jpg";
    fs::create_directories(p / "day");
    fs::create_directories(outside);
    write_file(photo, "picture");
    listed({photo});
    auto r = call("trash_photos", paths_args({photo}));
    ASSERT_TRUE(r) << r.error();
    // The same text is sent every time, so different answers come from the disk and from what the
    // back end remembers.
    const std::string items = R"({"items":)" + json::to_string(*r->find("undo")) + "}";
    const fs::path at(*testsupport::member((*testsupport::member(*r, "undo").get_array())[0], "at").get_string());
    const std::string refused = R"({"restored":[],"failed":[)" + quoted(photo.string()) + "]}";

    // The former path still reads the same but now leads through a link; following it would put
    // the photo into the outside folder.
    fs::rename(p / "day", p / "day before");
    fs::create_symlink(outside, p / "day");
    EXPECT_EQ(text("untrash_photos", items), refused);
    EXPECT_FALSE(fs::exists(outside / "IMG_1.jpg"));
    fs::remove(p / "day");
    fs::rename(p / "day before", p / "day");

    // Renaming keeps the file itself, so the true photo waits aside while a different file takes
    // its exact path in the trash. A check of the path alone would accept it.
    fs::rename(at, dir / "aside.jpg");
    write_file(at, "another file");
    EXPECT_EQ(text("untrash_photos", items), refused);
    EXPECT_EQ(read_file(at), "another file");
    EXPECT_FALSE(fs::exists(photo));
    fs::remove(at);
    // The original file returns to its place, and the record fits again.
    fs::rename(dir / "aside.jpg", at);

    // Neither refusal has spent the record; only a successful return does.
    EXPECT_EQ(text("untrash_photos", items), R"({"restored":[)" + quoted(photo.string()) + R"(],"failed":[]})");
    EXPECT_EQ(read_file(photo), "picture");
    // Spent: with the photo in the trash again, the record moves nothing.
    fs::rename(photo, at);
    // File, place in the trash and free former path all match the record once more, so the refusal
    // can only come from its having been used.
    EXPECT_EQ(text("untrash_photos", items), refused);
    EXPECT_TRUE(fs::exists(at));
}

}  // namespace
