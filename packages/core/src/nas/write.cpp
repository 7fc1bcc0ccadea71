/*
 * Copies local files one after the other into a folder of a share. write_files connects the share,
 * makes the folders level by level, skips files already there and picks a free name for the rest;
 * upload then streams each into a partial file, stamps its time and renames it. A failure of class
 * connection ends the whole Write, while any other becomes a failed outcome and the loop goes on.
 * Cancelling is checked between files, so a file once begun is finished or fails.
 */
#include "nas/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/errors.h"
#include "base/fsys.h"

namespace nas {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 1'048'576;
// The range of SMB times (100 ns ticks since 1601) in Unix seconds.
constexpr int64_t kSmbEpoch = -11'644'473'600;
// The largest signed 64-bit tick count is 922,337,203,685 whole seconds after 1601; taking off the
// 11,644,473,600 up to 1970 leaves this.
constexpr int64_t kSmbLast = 910'692'730'085;

int64_t whole_seconds(const timespec& t) {
    return t.tv_sec < 0 ? 0 : t.tv_sec;
}

// An empty folder means the share's root, where a leading "/" must not appear.
std::string inside(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Compares size and whole seconds, not contents; fractions are ignored, so a server that rounds
// times does not cause a second copy. A failed stat on either side counts as changed and leads to
// an upload.
bool unchanged(Session& session, const ConnectedShare& share, const std::string& target, const std::string& local) {
    auto remote = session.stat(share, target);
    if (!remote || remote->dir) return false;
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) return false;
    if (remote->size != static_cast<uint64_t>(st.st_size) || remote->mtime.tv_sec < 0) return false;
    return remote->mtime.tv_sec == whole_seconds(st.st_mtim);
}

// Uploads one file to the partial path and renames it to the target.
SmbResult<void> upload(Session& session, const ConnectedShare& share, const std::string& local,
                       const std::string& partial, const std::string& target, std::vector<char>& buffer) {
    auto in = fsys::open_regular(local);
    // Code 0 means a refusal without an errno, so its own text is used instead of a system
    // message.
    if (!in && in.error().code == 0)
        return std::unexpected(SmbError{FailureClass::connection, local + ": " + in.error().text()});
    if (!in) return std::unexpected(local_error(in.error().code, local));
    std::optional<timespec> mtime;
    struct stat st {};
    // If this fails the file still goes up, but without a time and without the change check below.
    if (::fstat(in->get(), &st) == 0) mtime = st.st_mtim;
    if (mtime && mtime->tv_sec > kSmbLast)
        return std::unexpected(SmbError{FailureClass::connection, local + ": the modification time is out of range"});
    // Only the time to be sent is clamped; st keeps the real one for the comparison after the
    // copy.
    if (mtime && mtime->tv_sec < kSmbEpoch) *mtime = timespec{kSmbEpoch, 0};

    auto out = session.create(share, partial);
    if (!out) return std::unexpected(out.error());
    uint64_t sent = 0;
    for (;;) {
        ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(local_error(errno, local));
        if (n == 0) break;
        if (auto w = out->write_all(std::string_view(buffer.data(), static_cast<size_t>(n))); !w) return w;
        sent += static_cast<uint64_t>(n);
    }
    // The server sets the write time when the handle closes, so the time goes on after.
    if (auto c = out->close(); !c) return c;
    // A file written to while it was sent arrived in part: not a copy of the photo.
    struct stat now {};
    // A file of 1000 bytes that grows to 1200 while it is read gives sent 1200 against 1000. A
    // rewrite of equal size shows in the modification time.
    if (mtime && (::fstat(in->get(), &now) != 0 || sent != static_cast<uint64_t>(st.st_size) ||
                  now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
                  now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)) {
        // Class other lets write_files remove the partial file and carry on with the next one.
        return std::unexpected(SmbError{FailureClass::other, local + ": " + std::string(errors::kChangedWhileCopiedText)});
    }
    if (mtime) {
        if (auto t = session.set_mtime(share, partial, *mtime); !t) return t;
    }
    // Last step on purpose: the target name appears only once the content and time are complete.
    return session.rename(share, partial, target);
}

}  // namespace

SmbResult<std::vector<WriteOutcome>> write_files(Session& session, const std::string& destination,
                                                 const std::vector<std::string>& files,
                                                 const std::function<void(uint64_t)>& progress,
                                                 const std::function<bool()>& cancel) {
    auto [share_name, folder] = split_nas_path(destination);
    auto share = open_share(session, share_name);
    if (!share) return std::unexpected(share.error());
    std::string prefix;
    // Empty parts are passed over, so "a//b" makes "a" and then "a/b". Parents come first because
    // make_folder needs them to exist.
    for (size_t start = 0; start <= folder.size();) {
        size_t slash = folder.find('/', start);
        if (slash == std::string::npos) slash = folder.size();
        if (slash > start) {
            prefix = inside(prefix, folder.substr(start, slash - start));
            if (auto made = make_folder(session, *share, prefix); !made) return std::unexpected(made.error());
        }
        start = slash + 1;
    }
    folder = prefix;

    std::vector<WriteOutcome> outcomes;
    std::vector<char> buffer;
    for (size_t i = 0; i < files.size(); ++i) {
        if (cancel && cancel()) break;
        const std::string& local = files[i];
        const std::string name = fs::path(local).filename().string();
        auto [stem, ext] = split_name(name);
        std::string target = inside(folder, name);
        // Only the plain name is compared, not numbered copies such as "IMG (1).jpg".
        if (unchanged(session, *share, target, local)) {
            outcomes.push_back({WriteKind::skipped, share_name + "/" + target});
            if (progress) progress(i + 1);
            continue;
        }
        // Tries "IMG.jpg", "IMG (1).jpg", "IMG (2).jpg" and so on, stopping at the first name for
        // which stat fails.
        for (uint32_t n = 1; session.stat(*share, target); ++n)
            target = inside(folder, stem + " (" + std::to_string(n) + ")" + ext);
        const std::string partial = inside(folder, "." + name + ".part");
        // Allocated at the first upload and reused, so a run that skips every file needs no
        // buffer.
        if (buffer.empty()) buffer.resize(kChunk);
        auto sent = upload(session, *share, local, partial, target, buffer);
        if (sent) {
            outcomes.push_back({WriteKind::written, share_name + "/" + target});
        } else if (failure_class(sent.error()) == FailureClass::connection) {
            // Outcomes gathered so far are dropped; the caller gets only the error.
            return std::unexpected(sent.error());
        } else {
            (void)session.unlink(*share, partial);
            outcomes.push_back({WriteKind::failed, error_text(sent.error())});
        }
        // Counts files handled, whether written, skipped or failed.
        if (progress) progress(i + 1);
    }
    return outcomes;
}

}  // namespace nas
