// The whole life of the host process after main(): start-up in its fixed
// order (process hardening, TLS, `.env`, logging and error reporting, the
// runtime), the main task, the shutdown and the exit status. The `agent`
// binary passes no seams (the process's default ones); a test host passes its
// own.
//
// Call once, from main(), on the main thread. Never returns: the process
// exits with 0 after the end of input, 1 when the main task fails.
#ifndef TOLVO_SRC_HOST_PROCESS_H_
#define TOLVO_SRC_HOST_PROCESS_H_

#include <memory>

namespace tolvo::runner {
struct RunSeams;
}

namespace tolvo::host {

[[noreturn]] void run_host_process(std::shared_ptr<const runner::RunSeams> seams);

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_PROCESS_H_
