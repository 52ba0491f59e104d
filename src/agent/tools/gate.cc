/*
 * Orders the tool calls of one run and, once a pausing failure is seen, turns later ones away.
 * Copies of a gate point at one shared lock and flag, so wrappers built from it act together. A
 * wrapped dynamic call takes the lock, tests the flag, runs the inner tool and scans its error for
 * the marker, all before the lock is released.
 */
#include "src/agent/tools/gate.h"

#include "src/error_public/markers.h"

namespace tolvo::agent::tools {
namespace {

// The joined texts of a tool output's parts.
std::string output_text(const llm::ToolOutput& output) {
  std::string text;
  for (const llm::ContentPart& part : output.content) {
    if (const auto* t = std::get_if<llm::TextPart>(&part)) text += t->text;
  }
  return text;
}

class DynamicGated final : public llm::Tool {
 public:
  // can_pause_ reads inner_, not the moved-from parameter, which works because inner_ is declared
  // before it.
  DynamicGated(std::shared_ptr<llm::Tool> inner, ToolGate gate)
      : inner_(std::move(inner)), gate_(std::move(gate)), can_pause_(inner_->descriptor().can_pause_or_deny) {}

  llm::ToolDefinition definition() const override { return inner_->definition(); }
  std::string name() const override { return inner_->name(); }
  llm::ToolDescriptor descriptor() const override { return inner_->descriptor(); }
  std::vector<llm::ToolCheck> checks() const override { return inner_->checks(); }
  std::optional<llm::ToolFootprint> footprint(const llm::ToolCallEffect& effect) const override {
    return inner_->footprint(effect);
  }

  boost::asio::awaitable<llm::ToolOutput> call(const llm::ToolContext& ctx, std::string arguments) override {
    runtime::AsyncRwLock::Guard guard = co_await gate_.acquire(Access::kExclusive);
    // Tested after the wait, since a call ahead in the queue may be the one that paused the run.
    if (gate_.paused()) co_return llm::ToolOutput::error(std::string(kPausedRefusal));
    llm::ToolOutput out = co_await inner_->call(ctx, std::move(arguments));
    // The order matters: note() can pause the whole run, so it must not be reached for a success
    // or a tool that cannot pause.
    if (out.is_error && can_pause_ && gate_.note(out)) out.pauses_run = true;
    co_return out;
  }

 private:
  std::shared_ptr<llm::Tool> inner_;
  ToolGate gate_;
  bool can_pause_;
};

}  // namespace

ToolGate::ToolGate() : shared_(std::make_shared<Shared>()) {}

boost::asio::awaitable<runtime::AsyncRwLock::Guard> ToolGate::acquire(Access access) const {
  if (access == Access::kShared) co_return co_await shared_->lock.lock_shared();
  co_return co_await shared_->lock.lock();
}

bool ToolGate::note(const ToolError& error) const { return note_text(error.display()); }

bool ToolGate::note(const llm::ToolOutput& error_result) const { return note_text(output_text(error_result)); }

bool ToolGate::note_text(std::string_view text) const {
  if (text.find(PAUSED_MARKER) == std::string_view::npos) return false;
  shared_->paused.store(true, std::memory_order_release);
  return true;
}

std::shared_ptr<llm::Tool> ToolGate::register_dynamic(std::shared_ptr<llm::Tool> tool) const {
  return std::make_shared<DynamicGated>(std::move(tool), *this);
}

}  // namespace tolvo::agent::tools
