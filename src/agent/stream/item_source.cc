#include "src/agent/stream/item_source.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "lib/runtime/notify.h"

namespace tolvo::agent::stream {

namespace asio = boost::asio;
using asio::awaitable;

// The one item the pump has read ahead.
struct Mailbox {
  std::mutex mu;
  std::optional<ItemSource::Slot> slot;  // guarded by mu
  runtime::Notify ready;                 // the slot was filled
  runtime::Notify taken;                 // the slot was emptied

  std::optional<ItemSource::Slot> take() {
    std::optional<ItemSource::Slot> got;
    {
      std::lock_guard lock(mu);
      got.swap(slot);
    }
    if (got) taken.notify_one();
    return got;
  }
};

namespace {

// Rings the mailbox's bell at `at`, marking `rang` first. Runs as a task of
// its own beside the run task's single wait for the bell: racing the two
// waits with Asio's awaitable operators puts each under a co_spawn, and in
// Boost 1.81 a side cancelled before its start was dispatched (the run's
// executor never runs handlers inline) throws past the race and ends the
// process.
awaitable<void> ring_at(std::shared_ptr<runtime::Clock> clock, runtime::Clock::time_point at,
                        std::shared_ptr<Mailbox> box, std::shared_ptr<std::atomic<bool>> rang) {
  co_await clock->sleep_until(at);
  rang->store(true, std::memory_order_release);
  box->ready.notify_one();
}

// Aborts the alarm task on every way out of a wait.
struct Disarm {
  runtime::AbortHandle alarm;
  ~Disarm() { alarm.abort(); }
};

// Reads the agent loop's items one at a time into the mailbox, so that the
// run task can race its timers against a wait that never loses an item.
awaitable<void> pump(std::unique_ptr<llm::AgentRun> run, std::shared_ptr<Mailbox> box) {
  for (;;) {
    std::optional<llm::RunItem> item = co_await run->next();
    const bool end = !item;
    {
      std::lock_guard lock(box->mu);
      box->slot.emplace(std::move(item));
    }
    box->ready.notify_one();
    if (end) co_return;
    for (;;) {
      {
        std::lock_guard lock(box->mu);
        if (!box->slot) break;
      }
      co_await box->taken.wait();
    }
  }
}

}  // namespace

ItemSource::ItemSource(std::unique_ptr<llm::AgentRun> run, const asio::any_io_executor& pump_ex,
                       asio::any_io_executor alarm_ex, std::shared_ptr<runtime::Clock> clock)
    : box_(std::make_shared<Mailbox>()),
      alarm_ex_(std::move(alarm_ex)),
      clock_(std::move(clock)),
      pump_(runtime::spawn(pump_ex, pump(std::move(run), box_)).abort_handle()) {}

ItemSource::~ItemSource() { pump_.abort(); }

std::optional<ItemSource::Slot> ItemSource::take() { return box_->take(); }

awaitable<std::optional<ItemSource::Slot>> ItemSource::wait_until(
    std::optional<runtime::Clock::time_point> wake) {
  for (;;) {
    if (auto got = box_->take()) co_return got;
    if (!wake) {
      co_await box_->ready.wait();
      continue;
    }
    auto rang = std::make_shared<std::atomic<bool>>(false);
    runtime::TaskHandle<void> alarm = runtime::spawn(alarm_ex_, ring_at(clock_, *wake, box_, rang));
    {
      Disarm disarm{alarm.abort_handle()};
      co_await box_->ready.wait();
    }
    if (rang->load(std::memory_order_acquire)) co_return std::nullopt;
    // An item (or a spent bell): take it on the next round.
  }
}

}  // namespace tolvo::agent::stream
