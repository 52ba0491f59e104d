// The `schedules` tool: create, update and delete the prompt schedules of
// the session's project through the workspace manager (CreateSchedule,
// UpdateSchedule, DeleteSchedule). A schedule runs a fixed agent message on a
// five-field cron, or once at a local time (one_off_cron's six-field form).
// Listing belongs to the `workspace` tool, which renders the reply with
// schedules::format_schedules_list.
//
// The runner builds the tool only for a session with a project; it runs as
// Gated<SchedulesTool> (exclusive). Pure helpers and a const tool;
// thread-safe. Texts from the manager have 0x01 replaced with U+FFFD, so a
// schedule's name or message cannot read as a pause marker.
#ifndef TOLVO_SRC_AGENT_TOOLS_WORKSPACE_SCHEDULES_H_
#define TOLVO_SRC_AGENT_TOOLS_WORKSPACE_SCHEDULES_H_

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/repeated_ptr_field.h>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "proto/proto.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::workspace {

// The call's arguments; a JSON null counts as absent.
struct SchedulesArgs {
  std::string action;
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::optional<std::string> cron_expression;
  std::optional<std::string> run_at;
  std::optional<std::string> timezone;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<std::string> thread_id;
  std::optional<std::string> schedule_type;
  std::optional<std::string> flow_id;
  std::optional<json::Json> flow_input;
  std::optional<std::string> schedule_id;

  // "action", then the present fields in declaration order (never thread_id).
  std::vector<std::string> received_fields() const;
};

namespace schedules {

// The wall clock one_off_cron compares with; tests pass a fixed one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The text block of one schedule ("id: ...\nname: ...", ending without a
// line feed), 0x01 replaced with U+FFFD.
std::string format_schedule(const proto::ScheduleCreated& schedule);

// "No schedules found for this project." or "{n} schedule(s):\n" and the
// blocks joined by "\n---\n": the `workspace` tool's schedules listing.
std::string format_schedules_list(const google::protobuf::RepeatedPtrField<proto::ScheduleCreated>& schedules);

// The message "{subject} is required" when `value` is blank.
ToolResult<void> require_nonempty(std::string_view subject, std::string_view value);

// "M H D Mo * Y" for the trimmed `run_at` ("YYYY-MM-DDTHH:MM" or with a
// blank for "T"), refused when not later than `now` (timezone "UTC" in any
// case) or than `now` minus 12 hours (any other name, empty included).
ToolResult<std::string> one_off_cron(std::string_view run_at, std::string_view timezone,
                                     std::chrono::system_clock::time_point now);

// Refuses a cron expression past kMaxCronExpressionBytes (256).
ToolResult<void> check_cron_length(std::string_view cron);

// Refuses a time-zone name that is neither "UTC" (any case) nor a zone of
// the system's zone database under `zoneinfo`; any well-formed name passes
// where no database is installed.
ToolResult<void> check_timezone(std::string_view zone,
                                const std::filesystem::path& zoneinfo = "/usr/share/zoneinfo");

}  // namespace schedules

class SchedulesTool {
 public:
  static constexpr std::string_view kName = "schedules";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = SchedulesArgs;
  // The record's fields in declaration order (their positions when the
  // arguments come as an array).
  static constexpr std::array<std::string_view, 13> kFields{
      "action",      "name",         "message",       "cron_expression", "run_at",     "timezone",  "description",
      "enabled",     "thread_id",    "schedule_type", "flow_id",         "flow_input", "schedule_id"};

  // CreateSchedule carries `session_id` and `assistant_message_id` as provenance.
  SchedulesTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string project_id,
                std::string session_id, std::string assistant_message_id,
                schedules::WallClock wall_clock = [] { return std::chrono::system_clock::now(); })
      : client_(std::move(client)),
        project_id_(std::move(project_id)),
        session_id_(std::move(session_id)),
        assistant_message_id_(std::move(assistant_message_id)),
        wall_clock_(std::move(wall_clock)) {}

  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  boost::asio::awaitable<ToolResult<std::string>> create(Args args) const;
  boost::asio::awaitable<ToolResult<std::string>> update(Args args) const;
  boost::asio::awaitable<ToolResult<std::string>> remove(Args args) const;

  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string project_id_;
  std::string session_id_;
  std::string assistant_message_id_;
  schedules::WallClock wall_clock_;
};

}  // namespace tolvo::agent::tools::workspace

#endif  // TOLVO_SRC_AGENT_TOOLS_WORKSPACE_SCHEDULES_H_
