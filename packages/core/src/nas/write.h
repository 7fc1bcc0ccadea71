// Writing local files into a folder of a share: each goes up under a hidden partial
// name, gets the local modification time and is renamed into place; an unchanged copy
// is skipped and a different file of the same name is never replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "nas/smb.h"

namespace nas {

// Writes the files into the destination NAS path (share, then folders, made as
// needed): one outcome per file handled, fewer when the cancel check stopped it; a
// lost connection or an unreadable local file fails the whole Write.
SmbResult<std::vector<WriteOutcome>> write_files(Session& session, const std::string& destination,
                                                 const std::vector<std::string>& files,
                                                 const std::function<void(uint64_t)>& progress,
                                                 const std::function<bool()>& cancel);

}  // namespace nas
