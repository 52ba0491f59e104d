/*
 * Tracks tool calls from the model's request to the tool's result. add() files a call under its id
 * with its audience, start time and tracing span; answer() classifies the result and ends the
 * span; close() hands the record out and erases it. answer() and name() look the call up, so they
 * must run before close().
 */
#include "src/agent/stream/tool_calls.h"

#include <utility>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/agent/stream/events.h"

namespace tolvo::agent::stream {
namespace {

constexpr std::string_view kToolSpanOp = "gen_ai.execute_tool";
constexpr char kToolNameData[] = "gen_ai.tool.name";
constexpr char kSpanOk[] = "ok";
constexpr char kSpanDenied[] = "permission_denied";
constexpr char kSpanCancelled[] = "cancelled";

// Internal skill loads are shown to nobody; tool searches only to the consumer.
CallAudience audience_of(const llm::ToolCall& call, const nlohmann::json& arguments) {
  // Each check guards the next: arguments that were not valid JSON arrive here as a string, which
  // cannot be indexed by name.
  const bool internal = call.name == "load_skill" && arguments.is_object() && arguments.contains("name") &&
                        arguments["name"].is_string() &&
                        arguments["name"].get_ref<const std::string&>().starts_with("__internal_");
  if (internal) return CallAudience::kNobody;
  const std::string_view trimmed = utf8::trim(call.name);
  if (trimmed == "search_connectors" || trimmed == "tool_search") return CallAudience::kConsumer;
  return CallAudience::kAll;
}

}  // namespace

ToolCalls::ToolCalls(const std::vector<std::shared_ptr<llm::Tool>>& tools) {
  for (const std::shared_ptr<llm::Tool>& tool : tools) {
    llm::ToolDescriptor d = tool->descriptor();
    // A tool missing from this set gets Ordinary from answer(), whatever its text says.
    if (d.can_pause_or_deny) can_pause_.insert(std::move(d.name));
  }
}

ToolCalls::~ToolCalls() {
  // Ending a span allocates; without memory the spans go unfinished rather
  // than the destructor throwing.
  try {
    // Entries that still hold a span got no result, because answer() clears it.
    for (auto& [id, entry] : pending_) {
      if (!entry.span) continue;
      entry.span->set_status(kSpanCancelled);
      entry.span->finish();
    }
  } catch (...) {
  }
}

ToolCalls::Registered ToolCalls::add(const llm::ToolCall& call, runtime::Clock::time_point now) {
  Result<nlohmann::json> parsed = json::parse(call.arguments);
  // Text that is not JSON, or nests too deep, is kept as the model wrote it.
  nlohmann::json arguments = parsed ? std::move(*parsed) : nlohmann::json(call.arguments);
  // Unparsed text is stored raw: dumping it would turn oops into "oops" with quotes. A real JSON
  // string differs from its source text by those quotes, so it is dumped.
  const std::string compact = arguments.is_string() && arguments.get_ref<const std::string&>() == call.arguments
                                  ? call.arguments
                                  : json::dump(arguments);
  Entry& entry = pending_[call.id];
  entry.call = Call{call.name, cut_published_text(compact), now, audience_of(call, arguments)};
  if (telemetry::SpanRef span = telemetry::child_span(kToolSpanOp, call.name)) {
    span->set_data(kToolNameData, call.name);
    entry.span = std::move(*span);
  }
  return Registered{entry.call.audience, std::move(arguments), entry.call.arguments};
}

ToolResultKind ToolCalls::answer(const std::string& id, std::string_view text) {
  // Recorded even for an id that is not pending, and kept after close().
  answered_.insert(id);
  auto it = pending_.find(id);
  if (it == pending_.end()) return ToolResultKind::Ordinary;
  const ToolResultKind kind =
      can_pause_.contains(it->second.call.name) ? classify_tool_result(text) : ToolResultKind::Ordinary;
  if (std::optional<reporting::Span>& span = it->second.span) {
    span->set_status(kind == ToolResultKind::Denied ? kSpanDenied : kSpanOk);
    span->finish();
    span.reset();
  }
  return kind;
}

std::string ToolCalls::name(const std::string& id) const {
  auto it = pending_.find(id);
  return it != pending_.end() ? it->second.call.name : std::string();
}

ToolCalls::Call ToolCalls::close(const std::string& id, runtime::Clock::time_point now) {
  auto it = pending_.find(id);
  // Starting the blank call at `now` gives it a duration of zero.
  if (it == pending_.end()) return Call{{}, {}, now, CallAudience::kAll};
  Call call = std::move(it->second.call);
  pending_.erase(it);
  return call;
}

}  // namespace tolvo::agent::stream
