// The threads a fresh host's first turn would otherwise start on its way,
// started beside the other warm-ups before the ready line: the runtime's
// timer thread, which its first sleep starts, and gRPC's second timer
// thread, which gRPC starts when its first timer fires (one thread waits for
// the next deadline while another runs what is due).
//
// Called once by the control loop's start-up, on the runtime's workers.
#ifndef TOLVO_SRC_HOST_FIRST_THREADS_H_
#define TOLVO_SRC_HOST_FIRST_THREADS_H_

#include <boost/asio/awaitable.hpp>

namespace tolvo::host {

boost::asio::awaitable<void> start_first_turn_threads();

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_FIRST_THREADS_H_
