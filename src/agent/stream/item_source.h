// The agent loop's items as the run task reads them. A pump task reads the
// loop's items one at a time into a one-item mailbox; the run task waits on
// the mailbox with an optional wake-up time, rung by an alarm task of its own,
// so that its timers race only a bell and never a half-read item.
//
// Used by the run task (stream.cc) alone. Threads: the pump and the alarms
// are tasks of their own beside the run task; the mailbox between them is
// guarded. The object itself belongs to the run task.
#ifndef TOLVO_SRC_AGENT_STREAM_ITEM_SOURCE_H_
#define TOLVO_SRC_AGENT_STREAM_ITEM_SOURCE_H_

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/llm/agent.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/task.h"

namespace tolvo::agent::stream {

struct Mailbox;

class ItemSource {
 public:
  // One read of the loop: an item, or nullopt at the loop's end.
  using Slot = std::optional<llm::RunItem>;

  // Spawns the pump of `run` on `pump_ex`; alarms run on `alarm_ex` and
  // sleep on `clock`.
  ItemSource(std::unique_ptr<llm::AgentRun> run, const boost::asio::any_io_executor& pump_ex,
             boost::asio::any_io_executor alarm_ex, std::shared_ptr<runtime::Clock> clock);
  // Aborts the pump, which drops the agent loop's run unfinished.
  ~ItemSource();
  ItemSource(const ItemSource&) = delete;
  ItemSource& operator=(const ItemSource&) = delete;

  // The slot read ahead, if the pump has filled it; never waits.
  std::optional<Slot> take();

  // The next slot as soon as the pump fills it; nullopt when `wake` comes
  // first (a slot filled together with the bell stays for take()). Without a
  // wake-up time it waits for the slot alone.
  boost::asio::awaitable<std::optional<Slot>> wait_until(std::optional<runtime::Clock::time_point> wake);

 private:
  std::shared_ptr<Mailbox> box_;
  boost::asio::any_io_executor alarm_ex_;
  std::shared_ptr<runtime::Clock> clock_;
  runtime::AbortHandle pump_;
};

}  // namespace tolvo::agent::stream

#endif  // TOLVO_SRC_AGENT_STREAM_ITEM_SOURCE_H_
