// The flows and schedules tools against independent peers: Debian's Python
// (datetime.strptime, PyYAML) for the one-off time reader and the skill's
// front matter, npm's aws-cron-parser under Node for the one-off cron, and
// protoc for the bytes of the create requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "src/agent/tools/workspace/flows.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/workspace/schedules.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/protoc_encode.h"
#include "tests/support/run_process.h"

namespace tolvo::agent::tools::workspace {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using test_support::ProcessResult;
using test_support::run_process;

// Returns the text before each line feed and drops whatever follows the last one: "a\nb" gives
// only "a". Python's print and Node's console.log end their output with a line feed, so full
// output loses nothing. Empty lines are kept, which keeps positions aligned with the input.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The script travels as an argument, which leaves standard input free for the test data.
ProcessResult python(const std::string& script, const std::string& input) {
  test_support::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-c", script};
  spec.stdin_text = input;
  return run_process(spec);
}

// The readings of run_at texts: what strptime takes and what it reads.
const std::vector<std::string> kRunAts = {
    "2026-03-14T15:30", "2026-03-14 15:30", "2026-3-4T5:6",     "2026-03-14t15:30", "2026-03-14  15:30",
    "2026-03-14\t15:30", "2026-03- 5T10:00", "2028-02-29T10:00", "2027-02-29T10:00", "2026-02-30T10:00",
    "2026-04-31T10:00", "2026-03-14T24:00", "2026-03-14T23:59", "2026-03-14T15:60", "2026-13-01T10:00",
    "2026-00-10T10:00", "2026-03-00T10:00", "2026-03-32T10:00", "2026-03-14T15:30:00", "2026-03-14T15:30Z",
    "2026-03-14T15:30+01:00", "26-03-14T15:30", "20266-03-14T15:30", "0000-03-14T15:30", "2026-03-14T1530",
    "2026-03-14T015:30", "2026-03-14T15:030", "2026-003-14T15:30", "2026-03-14X15:30", "2026-03-14T 15:30",
    "Saturday", "2026/03/14 15:30", "2026-03-14T15:3", "2026-12-31 23:59", "2026-1-1 0:0",
};

// Feeds the same texts to strptime and to one_off_cron and compares the results by position. Both
// must give the same cron fields or both must refuse: "2026-3-4T5:6" reads as "6 5 4 3 * 2026",
// while "2026-02-30T10:00" is refused because there is no such day.
TEST(FlowPeers, RunAtReadsAsStrptimeDoes) {
  // Prints exactly one line per input line. The else belongs to the inner for and runs only when
  // no pattern led to the break, that is, when both were refused.
  const std::string script = R"py(
import datetime, json, sys
for line in sys.stdin:
    text = json.loads(line)
    for pattern in ("%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M"):
        try:
            t = datetime.datetime.strptime(text, pattern)
        except ValueError:
            continue
        print(f"{t.minute} {t.hour} {t.day} {t.month} * {t.year}")
        break
    else:
        print("refused")
)py";
  std::string input;
  // Each text is dumped as a JSON string, so the tab in one of them travels as an escape and every
  // text stays on one line.
  for (const std::string& r : kRunAts) input += json::dump(json::Json(r)) + "\n";
  const ProcessResult py = python(script, input);
  ASSERT_EQ(py.exit_status, 0) << py.err;
  const std::vector<std::string> expected = lines(py.out);
  // Must stop the test on a mismatch, since the loop below indexes expected by the position in
  // kRunAts.
  ASSERT_EQ(expected.size(), kRunAts.size()) << py.out;
  // Lies before the readable dates in the list, which fall in 2026 and 2028, so that a refusal
  // concerns the form of the text and not a time already past.
  const auto long_ago = sys_days(std::chrono::year{2000} / 1 / 1);
  for (size_t i = 0; i < kRunAts.size(); ++i) {
    ToolResult<std::string> got = schedules::one_off_cron(kRunAts[i], "UTC", long_ago);
    EXPECT_EQ(got ? *got : std::string("refused"), expected[i]) << kRunAts[i];
  }
}

// Checks that a one-off cron fires at its moment and then never again. The wanted moment is
// rebuilt from the cron fields, the parser computes the first two firings after now, and the last
// check ties the moments back to the run_at texts, so an error in the fields cannot confirm
// itself.
TEST(FlowPeers, OneOffCronFiresOnceAtRunAtUtc) {
  // Half a minute past noon, so the first run_at, 12:01, is only 30 seconds ahead.
  const auto now = sys_days(std::chrono::year{2026} / 3 / 14) + 12h + 30s;
  const std::vector<std::string> run_ats = {"2026-03-14T12:01", "2026-03-14 23:59", "2026-12-31T23:59",
                                            "2027-1-1T0:0",     "2028-02-29T06:05", "2030-07-04T17:45"};
  std::string input;
  std::vector<std::string> want;
  for (const std::string& r : run_ats) {
    ToolResult<std::string> cron = schedules::one_off_cron(r, "UTC", now);
    ASSERT_TRUE(cron) << r << ": " << cron.error().text();
    input += *cron + "\n";
    // The expected moment, from the cron fields themselves.
    int minute, hour, day, month, year;
    // The lone * matches the star in the day-of-week place and stores nothing, hence five values.
    // "1 12 14 3 * 2026" gives minute 1, hour 12, day 14, month 3, year 2026.
    ASSERT_EQ(std::sscanf(cron->c_str(), "%d %d %d %d * %d", &minute, &hour, &day, &month, &year), 5) << *cron;
    const std::chrono::sys_seconds at = sys_days(std::chrono::year{year} / month / day) + std::chrono::hours(hour) + std::chrono::minutes(minute);
    // Matches the script's output: toISOString writes milliseconds and Z, and null stands for the
    // missing second firing, as in "2026-03-14T12:01:00.000Z null".
    want.push_back(fmt::format("{:%Y-%m-%dT%H:%M}:00.000Z null", at));
  }
  // fmt fills this text, so JavaScript's own braces are doubled. The two single pairs take the
  // module path, dumped as JSON to become a quoted string, and now in milliseconds, the unit Date
  // expects.
  const std::string script = fmt::format(R"js(
const parser = require({});
const from = new Date({});
const lines = require("fs").readFileSync(0, "utf8").split("\n").filter(Boolean);
for (const line of lines) {{
  const cron = parser.parse(line);
  const first = parser.next(cron, from);
  const second = first && parser.next(cron, first);
  console.log(`${{first ? first.toISOString() : null}} ${{second ? second.toISOString() : null}}`);
}}
)js",
                                         json::dump(json::Json(std::string(TOLVO_CRON_DIR) + "/node_modules/aws-cron-parser")),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  test_support::ProcessSpec spec;
  spec.program = TOLVO_NODE;
  spec.args = {"-e", script};
  spec.stdin_text = input;
  const ProcessResult node = run_process(spec);
  ASSERT_EQ(node.exit_status, 0) << node.err;
  EXPECT_EQ(lines(node.out), want);
  // The fields match the run_at text they came from.
  EXPECT_THAT(want, ::testing::ElementsAre(::testing::StartsWith("2026-03-14T12:01"), ::testing::StartsWith("2026-03-14T23:59"),
                                           ::testing::StartsWith("2026-12-31T23:59"), ::testing::StartsWith("2027-01-01T00:00"),
                                           ::testing::StartsWith("2028-02-29T06:05"), ::testing::StartsWith("2030-07-04T17:45")));
}

// Compares the skill's name and description as parsed by flows_skill with PyYAML's reading of the
// same front matter. The script requires the text to open with "---" on its own line; a failed
// assert there shows up as a nonzero exit status.
TEST(FlowPeers, SkillFrontMatterReadsAsYaml) {
  const std::string script = R"py(
import json, sys, yaml
text = sys.stdin.read()
assert text.startswith("---\n")
front, body = text[4:].split("\n---\n", 1)
print(json.dumps(yaml.safe_load(front), ensure_ascii=False))
)py";
  const ProcessResult py = python(script, std::string(flows::skill_markdown()));
  ASSERT_EQ(py.exit_status, 0) << py.err;
  const agent::skills::Skill skill = flows::flows_skill();
  // Holds name and description alone, so a further key in the front matter makes the comparison
  // fail.
  json::Json expected = json::Json::object();
  expected["name"] = skill.name;
  expected["description"] = skill.description;
  // Output that is not JSON turns into null, which differs from the expected object and fails the
  // check with the output shown.
  EXPECT_EQ(json::parse(py.out).value_or(json::Json()), expected) << py.out;
}

// The create requests against protoc's encoding of the same fields.
TEST(FlowPeers, CreateRequestBytes) {
  auto fake = test_support::FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
  ASSERT_TRUE(client);
  testing::ToolRunner runner;
  // A fixed clock keeps the run_at below, two days later, in the future whenever the test runs.
  const auto now = sys_days(std::chrono::year{2026} / 3 / 14) + 12h;
  Gated<SchedulesTool> schedules(SchedulesTool(*client, "proj-1", "s-1", "am-1", [now] { return now; }), ToolGate());
  ASSERT_FALSE(runner.call(schedules, R"({"action":"create","name":"Weekly","run_at":"2026-03-16T09:00",)"
                                      R"("timezone":"Europe/Berlin","message":"Post it é","enabled":false})")
                   .is_error);
  // The hour stays 9 because the cron is in the time zone sent beside it, not in UTC. \303\251 is
  // é as its two UTF-8 bytes in octal, the notation of protobuf text format.
  Result<std::string> want = test_support::protoc_encode(
      "CreateScheduleRequest",
      R"(project_id: "proj-1" name: "Weekly" cron_expression: "0 9 16 3 * 2026" timezone: "Europe/Berlin" )"
      R"(message: "Post it \303\251" schedule_type: "prompt")");
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(fake->calls_of("CreateSchedule").back().request, *want);

  Gated<FlowsTool> flows(FlowsTool(*client, "u-1", "s-1"), ToolGate());
  ASSERT_FALSE(runner.call(flows, R"({"action":"create","display_name":" Flow ","ops":[{"kind":"set_flow_name"}]})")
                   .is_error);
  // The name arrives without the spaces around " Flow ", and the ops array arrives as JSON text
  // inside a string field.
  want = test_support::protoc_encode(
      "CreateFlowRequest", R"(display_name: "Flow" ops_json: "[{\"kind\":\"set_flow_name\"}]" session_id: "s-1")");
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(fake->calls_of("CreateFlow").back().request, *want);
}

}  // namespace
}  // namespace tolvo::agent::tools::workspace
