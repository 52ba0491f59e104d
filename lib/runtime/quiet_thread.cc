#include "lib/runtime/quiet_thread.h"

#include <csignal>
#include <utility>

#include <pthread.h>

namespace tolvo::runtime {

std::thread::id start_quiet_thread(std::function<void()> body) {
  // A new thread inherits its creator's mask: block all for the start only.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  struct Restore {
    sigset_t* old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  std::thread t(std::move(body));
  const std::thread::id id = t.get_id();
  t.detach();
  return id;
}

}  // namespace tolvo::runtime
