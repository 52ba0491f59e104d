/*
 * Turns one tool call into a batch of child agent runs and answers with their results as a JSON
 * array. Arguments are parsed, then the whole batch is checked before a single child starts; each
 * accepted child gets two tasks, one that runs it and one that watches it and converts a crash
 * into an ordinary result. Children that may write are chained through notifications, while the
 * others start at once. The call joins every watcher, sorts by list position and serialises. A
 * scope shared by the call and its children is cancelled if the call is torn down before all joins
 * are done.
 */
#include "src/agent/subagents/dispatch.h"

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::subagents {
namespace {

constexpr const char* kTarget = "agent::tools::dispatch_subagents";

constexpr std::string_view kHead =
    "Dispatch one or more specialized subagents to work in parallel. Each subagent runs as its own chat session "
    "with a fresh context, scoped tools, and a focused system prompt. Use this to delegate context-heavy "
    "research, planning, coding, or review work so the main conversation stays focused. Results come back in "
    "the order you listed the subagents. Available subagents:\n";
constexpr std::string_view kTail =
    "\nGuidelines: - Always set a concise `title` (a few words) that states the reason for each subagent — the "
    "chat UI shows this title to the user. - Subagents see nothing of this conversation: each `prompt` must "
    "stand alone, with the goal, the scope to work within and what is not theirs to touch, and what a finished "
    "answer contains. - Use the right subagent for the job; do not use `coder` for read-only research. - Batch "
    "independent tasks into one call so that they run in parallel. - `coder` subagents of one call run one "
    "after another because they share the working tree; never give two of them the same files. - A long "
    "result arrives with its middle cut: the start and the end are kept.";

constexpr const char* kEmptyList = "agents must be a non-empty list";
constexpr const char* kOverCap =
    "dispatch_subagents: {} agents requested but the cap is {}. Batch into fewer invocations or increase "
    "subagent_max_parallelism.";
constexpr const char* kEmptyPrompt = "dispatch_subagents: invocation for `{}` has an empty prompt";
constexpr const char* kUnknown =
    "dispatch_subagents: unknown subagent `{}`. Check the registered names in the tool description.";
constexpr const char* kChildFailed = "child task failed: {}";
constexpr const char* kWatcherPanicked = "child task panicked: {}";
constexpr const char* kSerializeFailed = "failed to serialize results: {}";
constexpr const char* kUnknownName = "<unknown>";

constexpr const char* kLogSpawning = "dispatch_subagents: spawning batch";
constexpr const char* kLogChildFailed = "dispatch_subagents: child task failed";
constexpr const char* kLogWatcherPanicked = "dispatch_subagents: child task panicked";
constexpr const char* kLogComplete = "dispatch_subagents: batch complete";

// Stops at the first bad field. A missing title becomes an empty string, but a missing name or
// prompt is an error. Blank prompts and unknown names pass here and are refused in call().
Result<SubagentInvocation> parse_invocation(const json::Json& item) {
  if (!item.is_object()) return fail("invalid type: expected struct SubagentInvocation");
  Result<std::string> name = json::required_string(item, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  Result<std::optional<std::string>> title = json::optional_string(item, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  Result<std::string> prompt = json::required_string(item, "prompt");
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  return SubagentInvocation{std::move(*name), title->value_or(""), std::move(*prompt)};
}

// The turn of a child that may change files: it starts once the writer
// listed before it has ended, and passes the turn on when it ends, however
// it ends. Children that may write thus run one at a time, in list order.
struct WriterTurn {
  std::shared_ptr<runtime::Notify> after;  // the previous writer's end; null for the first
  std::shared_ptr<runtime::Notify> done;   // this child's end
};

// Passes the turn from a destructor, so a normal return, an exception and destruction of a
// suspended coroutine all release the next writer. A null done marks a child that takes no turns.
struct PassTurn {
  std::shared_ptr<runtime::Notify> done;
  ~PassTurn() {
    if (done) done->notify_one();
  }
};

// One child's task: its writer turn first (when it has one), held until the
// run has ended; the wait does not count toward the budget.
boost::asio::awaitable<SubagentResult> child_task(ChildRunner runner, ChildInputs in, WriterTurn turn) {
  // Must exist before the wait below: a writer torn down while still waiting would otherwise never
  // notify, and the writers after it would wait forever.
  PassTurn pass{turn.done};
  if (turn.after) co_await turn.after->wait();
  co_return co_await runner(std::move(in));
}

// A child's result with its place in the list.
struct Indexed {
  // Position in the requested list; the maximum size_t stands for a result whose position was
  // lost.
  size_t index = 0;
  SubagentResult result;
};

// Awaits one child's task and hands on its result; a task that ended without
// one (it crashed or was aborted) becomes an "error" result of its role.
boost::asio::awaitable<Indexed> watch_child(runtime::TaskHandle<SubagentResult> child, size_t index,
                                            std::string role, std::function<void(size_t)> fault) {
  // An abort or crash of the child arrives here as an error value, so one failing child doesn't
  // end the batch.
  Result<SubagentResult> r = co_await child.join();
  // Runs in the watcher's own task, outside any handler: if it throws, the watcher fails and
  // call() takes its unknown-result branch.
  if (fault) fault(index);
  if (r) co_return Indexed{index, std::move(*r)};
  log::warn(kTarget, kLogChildFailed, {{"subagent", role}, {"error", r.error().chain()}});
  // Only name and result are filled in; the status and the other fields keep the defaults of
  // SubagentResult.
  SubagentResult failed;
  failed.name = std::move(role);
  failed.result = fmt::format(kChildFailed, r.error().message());
  co_return Indexed{index, std::move(failed)};
}

// The results as one compact JSON array, or the serialisation's failure.
Result<std::string> serialize_results(const std::vector<Indexed>& entries, const std::function<void()>& fault) {
  // The hook is called inside the try so that an exception from it takes the same path as one from
  // building the JSON.
  try {
    if (fault) fault();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Indexed& e : entries) out.push_back(to_json(e.result));
    return json::dump(out);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

// Cancels the call's scope unless the call finished normally.
struct UnwindGuard {
  std::shared_ptr<CallScope> scope;
  bool finished = false;
  ~UnwindGuard() {
    // Reached with finished still false when the coroutine is destroyed at a join or an exception
    // leaves it.
    if (!finished) scope->cancel();
  }
};

// Joins with a bare comma for the log fields, for example "explore=done,coder=error"; an empty
// list gives an empty string.
template <class T, class F>
std::string join_mapped(const std::vector<T>& items, F f) {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out += ',';
    out += f(item);
  }
  return out;
}

}  // namespace

// Only the parallelism cap gets its default here. The turn and time limits stay unset when the
// config has none, which lets call() fall back to each role's own values.
DispatchLimits DispatchLimits::from_config(const Config& config) {
  DispatchLimits l;
  l.max_parallelism = config.subagent_max_parallelism.value_or(kDefaultMaxParallelism);
  l.max_turns = config.subagent_max_turns;
  l.wall_clock_secs = config.subagent_wall_clock_secs;
  return l;
}

// The role list comes from specs(), as does the name enum in parameters(), so a newly registered
// role shows up in both.
std::string dispatch_description() {
  std::string out(kHead);
  for (const SubagentSpec& s : specs()) out += fmt::format("- `{}`: {}\n", s.name, s.description);
  out += kTail;
  return out;
}

DispatchSubagentsTool::DispatchSubagentsTool(DispatchLimits limits, std::string parent_session_id,
                                             std::string parent_message_id, boost::asio::any_io_executor workers,
                                             ChildRunner runner)
    : limits_(limits),
      parent_session_id_(std::move(parent_session_id)),
      parent_message_id_(std::move(parent_message_id)),
      workers_(std::move(workers)),
      runner_(std::move(runner)),
      description_(dispatch_description()) {}

// One malformed entry fails the whole list. An empty array is accepted here and refused in call();
// fields other than `agents` are ignored.
Result<DispatchSubagentsArgs> DispatchSubagentsTool::parse_args(const json::Json& record) {
  const auto it = record.find("agents");
  if (it == record.end()) return fail("missing field `agents`");
  if (!it->is_array()) return fail("invalid type: expected a sequence for field `agents`");
  DispatchSubagentsArgs args;
  for (const json::Json& item : *it) {
    Result<SubagentInvocation> one = parse_invocation(item);
    if (!one) return std::unexpected(std::move(one.error()));
    args.agents.push_back(std::move(*one));
  }
  return args;
}

nlohmann::ordered_json DispatchSubagentsTool::parameters() const {
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const SubagentSpec& s : specs()) names.push_back(std::string(s.name));
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["type"] = "object";
  item["properties"]["name"] = {
      {"type", "string"}, {"description", "Subagent name (one of the registered specs)."}, {"enum", names}};
  item["properties"]["title"] = {
      {"type", "string"},
      {"description",
       "Short human-readable reason for this subagent (shown in the UI). A few words, e.g. \"Find auth middleware\"."}};
  item["properties"]["prompt"] = {
      {"type", "string"},
      {"description", "Self-contained task: the goal, the scope and boundaries, and what the answer must contain."}};
  // The schema asks the model for a title, although the parser tolerates its absence.
  item["required"] = {"name", "title", "prompt"};
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  p["properties"]["agents"] = {{"type", "array"}, {"items", item}, {"minItems", 1}};
  // The braces make this a one-element array, as JSON Schema requires, not a plain string.
  p["required"] = {"agents"};
  return p;
}

boost::asio::awaitable<tools::ToolResult<std::string>> DispatchSubagentsTool::call(const llm::ToolContext&,
                                                                                   Args args) const {
  using tools::ToolError;
  if (args.agents.empty()) co_return std::unexpected(ToolError::msg(kEmptyList));
  // The cap is inclusive: with a cap of 16, 16 agents pass and 17 are refused.
  if (args.agents.size() > limits_.max_parallelism) {
    co_return std::unexpected(ToolError::msg(fmt::format(kOverCap, args.agents.size(), limits_.max_parallelism)));
  }
  std::vector<const SubagentSpec*> roles;
  // Finishes before anything is spawned, so a bad last entry leaves no children running. Within an
  // entry the prompt is tested first: a blank prompt with an unknown name reports the prompt.
  for (const SubagentInvocation& a : args.agents) {
    if (utf8::trim(a.prompt).empty()) co_return std::unexpected(ToolError::msg(fmt::format(kEmptyPrompt, a.name)));
    const SubagentSpec* spec = find_spec(a.name);
    if (spec == nullptr) co_return std::unexpected(ToolError::msg(fmt::format(kUnknown, a.name)));
    roles.push_back(spec);
  }
  log::info(kTarget, kLogSpawning,
            {{"parent_session_id", parent_session_id_},
             {"parent_message_id", parent_message_id_},
             {"count", roles.size()},
             {"agents", join_mapped(roles, [](const SubagentSpec* s) { return std::string(s->name); })}});

  // Without a worker executor the children share the one this call runs on.
  const boost::asio::any_io_executor ex = workers_ ? workers_ : co_await boost::asio::this_coro::executor;
  std::shared_ptr<runtime::Notify> last_writer;
  // Built before the first spawn, so an exception halfway through the loop also cancels the scope
  // of children already started.
  UnwindGuard guard{std::make_shared<CallScope>()};
  std::vector<runtime::TaskHandle<Indexed>> watchers;
  watchers.reserve(roles.size());
  for (size_t i = 0; i < roles.size(); ++i) {
    ChildInputs in;
    in.spec = roles[i];
    in.link = event::ParentLink{parent_session_id_, parent_message_id_, std::string(roles[i]->name),
                                std::string(utf8::trim(args.agents[i].title))};
    // Passed on untrimmed, unlike the title; trimming above served only the blank test.
    in.prompt = std::move(args.agents[i].prompt);
    // A configured limit overrides every role's own value, here and for the time budget.
    in.max_turns = limits_.max_turns.value_or(roles[i]->max_turns);
    in.budget_secs = limits_.wall_clock_secs.value_or(roles[i]->wall_clock_secs);
    in.scope = guard.scope;
    WriterTurn turn;
    // For [coder A, explore, coder B], A waits for nothing and signals N1, explore gets neither,
    // and B waits on N1 and signals N2. last_writer is local, so writers of separate calls don't
    // wait for each other.
    if (may_write(*roles[i])) {
      turn.after = last_writer;
      turn.done = last_writer = std::make_shared<runtime::Notify>();
    }
    runtime::TaskHandle<SubagentResult> child = runtime::spawn(ex, child_task(runner_, std::move(in), std::move(turn)));
    // The role name is copied for the watcher because a crashed child returns no result to take it
    // from.
    watchers.push_back(
        runtime::spawn(ex, watch_child(std::move(child), i, std::string(roles[i]->name), faults_.watcher)));
  }

  // Every watcher must end before the call does; awaiting them in list order
  // and then sorting gives the entries of a task set drained as they end.
  std::vector<Indexed> entries;
  entries.reserve(watchers.size());
  for (runtime::TaskHandle<Indexed>& w : watchers) {
    Result<Indexed> r = co_await w.join();
    if (r) {
      entries.push_back(std::move(*r));
      continue;
    }
    log::warn(kTarget, kLogWatcherPanicked, {{"error", r.error().chain()}});
    // The maximum index sorts last. If the second of three watchers fails, the output is child 0,
    // child 2, then the unknown entry; the stable sort keeps several such entries in join order.
    Indexed unknown{std::numeric_limits<size_t>::max(), {}};
    unknown.result.name = kUnknownName;
    unknown.result.result = fmt::format(kWatcherPanicked, r.error().message());
    entries.push_back(std::move(unknown));
  }
  // Set only after the last join, when no child is left to cancel; a serialisation failure below
  // therefore doesn't cancel the scope.
  guard.finished = true;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Indexed& a, const Indexed& b) { return a.index < b.index; });

  log::info(kTarget, kLogComplete,
            {{"parent_session_id", parent_session_id_},
             {"parent_message_id", parent_message_id_},
             {"results", join_mapped(entries, [](const Indexed& e) { return e.result.name + "=" + e.result.status; })}});
  // The children have already run by now, so a failure here loses their results but not the
  // changes they made.
  Result<std::string> out = serialize_results(entries, faults_.serialize);
  if (!out) co_return std::unexpected(ToolError::msg(fmt::format(kSerializeFailed, out.error().message())));
  co_return std::move(*out);
}

}  // namespace tolvo::agent::subagents
