// Local mirrors of NAS folders: a Sync lists a share folder with all its sub-folders,
// copies new or changed photos into the mirror through hidden partial files with the
// share's modification times, and prunes mirror photos that left the share.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nas/smb.h"

namespace nas {

// The payload of "nas-progress": files and bytes of one Sync.
struct NasProgress {
    std::string share;
    uint64_t done = 0;         // files finished (copied or skipped)
    uint64_t total = 0;        // files this Sync copies
    uint64_t bytes_done = 0;   // bytes written
    uint64_t bytes_total = 0;  // sum of the sizes to copy
    bool operator==(const NasProgress&) const = default;
};

// One photo found on the share by a Sync's listing.
struct RemoteFile {
    std::string path;  // relative to the share root, "/"-joined
    timespec mtime{};  // before 1970 (or absent): exactly 1970-01-01
    uint64_t size = 0;
};

using SyncProgress = std::function<void(const NasProgress&)>;
using CancelCheck = std::function<bool()>;

// Brings the mirror of the NAS path (share, then folders) up to date below the mirror
// root of its NAS; fails with the client's error, a local error as its I/O error, or
// the cancelled error.
SmbResult<void> sync_share(Session& session, const std::string& nas_path, const std::string& mirror_root,
                           const SyncProgress& progress, const CancelCheck& cancel);

// True for a name a server may list inside a folder: one component, never "." or
// "..", no "/", "\\" or NUL, so that it stays inside the mirror folder.
bool safe_remote_name(std::string_view name);

// True when the local file has the remote size and the same whole-second time.
bool same_mtime(const std::string& local_path, const RemoteFile& file);

// Deletes, below share folder / start folder, the photos not listed and stale partial
// files, never entering the skipped folders; never fails.
void prune_mirror(const std::string& share_folder, const std::string& start_folder,
                  const std::vector<RemoteFile>& files, const std::vector<std::string>& skipped);

// Bytes of the regular files in a NAS's mirror (0 when it has none).
uint64_t mirror_size(const std::string& data_folder, const std::string& id);

}  // namespace nas
