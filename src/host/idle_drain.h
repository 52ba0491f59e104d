// The drain loop of a warm session until turns are claimed and run: it stays
// warm while pings keep coming and ends once the idle grace passes without
// one, removing its own registry entry.
#ifndef TOLVO_SRC_HOST_IDLE_DRAIN_H_
#define TOLVO_SRC_HOST_IDLE_DRAIN_H_

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/manager/session_drain.h"

namespace tolvo::host {

boost::asio::awaitable<Status> idle_drain(std::string session_id, manager::WarmSession session,
                                          std::shared_ptr<manager::WarmSessions> sessions);

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_IDLE_DRAIN_H_
