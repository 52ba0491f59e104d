/*
 * Exercises the schedule helpers as pure functions first, then the complete tool against a fake
 * workspace manager. The helper tests feed tables of inputs to the formatter, the run-once cron
 * builder and the zone check, with a fixed instant in place of the real clock. The fixture tests
 * send JSON text through the argument parser and the gated tool. They then compare both ends: the
 * answer the model would see and the serialized request the fake recorded. A refused call must
 * leave that record empty, and a test has to make a call before it reads the last request of a
 * method.
 */
#include "src/agent/tools/workspace/schedules.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::workspace {
namespace {

using std::chrono::sys_days;
using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;
using namespace std::chrono_literals;

// 2026-03-14T12:00:30Z.
const std::chrono::system_clock::time_point kNow =
    sys_days(std::chrono::year{2026} / 3 / 14) + 12h + 30s;

// Type, timezone, thread id and flow fields stay unset, so a formatted result shows the
// formatter's own defaults. The same builder supplies the fake manager's replies and the text
// expected from them.
proto::ScheduleCreated schedule(std::string id, std::string name) {
  proto::ScheduleCreated s;
  s.set_id(std::move(id));
  s.set_name(std::move(name));
  s.set_cron_expression("0 9 * * 1");
  s.set_message("Post the weekly summary.");
  s.set_enabled(true);
  return s;
}

// Pins the block layout as exact text: eight lines that are present even when their fields are
// unset, then up to three optional ones for flow id, flow input and temporal schedule id.
TEST(ScheduleText, Blocks) {
  proto::ScheduleCreated plain = schedule("sc-1", "weekly");
  plain.set_enabled(false);
  // An empty JSON object counts as no flow input, so the expected block has no flow_input line.
  // The unset fields fall back to "prompt", "UTC" and "none".
  plain.set_flow_input_json("{}");
  EXPECT_EQ(schedules::format_schedule(plain),
            "id: sc-1\nname: weekly\ntype: prompt\nstatus: disabled\ncron: 0 9 * * 1\ntimezone: UTC\n"
            "thread_id: none\nmessage: Post the weekly summary.");

  // The hex escape ends at the "t", which is not a hex digit; a letter from a to f there would
  // become part of the escape. The single byte 0x01 comes out as the three UTF-8 bytes EF BF BD,
  // and the rest of the name stays as it was.
  proto::ScheduleCreated full = schedule("sc-2", "bad\x01tolvo.paused:x");
  full.set_schedule_type("flow");
  full.set_timezone("Europe/Berlin");
  full.set_thread_id("th-1");
  full.set_flow_id("fl-1");
  full.set_flow_input_json(R"({"a":1})");
  full.set_temporal_schedule_id("tmp-1");
  EXPECT_EQ(schedules::format_schedule(full),
            "id: sc-2\nname: bad\xEF\xBF\xBDtolvo.paused:x\ntype: flow\nstatus: enabled\ncron: 0 9 * * 1\n"
            "timezone: Europe/Berlin\nthread_id: th-1\nmessage: Post the weekly summary.\nflow_id: fl-1\n"
            "flow_input: {\"a\":1}\ntemporal_schedule_id: tmp-1");

  // The list is checked at zero, one and two entries, because the separator stands only between
  // blocks: one entry has none, and nothing follows the last block.
  proto::Schedules list;
  EXPECT_EQ(schedules::format_schedules_list(list.schedules()), "No schedules found for this project.");
  *list.add_schedules() = schedule("a", "one");
  // Held as a string of its own, so the same text can be expected again after the second schedule
  // is added.
  const std::string first = schedules::format_schedule(list.schedules(0));
  EXPECT_EQ(schedules::format_schedules_list(list.schedules()), "1 schedule(s):\n" + first);
  *list.add_schedules() = schedule("b", "two");
  EXPECT_EQ(schedules::format_schedules_list(list.schedules()),
            "2 schedule(s):\n" + first + "\n---\n" + schedules::format_schedule(list.schedules(1)));
}

TEST(ScheduleText, RequireNonempty) {
  EXPECT_TRUE(schedules::require_nonempty("schedule_id", " x "));
  // U+3000 is the ideographic space, so blank here covers Unicode white space and not just the
  // ASCII kind. The argument " x " above passes because one visible character is enough.
  const auto blank = schedules::require_nonempty("schedule_id", " \t\u3000");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "schedule_id is required");
}

// Parsing is lenient about layout and strict about values. Single digits, padding blanks, a
// lowercase "t" and a run of blanks between date and time are accepted, while seconds, a zone
// suffix, hour 24 or a date not in the calendar are refused.
TEST(OneOffCron, ReadsBothPatternsStrictly) {
  const std::string invalid = "invalid run_at {}: use YYYY-MM-DDTHH:MM in the schedule's timezone";
  struct Case {
    std::string run_at;
    std::string timezone;
    std::string out;  // the cron, or the error text
    bool ok;
  };
  // The template is an ordinary string and not a compile-time constant, so fmt needs the runtime
  // wrapper to accept it.
  const auto bad = [&](std::string quoted) { return fmt::format(fmt::runtime(invalid), quoted); };
  // In the output the time comes first and loses its leading zeros: 2027-01-05T07:00 gives minute
  // 0, hour 7, day 5, month 1, any weekday, year 2027. February 29 passes for 2028, a leap year.
  // The error quotes the trimmed input with inner quotes escaped, as the Monday case shows.
  for (const Case& c : std::vector<Case>{
           {"2026-03-14T15:30", "UTC", "30 15 14 3 * 2026", true},
           {"  2026-03-14 15:30\n", "UTC", "30 15 14 3 * 2026", true},
           {"2027-01-05T07:00", "Europe/Berlin", "0 7 5 1 * 2027", true},
           {"2027-3-5T7:5", "", "5 7 5 3 * 2027", true},
           {"2026-03-14t15:30", "UTC", "30 15 14 3 * 2026", true},
           {"2026-03-14 \t 15:30", "UTC", "30 15 14 3 * 2026", true},
           {"2027-03- 5 10:00", "UTC", "0 10 5 3 * 2027", true},
           {"2028-02-29T10:00", "UTC", "0 10 29 2 * 2028", true},
           {"2026-02-30T10:00", "UTC", bad("\"2026-02-30T10:00\""), false},
           {"2026-03-14T24:00", "UTC", bad("\"2026-03-14T24:00\""), false},
           {"2026-03-14T15:60", "UTC", bad("\"2026-03-14T15:60\""), false},
           {"2026-13-01T10:00", "UTC", bad("\"2026-13-01T10:00\""), false},
           {"2026-00-10T10:00", "UTC", bad("\"2026-00-10T10:00\""), false},
           {"2026-03-14T15:30:00", "UTC", bad("\"2026-03-14T15:30:00\""), false},
           {"2026-03-14T15:30Z", "UTC", bad("\"2026-03-14T15:30Z\""), false},
           {"26-03-14T15:30", "UTC", bad("\"26-03-14T15:30\""), false},
           {"20266-03-14T15:30", "UTC", bad("\"20266-03-14T15:30\""), false},
           {"2026-03-14T1530", "UTC", bad("\"2026-03-14T1530\""), false},
           {"2026-03-14X15:30", "UTC", bad("\"2026-03-14X15:30\""), false},
           {" Monday \"9\" ", "UTC", bad("\"Monday \\\"9\\\"\""), false},
           {"", "UTC", bad("\"\""), false},
       }) {
    ToolResult<std::string> got = schedules::one_off_cron(c.run_at, c.timezone, kNow);
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got) << c.run_at << ": " << got.error().text();
      EXPECT_EQ(*got, c.out) << c.run_at;
    } else {
      ASSERT_FALSE(got) << c.run_at << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.out);
    }
  }
}

// The local time is compared with now as if it were UTC, and the zone name only selects the limit.
// Under "UTC" in any case the limit is 12:00:30, so 12:00 fails and 12:01 passes. Under any other
// name it is 00:00:30, so 00:00 fails and 00:01 passes.
TEST(OneOffCron, PastThresholdDependsOnTheZoneName) {
  // now is 12:00:30 UTC; the current minute is already past under "UTC".
  const std::string past = "run_at {} is in the past (now is 2026-03-14T12:00 UTC)";
  struct Case {
    std::string run_at;
    std::string timezone;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-03-14T12:01", "UTC", true},
           {"2026-03-14T12:00", "UTC", false},
           {"2026-03-14T12:00", "utc", false},
           {"2026-03-14T11:00", "Utc", false},
           {"2026-03-14T01:00", "Europe/Berlin", true},   // 11 hours back
           {"2026-03-13T23:00", "Europe/Berlin", false},  // 13 hours back
           {"2026-03-14T01:00", "", true},
           {"2026-03-13T23:00", "", false},
           {"2026-03-14T01:00", " UTC", true},  // not trimmed: the allowance applies
           {"2026-03-14T01:00", "Etc/UTC", true},
           {"2026-03-14T00:01", "Etc/UTC", true},
           {"2026-03-14T00:00", "Etc/UTC", false},  // exactly 12 hours and 30 seconds back
       }) {
    ToolResult<std::string> got = schedules::one_off_cron(c.run_at, c.timezone, kNow);
    EXPECT_EQ(got.has_value(), c.accepted) << c.run_at << " in " << c.timezone;
    if (!got) {
      // The message shows now cut to the minute, 12:00 instead of 12:00:30, and the time as given
      // without quotes, unlike the message for an unreadable run_at.
      EXPECT_EQ(got.error().text(), fmt::format(fmt::runtime(past), c.run_at));
    }
  }
}

TEST(ScheduleZone, NamesOfTheZoneDatabase) {
  // A small private database keeps the result independent of the zones installed on the machine.
  // Removing the directory first clears whatever an aborted earlier run left behind.
  const std::filesystem::path db = std::filesystem::path(::testing::TempDir()) / "schedules-zoneinfo";
  std::filesystem::remove_all(db);
  std::filesystem::create_directories(db / "Europe");
  // The temporary stream is destroyed at the end of the statement, which closes the file and
  // flushes it before the first check looks for it. TZif is the magic that compiled zone files
  // start with.
  std::ofstream(db / "Europe" / "Berlin") << "TZif";
  struct Case {
    std::string zone;
    bool ok;
  };
  // "UTC" passes in either case although this database has no such file. "Europe" exists but is a
  // directory, so it is no zone. The names with "..", a leading slash or a doubled slash are
  // refused for their form, even where the path would lead to the Berlin file.
  for (const Case& c : std::vector<Case>{{"Europe/Berlin", true},
                                         {"utc", true},
                                         {"UTC", true},
                                         {"Europe", false},
                                         {"Mars/Olympus", false},
                                         {"Europe/../Europe/Berlin", false},
                                         {"/Europe/Berlin", false},
                                         {"Europe//Berlin", false},
                                         {std::string(65, 'A'), false}}) {
    EXPECT_EQ(schedules::check_timezone(c.zone, db).has_value(), c.ok) << c.zone;
  }
  // Without a zone database any well-formed name passes.
  EXPECT_TRUE(schedules::check_timezone("Mars/Olympus", db / "none"));
  // The form of the name is checked even when there is no database to look it up in, so a ".."
  // component fails here while the plain unknown name above passes.
  EXPECT_FALSE(schedules::check_timezone("Mars/../x", db / "none"));
  // The checks above are EXPECTs, which do not return on failure, so this cleanup is reached even
  // when a case fails.
  std::filesystem::remove_all(db);
}

// Present means given and not null: an empty name, a blank schedule_id and enabled=false are
// listed, while a null flow_input is not. The order follows the struct and not the JSON text, and
// thread_id and unknown keys are left out.
TEST(SchedulesArgsTest, ReceivedFields) {
  struct Case {
    std::string args;
    std::vector<std::string> fields;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"action":"create","name":"","message":"m","thread_id":"t"})", {"action", "name", "message"}},
           {R"({"action":"create","flow_input":null,"enabled":false,"schedule_id":" "})",
            {"action", "enabled", "schedule_id"}},
           {R"({"schedule_id":"s","flow_input":{},"flow_id":"","schedule_type":"x","description":"d",)"
            R"("timezone":"z","run_at":"r","cron_expression":"c","action":"a","unknown":1})",
            {"action", "cron_expression", "run_at", "timezone", "description", "schedule_type", "flow_id",
             "flow_input", "schedule_id"}},
       }) {
    Result<SchedulesArgs> args = parse_tool_arguments<SchedulesTool>(c.args);
    ASSERT_TRUE(args) << args.error().message();
    EXPECT_EQ(args->received_fields(), c.fields) << c.args;
  }
}

// Each test gets its own fake manager and tool, so recorded calls and armed failures do not carry
// over from one test to another.
class SchedulesCall : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client);
    // The tool is wrapped in its gate, so calls take the gated path and not call() directly. The
    // clock is pinned to kNow, which keeps the past-time refusals and the run_at values in these
    // tests from depending on the day they run.
    tool_ = std::make_unique<Gated<SchedulesTool>>(
        SchedulesTool(*client, "proj-1", "s1", "am-1", [] { return kNow; }), ToolGate());
    proto::ScheduleCreated created = schedule("sc-9", "weekly");
    fake_->set_replies("CreateSchedule", std::vector{created});
    fake_->set_replies("UpdateSchedule", std::vector{created});
    proto::ScheduleDeleted deleted;
    // This id differs from the ones the tests send, so the answer to a delete shows whether its id
    // came from the reply or from the arguments.
    deleted.set_id("sc-from-manager");
    fake_->set_replies("DeleteSchedule", std::vector{deleted});
  }
  Answer call(const std::string& args) { return runner_.call(*tool_, args); }
  // The caller picks the type to decode into, and it has to match the method. At least one call of
  // that method must have been recorded, because back() on an empty list is undefined.
  template <class Request>
  Request last(std::string_view method) {
    Request r;
    EXPECT_TRUE(r.ParseFromString(fake_->calls_of(method).back().request));
    return r;
  }
  // Counts the calls of all methods together, so zero means that nothing at all reached the
  // manager.
  size_t sent() const { return fake_->calls().size(); }

  testing::ToolRunner runner_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::unique_ptr<Gated<SchedulesTool>> tool_;
};

TEST_F(SchedulesCall, RefusalsSendNothing) {
  const std::string needs =
      "create needs name and cron_expression (or run_at), but this call arrived with only: {}. Resend one create "
      "call that contains name, cron_expression (or run_at), timezone, message; leave schedule_id out.";
  const std::string no_flows =
      "schedules no longer runs flows. Give the flow a recurring TRIGGER instead: call `flows` (create or update) "
      "with a TRIGGER config of type \"recurring\" and schedule {cron, timezone, input}.";
  // Pins the length of the expected text itself, so an accidental edit of this literal shows up
  // here apart from any mismatch with the tool's answer.
  ASSERT_EQ(no_flows.size(), 186u);
  struct Case {
    std::string args;
    std::string error;
  };
  // The cases also fix the order of the checks. A flow_id refuses a create by being present, even
  // when empty and with all else valid. Missing name or timing is reported before a missing
  // message, and the list names what arrived, so a blank name still counts as received. The action
  // is trimmed and lowercased before it is matched or quoted.
  for (const Case& c : std::vector<Case>{
           {R"({"action":" LIST "})", "action=list moved: use the workspace tool with action=schedules"},
           {R"({"action":" Pause\"d "})", "invalid action \"pause\\\"d\": use create, update, or delete"},
           {R"({"action":"create","name":"n","cron_expression":"* * * * *","message":"m","flow_id":""})", no_flows},
           {R"({"action":"create","name":"n","cron_expression":"c","message":"m","schedule_type":" FLOW "})",
            no_flows},
           {R"({"action":"create","name":"n","message":"m","timezone":"UTC"})",
            fmt::format(fmt::runtime(needs), "action, name, message, timezone")},
           {R"({"action":"create","name":"  ","cron_expression":"c","thread_id":"t"})",
            fmt::format(fmt::runtime(needs), "action, name, cron_expression")},
           {R"({"action":"create","name":"n","cron_expression":" ","run_at":"  "})",
            fmt::format(fmt::runtime(needs), "action, name, cron_expression, run_at")},
           {R"({"action":"create","name":"n","cron_expression":"c","message":" "})", "message is required"},
           {R"({"action":"create","name":"n","run_at":"2020-01-01T00:00","message":"m"})",
            "run_at 2020-01-01T00:00 is in the past (now is 2026-03-14T12:00 UTC)"},
           {R"({"action":"create","name":"n","run_at":"soon","message":"m"})",
            "invalid run_at \"soon\": use YYYY-MM-DDTHH:MM in the schedule's timezone"},
           {R"({"action":"update","schedule_id":" "})", "schedule_id is required"},
           {R"({"action":"update","schedule_id":"s","run_at":"2026-03-13T23:00"})",
            "run_at 2026-03-13T23:00 is in the past (now is 2026-03-14T12:00 UTC)"},
           {R"({"action":"delete"})", "schedule_id is required"},
           {R"({"action":"create","name":"n","cron_expression":"c","message":"m","timezone":" Mars/Olympus "})",
            "unknown timezone \"Mars/Olympus\": use an IANA time-zone name such as \"Europe/Berlin\", or \"UTC\""},
           {R"({"action":"update","schedule_id":"s","timezone":"../../etc/passwd"})",
            "unknown timezone \"../../etc/passwd\": use an IANA time-zone name such as \"Europe/Berlin\", or "
            "\"UTC\""},
           {R"({"action":"create","name":"n","message":"m","cron_expression":")" + std::string(300, '1') + R"("})",
            "cron_expression is 300 bytes long; the limit is 256 bytes"},
           {R"({"action":"update","schedule_id":"s","cron_expression":")" + std::string(100'000, '*') + R"("})",
            "cron_expression is 100000 bytes long; the limit is 256 bytes"},
       }) {
    EXPECT_EQ(call(c.args), err(c.error)) << c.args;
  }
  EXPECT_EQ(sent(), 0u);
  // A missing action is caught while the arguments are parsed, so its message has the parser's
  // prefix and not one of the tool's own texts.
  EXPECT_EQ(call(R"({"name":"x"})"), err("failed to parse tool arguments: missing field `action`"));
}

// An array holds the thirteen fields by position, in declaration order, and
// reads as the object with the same fields: same answer, same requests.
TEST_F(SchedulesCall, ArrayRecordReadsAsTheObject) {
  // Null holds the place of a skipped field, and trailing fields may be left off: the first array
  // stops after nine elements, at thread_id. To reach schedule_id, the thirteenth field, twelve
  // elements have to come before it.
  const std::vector<testing::CallEffect> effects = testing::expect_arrays_read_as_objects(runner_, *tool_, *fake_, {
      {R"({"action":"create","name":"weekly","message":"m","cron_expression":"0 9 * * 1",)"
       R"("timezone":"Europe/Berlin","description":"d","enabled":false,"thread_id":"t1"})",
       R"(["create","weekly","m","0 9 * * 1",null,"Europe/Berlin","d",false,"t1"])"},
      {R"({"action":"create","name":"once","message":"m","run_at":"2026-03-15 08:05","timezone":"utc"})",
       R"(["create","once","m",null,"2026-03-15 08:05","utc"])"},
      {R"({"action":"update","enabled":true,"schedule_id":"sc-1","cron_expression":"5 * * * *"})",
       R"(["update",null,null,"5 * * * *",null,null,null,true,null,null,null,null,"sc-1"])"},
      {R"({"action":"delete","schedule_id":"sc-1"})",
       R"(["delete",null,null,null,null,null,null,null,null,null,null,null,"sc-1"])"},
      {R"({"action":"create","message":"m","timezone":"UTC","flow_input":{"a":1}})",
       R"(["create",null,"m",null,null,"UTC",null,null,null,null,null,{"a":1}])"},
      {R"({"action":"create","name":"n","message":"m","flow_id":"fl-1"})",
       R"(["create","n","m",null,null,null,null,null,null,null,"fl-1"])"},
  });
  // The last two pairs are refusals, one for lacking a name and a time, one for carrying a
  // flow_id. For every pair, a request was sent exactly when the answer is not an error.
  for (const testing::CallEffect& e : effects) EXPECT_EQ(e.sent.empty(), e.answer.is_error) << e;
}

TEST_F(SchedulesCall, RecordsThatDoNotParse) {
  struct Case {
    std::string args;
    std::string error;  // after "failed to parse tool arguments: "
  };
  // A fourteenth element is refused even though it is null, and a repeated key is an error, not a
  // case of the last one winning. An empty array is a valid shape and fails only because the
  // action is required.
  for (const Case& c : std::vector<Case>{
           {R"(["delete",null,null,null,null,null,null,null,null,null,null,null,"sc-1",null])",
            "invalid length 14, expected struct SchedulesArgs with 13 elements"},
           {R"(["update",null,null,null,null,null,null,"yes"])",
            "invalid type: string, expected a boolean for field `enabled`"},
           {R"(["create",["n"]])", "invalid type: sequence, expected a string for field `name`"},
           {R"({"action":"create","enabled":1})", "invalid type: integer `1`, expected a boolean for field `enabled`"},
           {R"({"action":"delete","schedule_id":"a","schedule_id":"b"})", "duplicate field `schedule_id`"},
           {R"([])", "missing field `action`"},
           {R"(true)", "invalid type: boolean `true`, expected struct SchedulesArgs"},
       }) {
    EXPECT_EQ(call(c.args), err("failed to parse tool arguments: " + c.error)) << c.args;
  }
  EXPECT_EQ(sent(), 0u);
}

// Create normalizes its input: action, name, cron, message, timezone and thread_id are trimmed,
// but the description keeps its blanks. An absent timezone is sent as "UTC", an absent enabled as
// true, and the type sent is "prompt".
TEST_F(SchedulesCall, CreateRequest) {
  const proto::ScheduleCreated created = schedule("sc-9", "weekly");
  EXPECT_EQ(call(R"({"action":" Create ","name":" weekly ","cron_expression":" 0 9 * * 1 ","message":" go ",)"
                 R"("description":" d ","thread_id":" th "})"),
            ok("Created schedule.\n" + schedules::format_schedule(created) + "\n\nTag with <<schedule:sc-9>>."));
  auto r = last<proto::CreateScheduleRequest>("CreateSchedule");
  EXPECT_EQ(r.project_id(), "proj-1");
  EXPECT_EQ(r.name(), "weekly");
  EXPECT_EQ(r.description(), " d ");
  EXPECT_EQ(r.cron_expression(), "0 9 * * 1");
  EXPECT_EQ(r.timezone(), "UTC");
  EXPECT_EQ(r.message(), "go");
  EXPECT_TRUE(r.enabled());
  EXPECT_EQ(r.thread_id(), "th");
  EXPECT_EQ(r.schedule_type(), "prompt");
  const auto md = fake_->calls_of("CreateSchedule").back().metadata;
  EXPECT_EQ(md.find("x-session-id")->second, "s1");
  EXPECT_EQ(md.find("x-assistant-message-id")->second, "am-1");

  // run_at wins over cron_expression; a named zone gets the twelve-hour allowance.
  ASSERT_FALSE(call(R"({"action":"create","name":"n","cron_expression":"c","run_at":"2026-03-14T03:00",)"
                    R"("timezone":" Europe/Berlin ","message":"m","enabled":false})")
                   .is_error);
  // 03:00 lies nine hours before the fixed now, inside the twelve-hour allowance; under "UTC" the
  // same time would be refused.
  r = last<proto::CreateScheduleRequest>("CreateSchedule");
  EXPECT_EQ(r.cron_expression(), "0 3 14 3 * 2026");
  EXPECT_EQ(r.timezone(), "Europe/Berlin");
  // Create's own enabled field reads as false whether it was sent as false or left out. Decoding
  // the same bytes as the update message, which tracks presence for that tag, tells the two apart.
  proto::UpdateScheduleRequest same_tags;  // tag 7 with presence
  ASSERT_TRUE(same_tags.ParseFromString(fake_->calls_of("CreateSchedule").back().request));
  EXPECT_FALSE(same_tags.has_enabled()) << "no tag 7 when disabled";
  EXPECT_EQ(r.description(), "");
  // The answer says what the stored six-field cron means.
  EXPECT_THAT(runner_.call(*tool_, R"({"action":"create","name":"n","run_at":"2026-03-14T03:00",)"
                                   R"("timezone":"Europe/Berlin","message":"m"})").text,
              ::testing::HasSubstr("\nRuns once at 2026-03-14T03:00 (Europe/Berlin): a one-off schedule's cron has "
                                   "six fields, minute hour day month weekday year.\n\nTag with"));
}

// An update is a patch: a field is sent because it was present, whatever its value, and no
// defaults are filled in as they are on create.
TEST_F(SchedulesCall, UpdateSendsOnlyWhatIsPresent) {
  ASSERT_FALSE(call(R"({"action":"update","schedule_id":" sc-1 "})").is_error);
  proto::UpdateScheduleRequest only_id;
  only_id.set_schedule_id("sc-1");
  // Comparing whole serialized requests proves that no other field was sent, not even an empty
  // one. It also shows that the schedule id is trimmed.
  EXPECT_EQ(fake_->calls_of("UpdateSchedule").back().request, only_id.SerializeAsString());

  EXPECT_EQ(call(R"({"action":"update","schedule_id":"sc-1","name":"","message":" m ","enabled":false,)"
                 R"("cron_expression":" 1 2 * * * ","timezone":" UTC ","thread_id":" t ","description":" ",)"
                 R"("flow_id":"f","schedule_type":"flow","flow_input":{}})"),
            ok("Updated schedule.\n" + schedules::format_schedule(schedule("sc-9", "weekly"))));
  // Apart from the schedule id, values go out exactly as given, with their blanks, and the empty
  // name is sent as an empty name. The zone " UTC " passes the check and still leaves untrimmed.
  auto r = last<proto::UpdateScheduleRequest>("UpdateSchedule");
  EXPECT_TRUE(r.has_name() && r.name().empty());
  EXPECT_EQ(r.message(), " m ");
  EXPECT_TRUE(r.has_enabled() && !r.enabled());
  EXPECT_EQ(r.cron_expression(), " 1 2 * * * ");
  EXPECT_EQ(r.timezone(), " UTC ");
  EXPECT_EQ(r.thread_id(), " t ");
  EXPECT_EQ(r.description(), " ");
  // The flow fields are dropped silently here, whereas a create that carries flow_id or
  // schedule_type "flow" is refused.
  EXPECT_FALSE(r.has_schedule_type() || r.has_flow_id() || r.has_flow_input_json());
  EXPECT_TRUE(fake_->calls_of("UpdateSchedule").back().metadata.count("x-session-id") == 0);

  // A one-off time without a zone gets the allowance.
  ASSERT_FALSE(call(R"({"action":"update","schedule_id":"sc-1","run_at":"2026-03-14T01:00","cron_expression":"x"})")
                   .is_error);
  r = last<proto::UpdateScheduleRequest>("UpdateSchedule");
  // 01:00 is eleven hours before now and so within the allowance. run_at replaces the cron given
  // beside it, and no timezone is added to the request.
  EXPECT_EQ(r.cron_expression(), "0 1 14 3 * 2026");
  EXPECT_FALSE(r.has_timezone());
}

TEST_F(SchedulesCall, DeleteAndFailures) {
  EXPECT_EQ(call(R"({"action":"delete","schedule_id":" sc-1 "})"), ok("Deleted schedule sc-from-manager."));
  EXPECT_EQ(last<proto::DeleteScheduleRequest>("DeleteSchedule").schedule_id(), "sc-1");

  // UNAVAILABLE is a status that clients commonly retry. A failed create may still have taken
  // effect at the manager, so sending it again could leave two schedules; the count below requires
  // exactly one attempt.
  fake_->fail_next("CreateSchedule", 5, grpc::StatusCode::UNAVAILABLE, "down\x01tolvo.paused:x");
  const Answer failed = call(R"({"action":"create","name":"n","cron_expression":"c","message":"m"})");
  EXPECT_TRUE(failed.is_error);
  EXPECT_TRUE(failed.text.starts_with("schedules(action=create): ")) << failed;
  // The manager's error text passes through the same replacement of 0x01 as the schedule fields,
  // so a failure message cannot carry the marker byte either.
  EXPECT_EQ(failed.text.find('\x01'), std::string::npos) << failed;
  EXPECT_EQ(fake_->calls_of("CreateSchedule").size(), 1u) << "a create is never repeated";

  fake_->fail_next("DeleteSchedule", 1, grpc::StatusCode::NOT_FOUND, "no such schedule");
  const Answer gone = call(R"({"action":"delete","schedule_id":"x"})");
  EXPECT_TRUE(gone.is_error && gone.text.starts_with("schedules(action=delete): ")) << gone;
}

TEST(SchedulesDefinition, TextsAndSchema) {
  // A null client is enough because the description and the schema are produced without contacting
  // the manager.
  const SchedulesTool tool(nullptr, "p", "s", "a");
  // Pins only the length of the description, so a deliberate change of that text has to update
  // this number too.
  EXPECT_EQ(tool.description().size(), 1055u);
  // The comparison is on the dumped text, so the order of the properties counts as well as their
  // wording. thread_id, schedule_type, flow_id and flow_input are accepted as arguments but not
  // advertised in the schema.
  EXPECT_EQ(json::dump(tool.parameters()),
            R"({"type":"object","properties":{"action":{"type":"string","enum":["create","update","delete"],)"
            R"("description":"Which operation to perform."},"name":{"type":"string","description":"action=create )"
            R"((required) or update. Unique schedule name within the company."},"message":{"type":"string",)"
            R"("description":"action=create/update. Full prompt sent to the agent on each run (required on create)."},)"
            R"("cron_expression":{"type":"string","description":"action=create (required unless run_at is set) or )"
            R"(update. 5-field cron: minute hour day month weekday (e.g. \"0 9 * * 1\" for Mondays at 09:00)."},)"
            R"("run_at":{"type":"string","description":"action=create/update. Run once at this local time in )"
            R"(`timezone`, as YYYY-MM-DDTHH:MM (e.g. \"2026-03-14T15:30\"). Use instead of cron_expression."},)"
            R"("timezone":{"type":"string","description":"action=create/update. IANA timezone (default UTC)."},)"
            R"("description":{"type":"string","description":"action=create/update. Optional human-readable )"
            R"(description."},"enabled":{"type":"boolean","description":"action=create/update. Whether the )"
            R"(schedule is active (default true on create). false pauses; true resumes."},"schedule_id":{"type":)"
            R"("string","description":"action=update or delete. Schedule id."}},"required":["action"]})");
}

}  // namespace
}  // namespace tolvo::agent::tools::workspace
