// The NAS client thread "nas": it owns every SMB session (one per NAS id) and handles
// the requests of its channel strictly one at a time, in the order they were sent.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "nas/nas.h"
#include "nas/smb.h"

namespace nas {

// The live sessions of the NAS client thread, by NAS id.
using SessionTable = std::map<std::string, Session>;

// The recycle folder at the root of a share.
inline constexpr std::string_view kRecycleFolder = ".Zephlin Recycle Bin";

// Creates the request channel and the connected set and starts the detached thread
// "nas"; fails with "NAS client thread" when it cannot be started.
Result<std::shared_ptr<NasClient>> start_client();

// The thread's body: serves requests until the channel is closed, then closes every session.
void client_thread(std::shared_ptr<RequestChannel> requests, std::shared_ptr<ConnectedSet> connected);

// Handles one request and sends its one reply (dropped when the caller is gone).
void serve(NasRequest request, SessionTable& sessions, ConnectedSet& connected);

}  // namespace nas
