#include "src/telemetry/hub.h"

#include <mutex>
#include <utility>

#include "lib/runtime/task_local.h"

namespace tolvo::telemetry {
namespace {

std::mutex g_mu;
std::shared_ptr<reporting::Hub> g_process;  // guarded by g_mu

// A run's hub as its tasks carry it.
struct BoundHub final : runtime::TaskLocal {
  explicit BoundHub(std::shared_ptr<reporting::Hub> h) : hub(std::move(h)) {}
  const std::shared_ptr<reporting::Hub> hub;
};

}  // namespace

std::shared_ptr<reporting::Hub> current_hub() {
  std::shared_ptr<reporting::Hub> process;
  {
    std::lock_guard lock(g_mu);
    process = g_process;
  }
  // A run's hub reports only while the process reports: released at exit,
  // reporting stops for runs too.
  if (!process) return nullptr;
  if (const auto* bound = dynamic_cast<const BoundHub*>(runtime::current_task_local())) return bound->hub;
  return process;
}

std::shared_ptr<reporting::Client> current_client() {
  std::lock_guard lock(g_mu);
  return g_process ? g_process->client() : nullptr;
}

void set_process_hub(std::shared_ptr<reporting::Hub> hub) {
  std::shared_ptr<reporting::Hub> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(g_process, std::move(hub));
  }
  // Dropped unlocked: the last handle of the client joins its sender thread,
  // and every logging thread takes g_mu.
}

boost::asio::any_io_executor bind_hub(boost::asio::any_io_executor ex, std::shared_ptr<reporting::Hub> hub) {
  if (!hub) return ex;
  return runtime::with_task_local(std::move(ex), std::make_shared<BoundHub>(std::move(hub)));
}

}  // namespace tolvo::telemetry
