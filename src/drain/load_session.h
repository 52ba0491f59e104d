// Loads one session from the workspace manager: its record and its messages,
// asked for side by side, into the Session the runner works on.
//
// Called by the drain loop when no conversation of the last turn is cached
// (and by the drain benchmark). Thread-safe; one call per turn.
#ifndef TOLVO_SRC_DRAIN_LOAD_SESSION_H_
#define TOLVO_SRC_DRAIN_LOAD_SESSION_H_

#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/manager/client.h"
#include "src/session/session.h"

namespace tolvo::drain::session_drain {

// GetSession and GetSessionMessages side by side (the first failure ends
// the load with its error), then the Session built from both.
boost::asio::awaitable<Result<session::Session>> load_session(manager::WorkspaceManagerClient& client,
                                                              std::string session_id);

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_LOAD_SESSION_H_
