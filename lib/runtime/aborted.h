// is_operation_aborted: whether an exception is the unwinding of an aborted
// task (asio's operation_aborted), for code that catches what a task threw
// and must tell an abort from a failure. The runtime's own test, shared with
// join_all, with_timeout and the task core. Pure function; thread-safe.
#ifndef TOLVO_LIB_RUNTIME_ABORTED_H_
#define TOLVO_LIB_RUNTIME_ABORTED_H_

#include "lib/runtime/value_slot.h"

namespace tolvo::runtime {

using detail::is_operation_aborted;

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_ABORTED_H_
