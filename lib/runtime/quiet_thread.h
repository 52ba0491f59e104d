// Detached service threads that take no signal meant for the process.
//
// A process-wide helper thread (a completion drainer, a deadline keeper, a
// spawner) runs for the life of the process. Started with every signal
// blocked, it leaves each signal meant for the process to the threads that
// handle it.
//
// Thread safety: may be called from any thread; the caller's signal mask is
// the same afterwards.
#ifndef TOLVO_LIB_RUNTIME_QUIET_THREAD_H_
#define TOLVO_LIB_RUNTIME_QUIET_THREAD_H_

#include <functional>
#include <thread>

namespace tolvo::runtime {

// Starts `body` on a new detached thread whose signal mask blocks every
// signal; returns that thread's id. Throws std::system_error when no thread
// can be started.
std::thread::id start_quiet_thread(std::function<void()> body);

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_QUIET_THREAD_H_
