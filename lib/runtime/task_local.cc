/*
 * Keeps a per-thread pointer to the current task's value, which nested ScopedTaskLocal objects
 * replace and restore in stack order.
 */
#include "lib/runtime/task_local.h"

namespace tolvo::runtime {
namespace {

thread_local const TaskLocal* g_current = nullptr;

}  // namespace

const TaskLocal* current_task_local() { return g_current; }

std::shared_ptr<const TaskLocal> current_task_local_handle() {
  return g_current == nullptr ? nullptr : g_current->shared_from_this();
}

ScopedTaskLocal::ScopedTaskLocal(const TaskLocal* local) : previous_(g_current) { g_current = local; }

ScopedTaskLocal::~ScopedTaskLocal() { g_current = previous_; }

boost::asio::any_io_executor with_task_local(boost::asio::any_io_executor ex,
                                             std::shared_ptr<const TaskLocal> local) {
  if (!local) return ex;
  // Only the outermost wrapper is compared. Around a different value the new wrapper goes outside;
  // its scope opens last in each job, so its value is the current one.
  if (const auto* bound = ex.target<LocalExecutor<boost::asio::any_io_executor>>()) {
    if (bound->local() == local) return ex;
  }
  return LocalExecutor<boost::asio::any_io_executor>(std::move(ex), std::move(local));
}

}  // namespace tolvo::runtime
