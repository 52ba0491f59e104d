/*
 * Describes and answers the `wait` tool on this side of the connection. A call that asks for
 * stability and names a window is turned into a budget and handed to the transport's polling loop,
 * whose outcome becomes a JSON record. Other calls sleep for a fixed time and return a note on how
 * to wait better. The limits and defaults here feed both the listed schema and the behaviour, so
 * the two stay in step.
 */
#include "src/agent/tools/mcp/computer_http/local_wait.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "lib/runtime/deadline.h"
#include "src/agent/tools/mcp/computer_catalog.h"
#include "src/agent/tools/mcp/computer_http/args.h"
#include "src/agent/tools/mcp/computer_http/host_reply.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"
#include "src/agent/tools/mcp/computer_http/transport.h"

namespace tolvo::agent::tools::mcp::computer_http::local_wait {
namespace {

namespace asio = boost::asio;
using json::OrderedJson;
using reply::member;

constexpr double kWaitMaxSeconds = 8.0;
constexpr double kWaitMinSeconds = 0.05;
// The default differs by mode: polling can return early, so it gets 3 s, while a plain sleep
// always costs its full length and gets 0.5 s.
constexpr double kWaitSettleSeconds = 3.0;
constexpr double kWaitSleepSeconds = 0.5;

// Prints a double with no padding zeros, so 0.5 reads "0.5" and not "0.500000".
std::string shortest(double v) { return fmt::format("{}", v); }

constexpr std::string_view kStableFallbackNote =
    "Stability wait needs pid + window_id; slept for a fixed duration instead.";
constexpr std::string_view kDurationNote =
    "Slept for a fixed duration. Pass pid + window_id to wait until the UI actually stops changing instead.";
constexpr std::string_view kStillChanging =
    "Window was still changing after {}s. It may be loading or animating \u2014 wait again with a larger `seconds` "
    "before acting on element positions.";

// Brings a request into range instead of refusing it: 60 becomes 8, and 0 or a negative number
// becomes 0.05.
double clamp_wait(double seconds) { return std::clamp(seconds, kWaitMinSeconds, kWaitMaxSeconds); }

runtime::Clock::duration seconds_duration(double s) {
  return runtime::saturating_duration(std::chrono::duration<double>(s));
}

// The error flag is false even when the window never settled; the model learns that from `settled`
// and the note.
std::pair<std::string, bool> stability_record(const StabilityOutcome& outcome, double budget) {
  OrderedJson record = OrderedJson::object();
  record["success"] = true;
  record["mode"] = "stable";
  record["settled"] = outcome.settled;
  // Rounds to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
  record["waited_seconds"] = std::round(outcome.waited_seconds * 1000) / 1000;
  record["samples"] = outcome.samples;
  record["budget_seconds"] = budget;
  // The placeholder is filled with the budget, not with the time waited, which can be shorter
  // because polling stops before a pause that would use up the budget.
  if (!outcome.settled) record["note"] = fmt::format(fmt::runtime(kStillChanging), shortest(budget));
  return {json::dump(record), false};
}

}  // namespace

McpToolInfo tool() {
  McpToolInfo tool;
  tool.name = computer_catalog::with_prefix("wait");
  tool.description = fmt::format(
      "Let the UI settle before the next action. With `pid` + `window_id` this polls the window and returns as soon "
      "as it stops changing (reports `settled`), so `seconds` is a budget, not a sleep \u2014 pass a generous one. "
      "Without a window it sleeps for `seconds`. Max {}s.",
      shortest(kWaitMaxSeconds));
  OrderedJson properties = OrderedJson::object();
  properties["seconds"] = {{"type", "number"},
                           {"description", fmt::format("Budget in seconds (0.05\u2013{}). Default {} when polling a "
                                                       "window, {} when sleeping.",
                                                       shortest(kWaitMaxSeconds), shortest(kWaitSettleSeconds),
                                                       shortest(kWaitSleepSeconds))}};
  properties["pid"] = {{"type", "number"}, {"description", "Process to poll for stability."}};
  properties["window_id"] = {{"description", "Window to poll for stability (with `pid`)."}};
  properties["until"] = {
      {"type", "string"},
      {"enum", {"stable", "duration"}},
      {"description", "Force a mode. Defaults to `stable` when pid + window_id are given, else `duration`."}};
  tool.input_schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  return tool;
}

// Chooses between polling and sleeping. The requested seconds stay optional until the mode is
// known, because each mode has its own default; clamping follows in each branch.
asio::awaitable<Result<std::pair<std::string, bool>>> answer(const ComputerHttpMcpTransport& t, const OrderedJson& arguments) {
  std::optional<double> requested = args::json_f64(member(arguments, "seconds"));
  if (args::wants_stability_wait(arguments)) {
    // Wanting stability is not enough: arguments such as a pid of 42 without a window id give no
    // key, and the call falls through to the sleep below.
    if (std::optional<WindowKey> key = targeting::effect_target_key(arguments)) {
      const double budget = clamp_wait(requested.value_or(kWaitSettleSeconds));
      StabilityOutcome outcome = co_await t.poll_until_stable(std::move(*key), seconds_duration(budget));
      co_return stability_record(outcome, budget);
    }
    // Stability was wanted but no window could be named, so the note says why the call only slept,
    // and the shorter sleeping default applies.
    std::string note(kStableFallbackNote);
    co_return co_await args::run_duration_wait(t.clock(), clamp_wait(requested.value_or(kWaitSleepSeconds)),
                                               std::move(note));
  }
  std::string note(kDurationNote);
  co_return co_await args::run_duration_wait(t.clock(), clamp_wait(requested.value_or(kWaitSleepSeconds)),
                                             std::move(note));
}

}  // namespace tolvo::agent::tools::mcp::computer_http::local_wait
