// The per-run tool gate and the wrapper every built-in tool runs in.
//
// Two rules hold for the calls of one run. Read-only tools (and `todo`) may
// overlap each other; every other tool, and every dynamic tool, runs alone.
// Once a call of a tool that can pause fails with the paused marker in its
// text, every call that takes the gate afterwards is refused with
// kPausedRefusal, without running. Only such tools pause: the marker in any
// other tool's error (a relayed message, a peer's status text) is plain text.
//
// Gated<T> wraps a built-in tool type T that provides:
//   static constexpr std::string_view kName;            // what the model calls
//   using Args = ...;                                    // the parsed arguments
//   static Result<Args> parse_args(const json::Json&);  // from the strict record
//     (or static Result<Args> parse_text(std::string_view), reading the text itself)
//   std::string_view description() const;
//   nlohmann::ordered_json parameters() const;           // the JSON schema (or an llm::ToolSchema it holds)
//   boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext&, Args) const;
// and, when it is read-only (or `todo`), so that its calls may overlap:
//   static constexpr bool kShared = true;
// and, when its results may pause the run or deny the call (a card, an approval):
//   static constexpr bool kCanPauseOrDeny = true;
// and, when parameters() reads nothing of the tool (every instance gives the
// same schema), so that the schema is built once per process, not per run:
//   static constexpr bool kFixedSchema = true;
// or, when parameters() reads only one small value of the tool (a flag, a
// limit), so that the schema is built once per value:
//   auto schema_key() const;  // that value, comparable with ==
// Arguments are parsed before the gate is touched: a parse failure answers
// "failed to parse tool arguments: {}" and neither locks nor notes anything.
//
// Thread safety: a ToolGate is a shared handle; its copies may be used from
// any task. Waiters are served in arrival order, so a waiting exclusive call
// holds back shared calls that come after it; a dropped waiter leaves the
// queue. The paused flag is stored (release) while the lock is held and read
// (acquire) right after the lock is taken.
#ifndef TOLVO_SRC_AGENT_TOOLS_GATE_H_
#define TOLVO_SRC_AGENT_TOOLS_GATE_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "lib/llm/tool.h"
#include "lib/runtime/rwlock.h"
#include "src/agent/tools/args.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools {

// The answer to a call that arrives while the run waits for the user.
inline constexpr std::string_view kPausedRefusal =
    "Not run: an earlier call in this reply is waiting for the user. Call it again after the answer if it is "
    "still needed.";

enum class Access { kShared, kExclusive };

// The gate access of T: shared when it declares `kShared = true`.
template <class T>
constexpr Access access_of() {
  if constexpr (requires { T::kShared; }) {
    return T::kShared ? Access::kShared : Access::kExclusive;
  } else {
    return Access::kExclusive;
  }
}

// Whether T's results may pause the run or deny the call.
template <class T>
constexpr bool can_pause_or_deny() {
  if constexpr (requires { T::kCanPauseOrDeny; }) {
    return T::kCanPauseOrDeny;
  } else {
    return false;
  }
}

class ToolGate {
 public:
  // A fresh gate: unlocked, not paused.
  ToolGate();

  // Waits for the lock in `access` mode. Throws operation_aborted when the
  // waiting task is aborted (it then holds nothing).
  boost::asio::awaitable<runtime::AsyncRwLock::Guard> acquire(Access access) const;

  // Calls queued for the lock now; lets a test see that a call waits.
  size_t waiting() const { return shared_->lock.waiting(); }

  // Whether a call of this run has paused for the user (acquire ordering).
  bool paused() const { return shared_->paused.load(std::memory_order_acquire); }

  // Arms the pause when the failed call's text holds PAUSED_MARKER anywhere;
  // true when this text armed it.
  bool note(const ToolError& error) const;
  bool note(const llm::ToolOutput& error_result) const;

  // `tool` behind this gate, exclusively, with the same definition; its
  // errors arm the pause only when its descriptor says it can pause.
  std::shared_ptr<llm::Tool> register_dynamic(std::shared_ptr<llm::Tool> tool) const;

 private:
  struct Shared {
    runtime::AsyncRwLock lock;
    std::atomic<bool> paused{false};
  };
  bool note_text(std::string_view text) const;

  std::shared_ptr<Shared> shared_;
};

// Parses `arguments` into T::Args: the strict record, then T's fields. A
// tool that reads its text another way (key order kept, later duplicates
// winning, nested keys checked) provides `static Result<Args> parse_text(std::string_view)`.
template <class T>
Result<typename T::Args> parse_tool_arguments(std::string_view arguments) {
  if constexpr (requires { T::parse_text(arguments); }) {
    return T::parse_text(arguments);
  } else {
    Result<json::Json> record = parse_arguments(arguments);
    if (!record) return std::unexpected(std::move(record.error()));
    return T::parse_args(*record);
  }
}

template <class T>
class Gated final : public llm::Tool {
 public:
  // The definition is built here, once: a built tool is const, and a run
  // reads the definition several times.
  Gated(T inner, ToolGate gate)
      : inner_(std::move(inner)),
        gate_(std::move(gate)),
        definition_{std::string(T::kName), std::string(inner_.description()), schema()} {}

  llm::ToolDefinition definition() const override { return definition_; }
  std::string name() const override { return std::string(T::kName); }

  llm::ToolDescriptor descriptor() const override { return {definition_, kCanPause}; }

  std::optional<llm::ToolFootprint> footprint(const llm::ToolCallEffect& effect) const override {
    if (effect.name != T::kName || !parse_tool_arguments<T>(effect.arguments)) return std::nullopt;
    return llm::ToolFootprint{};
  }

  boost::asio::awaitable<llm::ToolOutput> call(const llm::ToolContext& ctx, std::string arguments) override {
    Result<typename T::Args> args = parse_tool_arguments<T>(arguments);
    if (!args) co_return llm::ToolOutput::error(fmt::format(kBadArguments, args.error().message()));
    runtime::AsyncRwLock::Guard guard = co_await gate_.acquire(kAccess);
    if (gate_.paused()) co_return llm::ToolOutput::error(std::string(kPausedRefusal));
    ToolResult<std::string> out = co_await inner_.call(ctx, std::move(*args));
    if (!out) {
      llm::ToolOutput failed = to_tool_output(out.error());
      if constexpr (kCanPause) failed.pauses_run = gate_.note(failed);
      co_return failed;
    }
    co_return llm::ToolOutput::text(std::move(*out));
  }

  const T& inner() const { return inner_; }

  static constexpr Access kAccess = access_of<T>();

 private:
  static constexpr bool kCanPause = can_pause_or_deny<T>();

  llm::ToolSchema schema() const {
    if constexpr (requires { T::kFixedSchema; }) {
      if constexpr (T::kFixedSchema) {
        static const llm::ToolSchema fixed = inner_.parameters();
        return fixed;
      }
    }
    if constexpr (requires { inner_.schema_key(); }) return keyed_schema(inner_.schema_key());
    return inner_.parameters();
  }

  // The schema for one schema_key() value: built on its first use and kept,
  // for up to kKeptSchemas values.
  template <class Key>
  llm::ToolSchema keyed_schema(const Key& key) const {
    static constexpr size_t kKeptSchemas = 8;
    struct Kept {
      std::mutex mu;
      std::vector<std::pair<Key, llm::ToolSchema>> built;  // guarded by mu
    };
    static auto* kept = new Kept;  // reachable, never freed
    {
      std::lock_guard lock(kept->mu);
      for (const auto& [k, schema] : kept->built) {
        if (k == key) return schema;
      }
    }
    llm::ToolSchema made = inner_.parameters();
    std::lock_guard lock(kept->mu);
    if (kept->built.size() < kKeptSchemas) kept->built.emplace_back(key, made);
    return made;
  }

  T inner_;
  ToolGate gate_;
  llm::ToolDefinition definition_;
};

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_GATE_H_
