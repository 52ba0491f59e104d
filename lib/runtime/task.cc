#include "lib/runtime/task.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/context.hpp>

#include "lib/runtime/value_slot.h"

namespace tolvo::runtime::detail {

namespace asio = boost::asio;

namespace {

// The live tasks of one execution context.
class TaskRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx) : service(ctx) {}

  static TaskRegistry& of(const asio::any_io_executor& ex) {
    return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
  }

  // Records `core`; false when the context is shutting down.
  bool add(const std::shared_ptr<TaskCore>& core) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::erase_if(tasks_, [](const auto& entry) {
      std::shared_ptr<TaskCore> t = entry.second.lock();
      return !t || t->is_finished();
    });
    tasks_[core.get()] = core;
    return true;
  }

  void remove(const TaskCore* core) {
    std::lock_guard lock(mu_);
    tasks_.erase(core);
  }

  void close() {
    std::vector<std::shared_ptr<TaskCore>> live;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (const auto& [key, weak] : tasks_) {
        if (std::shared_ptr<TaskCore> t = weak.lock()) live.push_back(std::move(t));
      }
    }
    for (const auto& t : live) t->abort();
  }

  size_t live() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, weak] : tasks_) {
      std::shared_ptr<TaskCore> t = weak.lock();
      if (t && !t->is_finished()) ++n;
    }
    return n;
  }

 private:
  void shutdown() override {}

  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  // Entries of tasks that ended are pruned on add(); a task whose frame was
  // destroyed without ending leaves an expired entry.
  std::unordered_map<const TaskCore*, std::weak_ptr<TaskCore>> tasks_;  // guarded by mu_
};

asio::execution_context::id TaskRegistry::id;

}  // namespace

void TaskCore::abort() {
  if (is_finished()) return;
  abort_requested_.store(true, std::memory_order_release);
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskCore::register_live() {
  if (!TaskRegistry::of(strand_).add(shared_from_this())) abort();
}

void TaskCore::exited() {
  mark_finished();
  TaskRegistry::of(strand_).remove(this);
}

Error TaskCore::failure(std::exception_ptr e) const {
  // Only the unwinding of an abort is TaskAborted: a task that fails in
  // another way after an abort was requested reports its own exception.
  if (!e || (abort_requested() && is_operation_aborted(e))) {
    return Error::with_cause(TaskAborted{}, kTaskAbortedMessage);
  }
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  return Error::with_cause(TaskFailed{e}, std::string(kTaskFailedMessage) + ": " + what);
}

void close_tasks(asio::execution_context& ctx) { asio::use_service<TaskRegistry>(ctx).close(); }

size_t live_tasks(asio::execution_context& ctx) { return asio::use_service<TaskRegistry>(ctx).live(); }

}  // namespace tolvo::runtime::detail
