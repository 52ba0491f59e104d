#include "src/host/first_threads.h"

#include <chrono>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include "lib/runtime/blocking.h"
#include "lib/runtime/clock.h"

namespace tolvo::host {
namespace {

// Long enough to be a timer of gRPC's, not a completion posted at once.
constexpr std::chrono::milliseconds kAlarm{1};

void fire_grpc_timer() {
  grpc::CompletionQueue queue;
  grpc::Alarm alarm;
  alarm.Set(&queue, std::chrono::system_clock::now() + kAlarm, &alarm);
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
}

}  // namespace

boost::asio::awaitable<void> start_first_turn_threads() {
  co_await runtime::real_clock().sleep_for(std::chrono::microseconds(1));
  co_await runtime::run_blocking(fire_grpc_timer);
}

}  // namespace tolvo::host
