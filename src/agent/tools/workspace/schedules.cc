/*
 * Implements the tool that creates, updates and deletes a project's schedules through the
 * workspace manager. A call is parsed from JSON into SchedulesArgs, sent on by its action, checked
 * locally and turned into a request; the manager's reply comes back as plain text for the model. A
 * one-off run is stored as a cron with a sixth field for the year, made from a local time. Local
 * checks come before the request, so a refused call changes nothing. Text that comes back from the
 * manager goes through neutralize_markers before the model sees it.
 */
#include "src/agent/tools/workspace/schedules.h"

#include <array>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/agent/tools/schema.h"
#include "src/manager/client.h"

namespace tolvo::agent::tools::workspace {
namespace {

using json::OrderedJson;

constexpr std::string_view kDescription =
    "Manage recurring and one-off schedules for the current project. Set action to create, update, or delete; list "
    "schedules with the `workspace` tool (action=schedules). create: runs a static agent message on cron. A flow is "
    "never scheduled here: give it a recurring TRIGGER with the `flows` tool. 5-field cron (minute hour day month "
    "weekday). To run once (check back later, a reminder, a follow-up), pass run_at instead of cron_expression; that "
    "run starts in a new conversation with none of this one, so message must hold everything it needs. Every run, "
    "recurring or one-off, is unattended and its reply is only stored in the schedule's run history: when people "
    "should see the result, have the message say to post it with `project_chat` to an agent thread by id (usually "
    "the one you are in). Tag with <<schedule:ID>>. update: pass schedule_id and only the fields to change; "
    "enabled=false pauses, enabled=true resumes. A flow's own schedule (type flow) is changed by updating the flow's "
    "TRIGGER, not here. delete: permanently delete a schedule by schedule_id.";

// In schema order.
constexpr PropertyRow kProperties[] = {
    {"action", "string", "Which operation to perform."},
    {"name", "string", "action=create (required) or update. Unique schedule name within the company."},
    {"message", "string", "action=create/update. Full prompt sent to the agent on each run (required on create)."},
    {"cron_expression", "string",
     "action=create (required unless run_at is set) or update. 5-field cron: minute hour day month weekday (e.g. "
     "\"0 9 * * 1\" for Mondays at 09:00)."},
    {"run_at", "string",
     "action=create/update. Run once at this local time in `timezone`, as YYYY-MM-DDTHH:MM (e.g. "
     "\"2026-03-14T15:30\"). Use instead of cron_expression."},
    {"timezone", "string", "action=create/update. IANA timezone (default UTC)."},
    {"description", "string", "action=create/update. Optional human-readable description."},
    {"enabled", "boolean",
     "action=create/update. Whether the schedule is active (default true on create). false pauses; true resumes."},
    {"schedule_id", "string", "action=update or delete. Schedule id."},
};

// The templates below that have placeholders are used with fmt::runtime, so the compiler does not
// compare them with their arguments. A mismatch throws fmt::format_error when the message is
// built.
constexpr std::string_view kListMoved = "action=list moved: use the workspace tool with action=schedules";
constexpr std::string_view kInvalidAction = "invalid action {}: use create, update, or delete";
constexpr std::string_view kNoFlows =
    "schedules no longer runs flows. Give the flow a recurring TRIGGER instead: call `flows` (create or update) with "
    "a TRIGGER config of type \"recurring\" and schedule {cron, timezone, input}.";
// Lists the fields that did arrive, so the model can see what was lost and send one complete call
// instead of guessing.
constexpr std::string_view kCreateNeeds =
    "create needs name and cron_expression (or run_at), but this call arrived with only: {}. Resend one create call "
    "that contains name, cron_expression (or run_at), timezone, message; leave schedule_id out.";
constexpr std::string_view kRequired = "{} is required";
constexpr std::string_view kRpcFailed = "schedules(action={}): {}";
constexpr std::string_view kCreated = "Created schedule.\n{}\n\nTag with <<schedule:{}>>.";
constexpr std::string_view kUpdated = "Updated schedule.\n{}";
constexpr std::string_view kDeleted = "Deleted schedule {}.";
constexpr std::string_view kInvalidRunAt = "invalid run_at {}: use YYYY-MM-DDTHH:MM in the schedule's timezone";
constexpr std::string_view kInPast = "run_at {} is in the past (now is {} UTC)";
constexpr std::string_view kNoSchedules = "No schedules found for this project.";
constexpr std::string_view kOneOffNote =
    "\nRuns once at {} ({}): a one-off schedule's cron has six fields, minute hour day month weekday year.";
constexpr std::string_view kUnknownZone =
    "unknown timezone {}: use an IANA time-zone name such as \"Europe/Berlin\", or \"UTC\"";
// Both numbers are bytes, not characters.
constexpr std::string_view kCronTooLong = "cron_expression is {} bytes long; the limit is {} bytes";

// A cron expression is a line of five or six short fields.
constexpr size_t kMaxCronExpressionBytes = 256;
// The longest IANA name is about 30 bytes.
constexpr size_t kMaxTimezoneBytes = 64;

// A run_at is compared as if it were UTC, though it is local time in another zone. Local clocks
// run at most 12 hours behind UTC, so this margin keeps a time that is still ahead there from
// being refused. In zones ahead of UTC a time just past may get through.
constexpr auto kAllowance = std::chrono::hours(12);

// An absent field and an empty one give the same result; code that must tell them apart looks at
// the optional itself.
std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(utf8::trim(*s)) : std::string(); }

// White space alone counts as blank, so a name of " " is treated as missing.
bool blank(const std::optional<std::string>& s) { return trimmed(s).empty(); }

// A strict reader of "%Y-%m-%dT%H:%M" and "%Y-%m-%d %H:%M" that takes what
// Python's datetime.strptime takes for them: four year digits; one or two digits for
// month, day, hour and minute (a day may also be a blank and one digit); "T"
// in either case; one or more white-space characters for the blank.
class RunAtReader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit RunAtReader(std::string_view text) : text_(text) {}

  // The fields when `separator_t` (else blank) reads the whole text.
  std::optional<std::array<int, 5>> read(bool separator_t) {
    // The separator is chosen per attempt, so one reader can try both forms in turn.
    separator_t_ = separator_t;
    // A failed attempt may leave some fields overwritten, so they are returned only after a full
    // match.
    if (!match(0, 0)) return std::nullopt;
    return fields_;
  }

 private:
  bool digit(size_t pos) const { return pos < text_.size() && text_[pos] >= '0' && text_[pos] <= '9'; }
  // Valid only where digit(pos) has returned true, as it checks neither the bound nor the
  // character.
  int at(size_t pos) const { return text_[pos] - '0'; }

  // Tries field or literal number `step` at `pos`; steps alternate
  // year, '-', month, '-', day, sep, hour, ':', minute.
  bool match(size_t pos, int step) {
    // Works as a small backtracking matcher: a step succeeds only if the steps after it also match
    // up to the end of the text. Even steps are fields, odd ones are separators.
    switch (step) {
      case 0:  // year: exactly four digits
        for (size_t i = 0; i < 4; ++i) {
          if (!digit(pos + i)) return false;
        }
        // The year has no range check here, so 0000 is read and then refused in one_off_cron.
        fields_[0] = at(pos) * 1000 + at(pos + 1) * 100 + at(pos + 2) * 10 + at(pos + 3);
        return match(pos + 4, 1);
      case 1:
      case 3:
        return pos < text_.size() && text_[pos] == '-' && match(pos + 1, step + 1);
      case 2:  // month: 1[0-2] | 0[1-9] | [1-9]
        return number(pos, step, 1, 12, false);
      case 4:  // day: 3[01] | [12]\d | 0[1-9] | [1-9] | " "[1-9]
        return number(pos, step, 1, 31, true);
      case 5:
        if (separator_t_) return pos < text_.size() && (text_[pos] == 'T' || text_[pos] == 't') && match(pos + 1, 6);
        {
          size_t end = pos;
          while (end < text_.size() && is_space(text_[end])) ++end;
          // Tries the longest run of white space first and needs at least one character, since e
          // stops above pos.
          for (size_t e = end; e > pos; --e) {
            if (match(e, 6)) return true;
          }
          return false;
        }
      case 6:  // hour: 2[0-3] | [0-1]\d | \d
        return number(pos, step, 0, 23, false);
      case 7:
        return pos < text_.size() && text_[pos] == ':' && match(pos + 1, 8);
      case 8:  // minute: [0-5]\d | \d
        return number(pos, step, 0, 59, false);
      // Reached after the minute. Seconds or a zone suffix are left over here, so
      // "2026-03-14T15:30:00" is not accepted.
      default:  // the whole text must be read
        return pos == text_.size();
    }
  }

  // A number of one or two digits (two tried first) within [lo, hi], then
  // the next step; a two-digit form below 10 needs its leading zero to be
  // allowed by the pattern, which all but the one-digit forms are.
  bool number(size_t pos, int step, int lo, int hi, bool blank_digit) {
    // The even steps 0, 2, 4, 6 and 8 map to the fields 0 to 4.
    const int field = step / 2;
    // A value out of range falls through to the one-digit form. For month 13, the 1 alone would
    // fit, but the next step wants '-' and finds 3, so the text is refused.
    if (digit(pos) && digit(pos + 1)) {
      const int v = at(pos) * 10 + at(pos + 1);
      if (v >= lo && v <= hi) {
        fields_[field] = v;
        if (match(pos + 2, step + 1)) return true;
      }
    }
    if (digit(pos) && at(pos) >= lo && at(pos) <= hi) {
      fields_[field] = at(pos);
      if (match(pos + 1, step + 1)) return true;
    }
    // Takes a day padded with a blank, as in "2026-03- 5T09:00", which reads as day 5. The digit
    // must be at least 1, as day 0 does not exist.
    if (blank_digit && pos < text_.size() && text_[pos] == ' ' && digit(pos + 1) && at(pos + 1) >= 1) {
      fields_[field] = at(pos + 1);
      if (match(pos + 2, step + 1)) return true;
    }
    return false;
  }

  // The range from tab to carriage return also covers newline, vertical tab and form feed.
  static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  std::string_view text_;
  bool separator_t_ = true;
  std::array<int, 5> fields_{};  // year, month, day, hour, minute
};

// The manager's error text is not under this tool's control, so the finished message is passed
// through neutralize_markers as a whole.
std::string rpc_failed(std::string_view action, const Error& error) {
  return actions::run_tool::neutralize_markers(fmt::format(fmt::runtime(kRpcFailed), action, error.message()));
}

ToolError msg(std::string text) { return ToolError::msg(std::move(text)); }

// What a one-off schedule's stored six-field cron means.
std::string one_off_note(std::string_view run_at, std::string_view timezone) {
  return actions::run_tool::neutralize_markers(
      fmt::format(fmt::runtime(kOneOffNote), utf8::trim(run_at), timezone));
}

}  // namespace

// Tests for presence, not content: a name of " " is listed although create treats it as missing.
// The action always comes first, because parsing fails without it.
std::vector<std::string> SchedulesArgs::received_fields() const {
  std::vector<std::string> out{"action"};
  const auto add = [&out](bool present, std::string_view name) {
    if (present) out.emplace_back(name);
  };
  add(name.has_value(), "name");
  add(message.has_value(), "message");
  add(cron_expression.has_value(), "cron_expression");
  add(run_at.has_value(), "run_at");
  add(timezone.has_value(), "timezone");
  add(description.has_value(), "description");
  add(enabled.has_value(), "enabled");
  add(schedule_type.has_value(), "schedule_type");
  add(flow_id.has_value(), "flow_id");
  add(flow_input.has_value(), "flow_input");
  add(schedule_id.has_value(), "schedule_id");
  return out;
}

namespace schedules {

// Shows defaults where the reply leaves a field empty: type prompt, timezone UTC, thread none.
// Flow fields appear only when they hold something, and an input of "{}" counts as nothing. The
// block is neutralized once at the end, so callers can insert it as it is.
std::string format_schedule(const proto::ScheduleCreated& s) {
  std::string out = fmt::format("id: {}\nname: {}\ntype: {}\nstatus: {}\ncron: {}\ntimezone: {}\nthread_id: {}\nmessage: {}",
                                s.id(), s.name(), s.schedule_type().empty() ? "prompt" : s.schedule_type(),
                                s.enabled() ? "enabled" : "disabled", s.cron_expression(),
                                s.timezone().empty() ? "UTC" : s.timezone(),
                                s.thread_id().empty() ? "none" : s.thread_id(), s.message());
  if (!s.flow_id().empty()) out += fmt::format("\nflow_id: {}", s.flow_id());
  if (!s.flow_input_json().empty() && s.flow_input_json() != "{}") {
    out += fmt::format("\nflow_input: {}", s.flow_input_json());
  }
  if (!s.temporal_schedule_id().empty()) out += fmt::format("\ntemporal_schedule_id: {}", s.temporal_schedule_id());
  return actions::run_tool::neutralize_markers(out);
}

// The separator stands between blocks, not after the last one. Two schedules give "2
// schedule(s):", a block, a line of dashes and the second block.
std::string format_schedules_list(const google::protobuf::RepeatedPtrField<proto::ScheduleCreated>& schedules) {
  if (schedules.empty()) return std::string(kNoSchedules);
  std::string out = fmt::format("{} schedule(s):\n", schedules.size());
  for (int i = 0; i < schedules.size(); ++i) {
    if (i > 0) out += "\n---\n";
    out += format_schedule(schedules[i]);
  }
  return out;
}

// The subject is the name of the field as the model knows it, which yields for example "message is
// required".
ToolResult<void> require_nonempty(std::string_view subject, std::string_view value) {
  if (utf8::trim(value).empty()) return std::unexpected(msg(fmt::format(fmt::runtime(kRequired), subject)));
  return {};
}

// Turns a local date and time into the six-field cron of a one-off run, or says why it cannot. The
// current time is a parameter, so the result depends on the arguments alone.
ToolResult<std::string> one_off_cron(std::string_view run_at, std::string_view timezone,
                                     std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::string_view text = utf8::trim(run_at);
  RunAtReader reader(text);
  std::optional<std::array<int, 5>> f = reader.read(true);
  // The form with a blank is tried only after the one with "T" has failed.
  if (!f) f = reader.read(false);
  // An empty date stands in when nothing was read, so that f is not read through while it is
  // empty.
  const year_month_day date = f ? year{(*f)[0]} / month{static_cast<unsigned>((*f)[1])} /
                                      day{static_cast<unsigned>((*f)[2])}
                                : year_month_day{};
  // The reader limits the day to 31 whatever the month, so date.ok() is what refuses 30 February.
  // The order of the tests matters, since f may be empty.
  if (!f || (*f)[0] < 1 || !date.ok()) {
    return std::unexpected(msg(fmt::format(fmt::runtime(kInvalidRunAt), debug_quoted(text))));
  }
  // In whole seconds, which hold every year 1-9999; for a time in whole
  // seconds, at <= threshold exactly when at <= floor(threshold).
  const sys_seconds at = sys_days(date) + hours((*f)[3]) + minutes((*f)[4]);
  // Only the name UTC itself, in any case, is compared exactly. Other names get the margin, even
  // "Etc/UTC".
  const bool utc = utf8::ascii_lower(timezone) == "utc";
  // With now at 2026-03-14 20:00 UTC, a run_at of 15:30 the same day is refused for UTC. For
  // another zone the threshold is 08:00, so it is accepted.
  const sys_seconds threshold = floor<seconds>(utc ? now : now - kAllowance);
  // The current minute counts as past: at 15:30:40 a run_at of 15:30 means 15:30:00, which is
  // already gone.
  if (at <= threshold) {
    const std::time_t t = system_clock::to_time_t(now);
    return std::unexpected(msg(fmt::format(fmt::runtime(kInPast), text, fmt::format("{:%Y-%m-%dT%H:%M}", fmt::gmtime(t)))));
  }
  // The fields go from minute to year, so 2026-03-14T15:30 becomes "30 15 14 3 * 2026". The
  // weekday stays open, as the date already fixes the day.
  return fmt::format("{} {} {} {} * {}", (*f)[4], (*f)[3], (*f)[2], (*f)[1], (*f)[0]);
}

ToolResult<void> check_cron_length(std::string_view cron) {
  if (cron.size() <= kMaxCronExpressionBytes) return {};
  return std::unexpected(msg(fmt::format(fmt::runtime(kCronTooLong), cron.size(), kMaxCronExpressionBytes)));
}

// Checks the shape of the name first and touches the file system last, because the name becomes
// part of a path. The caller passes it trimmed.
ToolResult<void> check_timezone(std::string_view zone, const std::filesystem::path& zoneinfo) {
  const auto unknown = [zone] {
    return std::unexpected(msg(fmt::format(fmt::runtime(kUnknownZone), debug_quoted(zone))));
  };
  // Accepted before any lookup, so UTC works in any case and without a zone database.
  if (utf8::ascii_lower(zone) == "utc") return {};
  // A leading slash would make the name an absolute path, and joining that to zoneinfo would drop
  // the directory.
  if (zone.empty() || zone.size() > kMaxTimezoneBytes || zone.front() == '/' || zone.back() == '/') return unknown();
  for (char c : zone) {
    // The dot is not in the set, so a name with ".." ends here and cannot climb out of the zone
    // directory.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                         c == '_' || c == '-' || c == '+';
    if (!allowed) return unknown();
  }
  if (zone.find("//") != std::string_view::npos) return unknown();
  std::error_code ec;
  // Without a zone database the name cannot be looked up; the manager decides.
  if (!std::filesystem::is_directory(zoneinfo, ec)) return {};
  // A region such as "Europe" is a directory in the database, so it is refused while
  // "Europe/Berlin" is found.
  if (!std::filesystem::is_regular_file(zoneinfo / zone, ec)) return unknown();
  return {};
}

}  // namespace schedules

// Accepts the arguments as a record whose fields are read by position and name. It stops at the
// first bad field and returns that error, so the order of the reads decides which error the model
// sees.
Result<SchedulesArgs> SchedulesTool::parse_text(std::string_view text) {
  Result<json::Json> value = parse_record_arguments(text);
  if (!value) return std::unexpected(std::move(value.error()));
  Result<Record> r = Record::of(*value, "SchedulesArgs", kFields.size());
  if (!r) return std::unexpected(std::move(r.error()));
  SchedulesArgs a;
  Result<std::string> action = r->required_string(0, "action");
  if (!action) return std::unexpected(std::move(action.error()));
  a.action = std::move(*action);
  // Positions follow kFields.
  const std::pair<size_t, std::optional<std::string>*> texts[] = {
      {1, &a.name},      {2, &a.message},        {3, &a.cron_expression}, {4, &a.run_at},
      {5, &a.timezone},  {6, &a.description},    {8, &a.thread_id},       {9, &a.schedule_type},
      {10, &a.flow_id},  {12, &a.schedule_id}};
  for (const auto& [i, field] : texts) {
    Result<std::optional<std::string>> v = r->optional_string(i, kFields[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *field = std::move(*v);
  }
  Result<std::optional<bool>> enabled = r->optional_bool(7, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  a.enabled = *enabled;
  // A null input counts as absent, as if the field had not been sent.
  if (const json::Json* input = r->find(11, "flow_input"); input != nullptr && !input->is_null()) a.flow_input = *input;
  return a;
}

std::string_view SchedulesTool::description() const { return kDescription; }

// Offers fewer fields than parse_text reads: thread_id, schedule_type, flow_id and flow_input are
// still parsed but not shown to the model. Create uses the flow fields to explain where flows are
// scheduled now.
nlohmann::ordered_json SchedulesTool::parameters() const {
  return object_schema(table_properties(kProperties, {"create", "update", "delete"}), {"action"});
}

// The arguments are taken by value and moved on, so the coroutine that handles the action owns its
// strings while it waits for the manager.
boost::asio::awaitable<ToolResult<std::string>> SchedulesTool::call(const llm::ToolContext&, Args args) const {
  const std::string action = normalize_action(args.action);
  if (action == "create") co_return co_await create(std::move(args));
  if (action == "update") co_return co_await update(std::move(args));
  if (action == "delete") co_return co_await remove(std::move(args));
  // Listing belongs to the workspace tool, so the answer names that tool instead of calling the
  // action invalid.
  if (action == "list") co_return std::unexpected(msg(std::string(kListMoved)));
  co_return std::unexpected(msg(fmt::format(fmt::runtime(kInvalidAction), debug_quoted(action))));
}

boost::asio::awaitable<ToolResult<std::string>> SchedulesTool::create(Args args) const {
  // Comes before the check for missing fields, so a call meant for a flow hears about flows and is
  // not asked for a name and a cron. A flow_id that is present but empty is enough.
  if (args.flow_id || (args.schedule_type && utf8::ascii_lower(utf8::trim(*args.schedule_type)) == "flow")) {
    co_return std::unexpected(msg(std::string(kNoFlows)));
  }
  // Either kind of time will do here; the message is checked later and has its own error.
  if (blank(args.name) || (blank(args.cron_expression) && blank(args.run_at))) {
    co_return std::unexpected(
        msg(fmt::format(fmt::runtime(kCreateNeeds), fmt::join(args.received_fields(), ", "))));
  }
  // The default is settled before the time is read, because one_off_cron compares differently for
  // UTC.
  const std::string timezone = blank(args.timezone) ? std::string("UTC") : trimmed(args.timezone);
  if (ToolResult<void> ok = schedules::check_timezone(timezone); !ok) co_return std::unexpected(std::move(ok.error()));
  std::string cron;
  // When both are given, run_at wins and cron_expression is ignored.
  const bool once = !blank(args.run_at);
  if (once) {
    ToolResult<std::string> one_off = schedules::one_off_cron(*args.run_at, timezone, wall_clock_());
    if (!one_off) co_return std::unexpected(std::move(one_off.error()));
    cron = std::move(*one_off);
  } else {
    cron = trimmed(args.cron_expression);
    if (ToolResult<void> ok = schedules::check_cron_length(cron); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  const std::string message = trimmed(args.message);
  if (ToolResult<void> ok = schedules::require_nonempty("message", message); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  proto::CreateScheduleRequest request;
  request.set_project_id(project_id_);
  request.set_name(trimmed(args.name));
  request.set_description(args.description.value_or(""));
  request.set_cron_expression(std::move(cron));
  request.set_timezone(timezone);
  request.set_message(message);
  // A new schedule is active unless the call says otherwise.
  request.set_enabled(args.enabled.value_or(true));
  request.set_thread_id(trimmed(args.thread_id));
  // Fixed, because calls for flows have been turned away above.
  request.set_schedule_type("prompt");
  Result<proto::ScheduleCreated> created =
      co_await client_->create_schedule(std::move(request), session_id_, assistant_message_id_);
  if (!created) co_return std::unexpected(msg(rpc_failed("create", created.error())));
  std::string block = schedules::format_schedule(*created);
  // Reads args.run_at again after the wait, which is why it was passed on above without being
  // moved.
  if (once) block += one_off_note(*args.run_at, timezone);
  // The tag's own brackets come from the template, outside neutralize_markers; the id inside goes
  // through it. The block has already been through it.
  co_return fmt::format(fmt::runtime(kCreated), block, actions::run_tool::neutralize_markers(created->id()));
}

// Sends the id and the fields present in the call, so absent ones stay unset in the request.
// Checks of the zone and the time come first, and the first failure ends the call before anything
// is sent.
boost::asio::awaitable<ToolResult<std::string>> SchedulesTool::update(Args args) const {
  const std::string schedule_id = trimmed(args.schedule_id);
  if (ToolResult<void> ok = schedules::require_nonempty("schedule_id", schedule_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  proto::UpdateScheduleRequest request;
  request.set_schedule_id(schedule_id);
  if (!blank(args.timezone)) {
    if (ToolResult<void> ok = schedules::check_timezone(trimmed(args.timezone)); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }
  const bool once = !blank(args.run_at);
  if (once) {
    // Without a timezone in the call an empty name is passed. That is not UTC, so the 12-hour
    // margin applies, which fits because the schedule's stored zone is not known here.
    ToolResult<std::string> one_off = schedules::one_off_cron(*args.run_at, trimmed(args.timezone), wall_clock_());
    if (!one_off) co_return std::unexpected(std::move(one_off.error()));
    request.set_cron_expression(std::move(*one_off));
  } else if (args.cron_expression) {
    // Skipped when run_at is given, as that has already set the cron. The length is that of the
    // text as sent, with any outer white space.
    if (ToolResult<void> ok = schedules::check_cron_length(*args.cron_expression); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    request.set_cron_expression(*args.cron_expression);
  }
  // Presence decides here, not content: an empty string that was sent is set in the request as
  // well.
  if (args.name) request.set_name(*args.name);
  if (args.description) request.set_description(*args.description);
  if (args.timezone) request.set_timezone(*args.timezone);
  if (args.message) request.set_message(*args.message);
  // Setting this field alone is how a schedule is paused or resumed.
  if (args.enabled) request.set_enabled(*args.enabled);
  if (args.thread_id) request.set_thread_id(*args.thread_id);
  Result<proto::ScheduleCreated> updated = co_await client_->update_schedule(std::move(request));
  if (!updated) co_return std::unexpected(msg(rpc_failed("update", updated.error())));
  std::string block = schedules::format_schedule(*updated);
  if (once) block += one_off_note(*args.run_at, blank(args.timezone) ? std::string("UTC") : trimmed(args.timezone));
  co_return fmt::format(fmt::runtime(kUpdated), block);
}

// Named remove because delete is a keyword in C++. It needs nothing but the id, and other fields
// in the call are ignored.
boost::asio::awaitable<ToolResult<std::string>> SchedulesTool::remove(Args args) const {
  const std::string schedule_id = trimmed(args.schedule_id);
  if (ToolResult<void> ok = schedules::require_nonempty("schedule_id", schedule_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  proto::DeleteScheduleRequest request;
  request.set_schedule_id(schedule_id);
  Result<proto::ScheduleDeleted> deleted = co_await client_->delete_schedule(std::move(request));
  if (!deleted) co_return std::unexpected(msg(rpc_failed("delete", deleted.error())));
  // Reports the id from the manager's reply, not the one in the request.
  co_return fmt::format(fmt::runtime(kDeleted), actions::run_tool::neutralize_markers(deleted->id()));
}

}  // namespace tolvo::agent::tools::workspace
