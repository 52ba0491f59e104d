/*
 * Turns lines from a LineReader into calls on a ControlTarget. read_control_lines passes each
 * complete line to handle_control_line, which parses it, chooses a branch by its type and logs
 * failures. A bad line costs only itself: it is warned about and reading goes on. Git status and
 * credential lines are dispatched ahead of the session id check because they do not need that
 * field to get through, while stop and ping do.
 */
#include "src/host/control_lines.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/telemetry/log.h"

namespace tolvo::host {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "tolvo::host::control";
constexpr std::string_view kLineTooLongLog = "skipping an over-long stdin line";

// A missing or non-string type counts as "ping", so {"session_id":"s1"} pings s1. Values such as
// 42 or [1,2] also get this type and are then turned away for lacking a session id.
std::string line_type(const Json& value) { return json::string_member(value, "type").value_or("ping"); }

std::string text_or_empty(const Json& value, const char* key) {
  return json::string_member(value, key).value_or("");
}

// The JSON of a line; the error text never repeats the line's content,
// which may hold a credential.
Result<Json> parse_line(std::string_view text) {
  // Checking depth before parsing refuses an over-nested line without building its tree.
  if (Result<void> bounded = json::check_depth(text); !bounded) {
    return fail(fmt::format("invalid JSON: {}", bounded.error().message()));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // Only the byte offset is reported, because the exception's own message can quote the input.
    // This handler must come before the one for the base class.
    return fail(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const Json::exception& e) {
    return fail(fmt::format("invalid JSON (error {})", e.id));
  }
}

}  // namespace

asio::awaitable<void> handle_control_line(std::string_view raw, ControlTarget& target) {
  const std::string_view text = utf8::trim(raw);
  if (text.empty()) co_return;
  auto parsed = parse_line(text);
  if (!parsed) {
    log::warn(kTarget, "failed to parse stdin JSON", {{"error", parsed.error().message()}, {"len", text.size()}});
    co_return;
  }
  const Json& value = *parsed;
  const std::string type = line_type(value);

  if (type == "git_status") {
    target.git_status(parse_git_status_request(value));
    co_return;
  }
  if (type == "set_llm_key") {
    auto gen = target.set_llm_key(text_or_empty(value, "key"));
    if (gen) {
      log::info(kTarget, "llm key refreshed", {{"generation", *gen}});
    } else {
      log::warn(kTarget, "failed to apply refreshed llm key", {{"error", gen.error().chain()}});
    }
    co_return;
  }
  if (type == "set_workspace_token") {
    const std::string token = text_or_empty(value, "token");
    // Trimming serves only the blank check; the target receives the token as sent, so " t2 " keeps
    // its spaces.
    if (utf8::trim(token).empty()) {
      log::warn(kTarget, "set_workspace_token without a token");
      co_return;
    }
    auto gen = target.set_workspace_token(token);
    if (gen) {
      log::info(kTarget, "workspace token refreshed", {{"generation", *gen}});
    } else {
      log::warn(kTarget, "failed to apply refreshed workspace token", {{"error", gen.error().chain()}});
    }
    co_return;
  }

  const std::string session_id = text_or_empty(value, "session_id");
  // Only an empty id is refused. It is not trimmed, so " " counts as a valid id.
  if (session_id.empty()) {
    log::warn(kTarget, "missing or invalid session_id field in stdin message");
    co_return;
  }
  if (type == "stop") {
    const bool aborted = co_await target.stop(session_id);
    log::info(kTarget, "stdin stop: abort active run", {{"session_id", session_id}, {"aborted", aborted}});
    co_return;
  }
  // Every remaining type lands here, including unknown ones and "Stop", since types are matched
  // exactly.
  const bool started = co_await target.ping(session_id);
  log::info(kTarget, started ? "spawned new warm drain task" : "forwarded ping to existing warm drain task",
            {{"session_id", session_id}});
}

asio::awaitable<void> read_control_lines(LineReader& in, ControlTarget& target) {
  std::string line;
  for (;;) {
    switch (in.next(&line)) {
      case ReadOutcome::kEnd:
        co_return;
      case ReadOutcome::kError:
        log::warn(kTarget, "failed to read from stdin; shutting down", {{"error", "input/output error"}});
        co_return;
      case ReadOutcome::kTooLong:
        log::warn(kTarget, kLineTooLongLog, {{"len", in.skipped_bytes()}, {"limit", in.max_line()}});
        // This leaves the switch, not the loop, so the next line is still read.
        break;
      case ReadOutcome::kNotUtf8:
        log::warn(kTarget, "skipping a non-UTF-8 stdin line", {{"error", "stream did not contain valid UTF-8"}});
        break;
      case ReadOutcome::kLine:
        // Awaiting here keeps the line buffer unchanged until its handler finishes, as the handler
        // receives only a view of it.
        co_await handle_control_line(line, target);
        break;
    }
  }
}

}  // namespace tolvo::host
