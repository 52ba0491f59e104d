/*
 * Renders a child's result as ordered JSON and keeps the stop state of one dispatch call, in which
 * a run is either stored for cancel() to abort or, after cancellation, aborted by track() itself.
 */
#include "src/agent/subagents/result.h"

namespace tolvo::agent::subagents {

nlohmann::ordered_json to_json(const SubagentResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = r.name;
  if (!r.title.empty()) j["title"] = r.title;
  j["session_id"] = r.session_id;
  if (!r.assistant_message_id.empty()) j["assistant_message_id"] = r.assistant_message_id;
  j["status"] = r.status;
  j["result"] = r.result;
  j["input_tokens"] = r.input_tokens;
  j["output_tokens"] = r.output_tokens;
  return j;
}

void CallScope::cancel() {
  std::vector<runtime::AbortHandle> runs;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // Taking the list out lets the aborts run without holding mu_, and a repeated cancel() finds
    // nothing left to abort.
    runs.swap(runs_);
  }
  for (const runtime::AbortHandle& run : runs) run.abort();
}

bool CallScope::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void CallScope::track(runtime::AbortHandle run) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      runs_.push_back(std::move(run));
      return;
    }
  }
  // Reached only once cancel() has emptied the list; a run stored now would miss that abort.
  run.abort();
}

}  // namespace tolvo::agent::subagents
