#include "src/agent/run_steps.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tolvo::agent::run_steps {
namespace {

constexpr std::string_view kLoadSkill = "load_skill";

Step make_step(std::string_view type, std::string_view name, std::string_view content) {
  Step step;
  step.set_type(std::string(type));
  step.set_name(std::string(name));
  step.set_content(std::string(content));
  return step;
}

bool last_is(const Steps& steps, std::string_view type) { return !steps.empty() && steps.back().type() == type; }

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

}  // namespace

bool is_load_skill(std::string_view name) { return utf8::trim(name) == kLoadSkill; }

void push_message_step(Steps& steps, std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return;
  if (last_is(steps, kMessage)) {
    std::string* content = steps.back().mutable_content();
    if (!content->empty()) content->push_back('\n');
    content->append(trimmed);
    return;
  }
  steps.push_back(make_step(kMessage, "", trimmed));
}

void flush_text_segment(Steps& steps, std::string& segment) {
  if (segment.empty()) return;
  const std::string text = std::move(segment);
  segment.clear();
  push_message_step(steps, text);
}

void push_reasoning_step(Steps& steps, std::string_view text) {
  if (text.empty()) return;
  if (last_is(steps, kThought)) {
    steps.back().mutable_content()->append(text);
    return;
  }
  steps.push_back(make_step(kThought, "", text));
}

void set_tool_step_content(Steps& steps, std::optional<size_t> index, std::string_view result) {
  Step* target = nullptr;
  if (index) {
    if (*index < steps.size() && steps[*index].type() == kToolCall) target = &steps[*index];
  } else {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->type() == kToolCall) {
        target = &*it;
        break;
      }
    }
  }
  if (target) target->set_content(std::string(result));
}

void push_final_message_step(Steps& steps, std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return;
  if (last_is(steps, kMessage) && utf8::trim(steps.back().content()).ends_with(trimmed)) return;
  steps.push_back(make_step(kMessage, "", trimmed));
}

void fill_last_empty_tool_content(Steps& steps, std::string_view result) {
  if (blank(result) || !last_is(steps, kToolCall) || !blank(steps.back().content())) return;
  steps.back().set_content(std::string(result));
}

void mark_interrupted_tools(Steps& steps, std::span<const size_t> pending) {
  for (const size_t index : pending) {
    if (index >= steps.size()) continue;
    Step& step = steps[index];
    if (step.type() == kToolCall && step.content().empty()) step.set_content(std::string(kInterrupted));
  }
}

std::string cut_for_persist(std::string_view text) {
  if (text.size() <= kPersistLimit) return std::string(text);
  const std::string_view kept = utf8::cut(text, kPersistLimit);
  return fmt::format("{}\n...[truncated {} chars]", kept, text.size() - kept.size());
}

Steps steps_for_persist(const Steps& steps, bool keep_open_call) {
  Steps out;
  out.reserve(steps.size());
  for (const Step& step : steps) {
    if (is_load_skill(step.name())) continue;
    Step copy;
    copy.set_type(step.type());
    copy.set_name(step.name());
    copy.set_arguments(cut_for_persist(step.arguments()));
    copy.set_content(cut_for_persist(step.content()));
    out.push_back(std::move(copy));
  }
  if (!keep_open_call && last_is(out, kToolCall) && blank(out.back().content())) out.pop_back();
  return out;
}

Steps steps_from_agent_run(std::span<const proto::AgentRunStep> stored) {
  Steps out;
  out.reserve(stored.size());
  for (const proto::AgentRunStep& step : stored) {
    if (is_load_skill(step.name())) continue;
    Step copy;
    copy.set_type(step.type());
    copy.set_name(step.name());
    copy.set_arguments(step.arguments());
    copy.set_content(step.content());
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<size_t> tool_exchange_indices(const Steps& steps) {
  std::vector<size_t> out;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].type() == kToolCall && !is_load_skill(steps[i].name())) out.push_back(i);
  }
  return out;
}

}  // namespace tolvo::agent::run_steps
