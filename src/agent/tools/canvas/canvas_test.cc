/*
 * Drives the canvas tool end to end against a fake workspace manager. A test passes JSON argument
 * text through the gated tool, compares the complete reply, and then decodes the request bytes the
 * fake recorded to see what was sent. The fixture gives each test a new fake, a temporary root and
 * one stored canvas, so saves and scratch folders do not carry over. Stored state, canned replies
 * and injected status codes steer the fake; the last test calls the text helpers and the argument
 * parser directly, without a manager.
 */
#include "src/agent/tools/canvas/canvas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/runtime/clock.h"
#include "src/agent/tools/canvas/canvas_workspace.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/protoc_encode.h"

namespace tolvo::agent::tools::canvas {
namespace {

namespace fs = std::filesystem;
using test_support::FakeMcpTool;
using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// The fallback text for status codes without a message of their own and for errors that carry no
// gRPC status.
constexpr std::string_view kOther =
    "The canvas service could not complete this operation. Keep the scratch source intact; check workspace "
    "manager logs before retrying.";

// The stored files name lib/format.ts before App.tsx, while a get reply lists App.tsx first, so
// the tests can tell the reply's order from the stored one.
proto::CanvasDetail demo_canvas() {
  proto::CanvasDetail d;
  d.set_canvas_id("cv-demo");
  d.set_name("Demo");
  d.set_description("Shows deals");
  d.set_version(1);
  d.set_entry("App.tsx");
  d.set_files_json(R"({"lib/format.ts":"export const f = 1;","App.tsx":"import './lib/format';"})");
  d.set_manifest_json(R"({"storage":{"personal":true},"actions":{}})");
  d.set_visibility("project");
  d.set_project_id("p1");
  return d;
}

// The provider is derived from the server id: crm gives provider mcp-crm and label "crm server".
// An empty declared schema makes the tool one whose schema has to be probed; the inferred schema
// is the same for all tools built here.
FakeMcpTool mcp_tool(std::string server, std::string name, std::string mode, std::string output = "out",
                     std::string declared = "") {
  FakeMcpTool t;
  t.server_id = server;
  t.info.set_name(std::move(name));
  t.info.set_mode(std::move(mode));
  t.info.set_provider("mcp-" + server);
  t.info.set_provider_label(server + " server");
  t.info.set_output_schema(std::move(declared));
  t.result.set_output(std::move(output));
  t.result.set_inferred_schema(R"({"type":"object"})");
  return t;
}

// Holds one tool for user u1, session s1 and project p1. Members are destroyed in reverse order,
// so the tool and its client go before the fake server they talk to.
class CanvasToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    // The client gets a manual clock rather than real time.
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok", clock_);
    ASSERT_TRUE(client);
    client_ = *client;
    // The calls go through the same Gated wrapper the run registers, here with a default gate. The
    // tool's root is the temporary folder, so relative paths such as .tolvo/scratch/canvas/d
    // resolve under it.
    tool_ = std::make_shared<Gated<CanvasTool>>(CanvasTool(client_, root_.path(), "u1", "s1", "p1"), ToolGate());
    fake_->with_state([](FakeState& st) { st.canvases["cv-demo"] = demo_canvas(); });
  }
  Answer call(const std::string& args) { return runner_.call(*tool_, args); }
  // Needs at least one recorded SaveCanvas call, since it takes the last element of the list. It
  // decodes the raw request bytes, so the assertions see what went over the wire.
  proto::SaveCanvasRequest last_save() {
    proto::SaveCanvasRequest r;
    EXPECT_TRUE(r.ParseFromString(fake_->calls_of("SaveCanvas").back().request));
    return r;
  }
  // The source_dir line of a get reply.
  static std::string source_dir_of(const std::string& reply) {
    // 12 is the length of "source_dir: ". The reply must contain that line, so check that the get
    // succeeded before using the result.
    const size_t at = reply.find("source_dir: ");
    return reply.substr(at + 12, reply.find('\n', at) - at - 12);
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  testing::TempRoot root_{"canvas_tool"};
  testing::ToolRunner runner_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<Gated<CanvasTool>> tool_;
};

TEST_F(CanvasToolTest, RefusalsComeBeforeAnyCallOrRead) {
  // The draft folder really exists, so the cases that name it fail because of their arguments and
  // not because of a missing folder.
  root_.file(".tolvo/scratch/canvas/d/App.tsx", "x");
  struct Case {
    std::string args;
    std::string want;
  };
  const std::string source_only =
      "pass source_dir only. Write each file under .tolvo/scratch/canvas/<draft>/ and do not send files or "
      "delete_files.";
  // The action is trimmed and lowercased before it is compared and echoed, so " Sh\"ow " is
  // reported as sh"ow. Blank texts count as absent: a canvas_id of three spaces is "required", and
  // a source_dir of " ./ " normalizes to nothing. An empty files object or array is still refused.
  // Since artifact_id fills the same field as canvas_id, giving both is a duplicate. The update of
  // folder d fails because no get ever wrote a checkout there.
  const Case cases[] = {
      {R"({"action":"delete"})", R"(invalid action "delete": use create, update, get, list, or probe)"},
      {R"({"action":" Sh\"ow "})", R"(invalid action "sh\"ow": use create, update, get, list, or probe)"},
      {R"({"action":" GET ","canvas_id":"   "})", "canvas(action=get): canvas_id is required"},
      {R"({"action":"Probe","provider":"MCP-x","tool":"t"})",
       "canvas(action=probe): provider must be mcp-<server id>. Omit it to list MCP tools."},
      {R"({"action":"probe","provider":" mcp-x ","tool":"  "})", "canvas(action=probe): tool is required with provider"},
      {R"({"action":"create","canvas_id":"cv-1","source_dir":".tolvo/scratch/canvas/d"})",
       "canvas(action=create): do not pass canvas_id \u2014 use action=update to change an existing canvas"},
      {R"({"action":"update","source_dir":".tolvo/scratch/canvas/d"})", "canvas(action=update): canvas_id is required"},
      {R"({"action":"create","files":{},"source_dir":".tolvo/scratch/canvas/d"})", source_only},
      {R"({"action":"create","files":[],"source_dir":".tolvo/scratch/canvas/d"})", source_only},
      {R"({"action":"create","delete_files":["a.ts"],"source_dir":".tolvo/scratch/canvas/d"})", source_only},
      {R"({"action":"create","source_dir":" ./ "})",
       "canvas: source_dir is required. Write each file under .tolvo/scratch/canvas/<draft>/ and pass that "
       "directory."},
      {R"({"action":"create","source_dir":"../x"})", "canvas paths must be relative without traversal"},
      {R"({"action":"create","source_dir":".tolvo/scratch/canvas/d","manifest":[1]})",
       "manifest must be an object like {\"actions\": {...}, \"storage\": {...}}"},
      {R"({"action":"create","source_dir":".tolvo/scratch/canvas/d","manifest":"not json"})",
       "manifest must be an object like {\"actions\": {...}, \"storage\": {...}}"},
      {R"({"action":"update","canvas_id":"cv-demo","source_dir":".tolvo/scratch/canvas/d"})",
       "canvas update: call canvas get and edit the returned scratch directory first"},
      {R"({})", "failed to parse tool arguments: missing field `action`"},
      {R"({"action":null})", "failed to parse tool arguments: missing field `action`"},
      {R"({"action":"update","base_version":1.5})",
       "failed to parse tool arguments: invalid type: floating point `1.5`, expected i32 for field `base_version`"},
      {R"({"action":"update","base_version":"1"})",
       "failed to parse tool arguments: invalid type: string, expected i32 for field `base_version`"},
      {R"({"action":"get","canvas_id":"a","artifact_id":"b"})",
       "failed to parse tool arguments: duplicate field `canvas_id`"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.args), err(c.want)) << c.args;
  // No request of any kind may have reached the manager, which also covers the probe cases: they
  // fail before the tools are listed.
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(CanvasToolTest, GetEditUpdateAndAStaleSecondUpdate) {
  // Uses the artifact_id alias with padding; the GetCanvas request below must carry the trimmed
  // id.
  const Answer got = call(R"({"action":"get","artifact_id":" cv-demo "})");
  ASSERT_FALSE(got.is_error) << got;
  const std::string dir = source_dir_of(got.text);
  EXPECT_THAT(dir, ::testing::MatchesRegex(R"(\.tolvo/scratch/canvas/[0-9a-f-]{36})"));
  EXPECT_EQ(got.text, "canvas_id: cv-demo\nname: Demo\ndescription: Shows deals\nversion: 1\nvisibility: project\n"
                      "entry: App.tsx\nmanifest: {\"storage\":{\"personal\":true},\"actions\":{}}\nsource_dir: " +
                          dir +
                          "\nfiles:\nApp.tsx\nlib/format.ts\nRead and edit these scratch files, then call canvas "
                          "update with canvas_id and source_dir. The checkout version is applied automatically.");
  EXPECT_EQ(root_.content(dir + "/lib/format.ts"), "export const f = 1;");
  proto::GetCanvasRequest sent;
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("GetCanvas").back().request));
  EXPECT_EQ(sent.canvas_id(), "cv-demo");
  EXPECT_EQ(sent.user_id(), "u1");
  EXPECT_EQ(sent.project_id(), "p1");
  // A second get of the same canvas must land in another folder, or it would overwrite edits in
  // the first.
  EXPECT_NE(source_dir_of(call(R"({"action":"get","canvas_id":"cv-demo"})").text), dir);

  // Removing one file and rewriting the other gives the update both a deletion and a change to
  // find by itself.
  fs::remove(root_.path() / dir / "lib/format.ts");
  root_.file(dir + "/App.tsx", "export default 1;");
  // The folder is passed as " ./<dir>/ " to exercise the normalizing, and the blank entry must
  // fall back to the one in the checkout. The visibility is given on purpose: an update does not
  // forward it.
  const std::string update = R"({"action":"update","canvas_id":"cv-demo","source_dir":" ./)" + dir +
                             R"(/ ","entry":" ","visibility":"workspace","change_summary":" drop format "})";
  const Answer saved = call(update);
  EXPECT_EQ(saved, ok("saved\ncanvas_id: cv-demo\nversion: 2\nname: Demo\nvisibility: project\ncapabilities:\n"
                      "{\"storage\":{\"personal\":true},\"actions\":{}}\n\nTag this canvas in your reply with "
                      "<<canvas:cv-demo>> so the user can open it.\nsource_dir: " +
                      dir));
  const proto::SaveCanvasRequest r = last_save();
  EXPECT_EQ(r.canvas_id(), "cv-demo");
  // The model names no deletions. They are the checkout's paths that the folder no longer has:
  // App.tsx and lib/format.ts at checkout, only App.tsx now, so lib/format.ts is deleted.
  EXPECT_EQ(r.files_json(), R"({"App.tsx":"export default 1;"})");
  EXPECT_THAT(r.delete_files(), ::testing::ElementsAre("lib/format.ts"));
  EXPECT_EQ(r.entry(), "App.tsx");
  // With no manifest argument the checkout's manifest is sent again, in its original key order,
  // and the base version likewise comes from the checkout.
  EXPECT_EQ(r.manifest_json(), R"({"storage":{"personal":true},"actions":{}})");
  EXPECT_EQ(r.base_version(), 1);
  // Stays empty although the call asked for "workspace"; the reply above accordingly still shows
  // the stored value, project.
  EXPECT_EQ(r.visibility(), "");
  EXPECT_EQ(r.change_summary(), "drop format");
  EXPECT_EQ(r.session_id(), "s1");

  // The checkout still says version 1: the manager refuses the stale base.
  EXPECT_EQ(call(update), err("The canvas changed since checkout. Call canvas get again and reapply your edits."));
  // An explicit base_version of 7 contradicts the checkout's 1, and the next call names another
  // canvas than the checkout does. Both get the same refusal, which differs from the manager's
  // stale-version text above.
  EXPECT_EQ(call(R"({"action":"update","canvas_id":"cv-demo","base_version":7,"source_dir":")" + dir + R"("})"),
            err("scratch checkout belongs to a different canvas/version; call canvas get again"));
  EXPECT_EQ(call(R"({"action":"update","canvas_id":"cv-other","source_dir":")" + dir + R"("})"),
            err("scratch checkout belongs to a different canvas/version; call canvas get again"));
  // A blank manifest text sends none; a JSON text of an object is sent compact.
  fake_->set_replies("SaveCanvas", std::vector<proto::CanvasToolResult>{proto::CanvasToolResult()});
  // A blank manifest is not the same as an omitted one: omitted falls back to the checkout's
  // manifest, as the first update showed, while blank sends an empty field. The replies of these
  // two calls are ignored; only the recorded requests count.
  call(R"({"action":"update","canvas_id":"cv-demo","manifest":"  ","source_dir":")" + dir + R"("})");
  EXPECT_EQ(last_save().manifest_json(), "");
  call(R"({"action":"update","canvas_id":"cv-demo","manifest":" {\"b\": 1, \"a\": 2} ","source_dir":")" + dir + R"("})");
  EXPECT_EQ(last_save().manifest_json(), R"({"b":1,"a":2})");
}

TEST_F(CanvasToolTest, CreateSendsWhatTheModelGaveAndNothingElse) {
  root_.file(".tolvo/scratch/canvas/draft/App.tsx", "é");
  // A checkout file left in a draft must not affect a create: its canvas id, its version 4 and the
  // vanished gone.ts must not appear in the request, and the file itself must not be uploaded as
  // source.
  root_.file(".tolvo/scratch/canvas/draft/.tolvo-canvas.json",
             R"({"canvas_id":"cv-x","version":4,"entry":"x","manifest":null,"paths":["gone.ts"]})");
  // A blank canvas_id, a null files and an empty delete_files all count as not given, so none of
  // them triggers the refusals tested earlier.
  const Answer a = call(R"({"action":"create","canvas_id":"  ","name":" Deals ","icon":"kanban","entry":" ",)"
                        R"("source_dir":".tolvo/scratch/canvas/draft","manifest":{"z":{},"a":1},"files":null,)"
                        R"("delete_files":[],"visibility":" private "})");
  ASSERT_FALSE(a.is_error) << a;
  const proto::SaveCanvasRequest r = last_save();
  // The expected bytes come from protoc and not from our own message code. Comparing whole
  // requests also catches a field that is set but should not be, such as entry, description or
  // base_version. \303\251 is é in UTF-8.
  Result<std::string> want = test_support::protoc_encode(
      "SaveCanvasRequest",
      "name: \"Deals\" files_json: \"{\\\"App.tsx\\\":\\\"\\303\\251\\\"}\" manifest_json: "
      "\"{\\\"z\\\":{},\\\"a\\\":1}\" user_id: \"u1\" project_id: \"p1\" session_id: \"s1\" visibility: \"private\" "
      "icon: \"kanban\"");
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(fake_->calls_of("SaveCanvas").back().request, *want);

  // Not saved: the problems, in order, as a normal result.
  proto::CanvasToolResult refused;
  // saved stays false here. Problems that the manager reports are a normal result and not a tool
  // error, with the errors listed before the warnings and the folder repeated so the model can go
  // on editing it.
  refused.add_errors("App.tsx: syntax");
  refused.add_errors("manifest: bad key");
  refused.add_warnings("big bundle");
  fake_->set_replies("SaveCanvas", std::vector{refused});
  EXPECT_EQ(call(R"({"action":"create","source_dir":".tolvo/scratch/canvas/draft"})"),
            ok("Canvas NOT saved (create) \u2014 fix every problem below and call canvas again:\n- App.tsx: syntax\n"
               "- manifest: bad key\nwarning: big bundle\n\nsource_dir: .tolvo/scratch/canvas/draft"));
  // Unset fields still get their lines, such as version 0 and an empty name. The formatter alone
  // writes no source_dir line; the save call appends it.
  proto::CanvasToolResult consent;
  consent.set_saved(true);
  consent.set_canvas_id("cv-9");
  consent.set_consent_changed(true);
  consent.add_warnings("w1");
  EXPECT_EQ(canvas::format_save_result("update", consent),
            "saved\ncanvas_id: cv-9\nversion: 0\nname: \nvisibility: \ncapabilities:\n\n"
            "consent_changed: true \u2014 viewers will be asked to approve the new access before the canvas runs."
            "\nwarning: w1\n\nTag this canvas in your reply with <<canvas:cv-9>> so the user can open it.");
}

TEST_F(CanvasToolTest, StoredSourceMustBeAnObjectOfTexts) {
  struct Case {
    std::string files_json;
    std::string manifest_json;
    std::string want;
  };
  // Covers an array instead of an object, a value that is not text, and empty texts, which are not
  // taken as an empty object. The traversal path in the last case gets the same refusal as a
  // traversing source_dir.
  const Case cases[] = {
      {R"(["App.tsx"])", "{}", "stored canvas source is invalid"},
      {R"({"App.tsx":1})", "{}", "stored canvas source is invalid"},
      {"", "{}", "stored canvas source is invalid"},
      {R"({"App.tsx":"x"})", "", "stored canvas manifest is invalid"},
      {R"({"../x.ts":"x"})", "null", "canvas paths must be relative without traversal"},
  };
  for (const Case& c : cases) {
    fake_->with_state([&](FakeState& st) {
      st.canvases["cv-demo"].set_files_json(c.files_json);
      st.canvases["cv-demo"].set_manifest_json(c.manifest_json);
    });
    EXPECT_EQ(call(R"({"action":"get","canvas_id":"cv-demo"})"), err(c.want)) << c.files_json;
  }
  // A failed get must leave no partial checkout behind: the scratch folder either was never made
  // or is empty.
  EXPECT_FALSE(fs::exists(root_.path() / ".tolvo/scratch/canvas") &&
               !fs::is_empty(root_.path() / ".tolvo/scratch/canvas"));
}

TEST_F(CanvasToolTest, ServiceErrorsByStatusCode) {
  struct Case {
    grpc::StatusCode code;
    std::string_view want;
  };
  // Each code has one text for both list and create. RESOURCE_EXHAUSTED falls back to the general
  // text here, whereas a probe passes the manager's message through.
  const Case cases[] = {
      {grpc::StatusCode::INVALID_ARGUMENT,
       "The canvas request has invalid identifiers or fields. Check canvas_id, source_dir, and the checkout "
       "version."},
      {grpc::StatusCode::NOT_FOUND, "This canvas was not found or is not available to you."},
      {grpc::StatusCode::PERMISSION_DENIED, "You do not have permission to change this canvas."},
      {grpc::StatusCode::FAILED_PRECONDITION,
       "Canvas storage is not configured. Keep the scratch source and ask the workspace administrator to check "
       "storage configuration."},
      {grpc::StatusCode::ABORTED, "The canvas changed since checkout. Call canvas get again and reapply your edits."},
      {grpc::StatusCode::UNAVAILABLE,
       "Canvas storage or the workspace service is unavailable. Keep the scratch source intact and retry later."},
      {grpc::StatusCode::DEADLINE_EXCEEDED, kOther},
      {grpc::StatusCode::ALREADY_EXISTS, kOther},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, kOther},
      {grpc::StatusCode::INTERNAL, kOther},
      {grpc::StatusCode::UNAUTHENTICATED, kOther},
  };
  root_.file(".tolvo/scratch/canvas/d/App.tsx", "x");
  for (const Case& c : cases) {
    // A listing is retried on UNAVAILABLE, so a single failure would be hidden by the next
    // attempt; four failures let the error reach the reply. The message "secret detail" must not
    // show up, which the exact comparison ensures.
    fake_->fail_next("ListCanvases", c.code == grpc::StatusCode::UNAVAILABLE ? 4 : 1, c.code, "secret detail");
    EXPECT_EQ(call(R"({"action":"list"})"), err(std::string(c.want))) << c.code;
    // One failure is enough for a save, because saves are not retried even on UNAVAILABLE; a
    // repeat could store a second version when the first had in fact gone through.
    fake_->fail_next("SaveCanvas", 1, c.code, "secret detail");
    const size_t before = fake_->calls_of("SaveCanvas").size();
    EXPECT_EQ(call(R"({"action":"create","source_dir":".tolvo/scratch/canvas/d"})"), err(std::string(c.want)))
        << c.code;
    if (c.code == grpc::StatusCode::UNAVAILABLE) {
      // Exactly one more request than before the call proves that the save was sent once.
      EXPECT_EQ(fake_->calls_of("SaveCanvas").size(), before + 1);
    }
  }
  // An error without a gRPC status.
  EXPECT_EQ(canvas::service_error("get", Error::msg("workspace manager request timed out")).text(), kOther);
  EXPECT_EQ(canvas::probe_error(Error::msg("x")).text(), kOther);
}

TEST_F(CanvasToolTest, ListLinesInServerOrder) {
  EXPECT_EQ(call(R"({"action":"list"})"), ok("cv-demo | Demo | v1 | project | Shows deals"));
  proto::CanvasList three;
  // The ids are out of alphabetical order, so a sort in the tool would show.
  for (const char* id : {"c", "a", "b"}) {
    proto::CanvasSummary* s = three.add_canvases();
    s->set_canvas_id(id);
    s->set_name(std::string("N") + id);
    s->set_version(3);
    s->set_visibility("private");
  }
  fake_->set_replies("ListCanvases", std::vector{three});
  // An empty description keeps its column, so each line ends with the separator and a space.
  EXPECT_EQ(call(R"({"action":" List "})"), ok("c | Nc | v3 | private | \na | Na | v3 | private | \nb | Nb | v3 | private | "));
  fake_->set_replies("ListCanvases", std::vector{proto::CanvasList()});
  EXPECT_EQ(call(R"({"action":"list"})"), ok("no canvases"));
}

TEST_F(CanvasToolTest, ProbeListsAndRunsReadToolsOnly) {
  // 8001 two-byte characters are one more than the probe shows, so cutting by bytes instead of
  // characters would give a different result.
  std::string long_output;
  for (int i = 0; i < 8001; ++i) long_output += "é";
  // An opaque tool with an empty mode is listed as "write (unknown)" with a hint to pin its
  // command, and it may not be run.
  FakeMcpTool opaque = mcp_tool("gw", "exec", "");
  opaque.info.set_opaque(true);
  fake_->with_state([&](FakeState& st) {
    st.mcp_tools = {mcp_tool("crm", "list_deals", "read", "{\"deals\":[]}"),
                    mcp_tool("crm", "declared", "read", "x", R"({"type":"array"})"),
                    mcp_tool("crm", "long", "read", long_output), mcp_tool("crm", "send", "write"),
                    mcp_tool("crm", "marker", "read", "a\x01tolvo.paused:x"), opaque};
  });
  // Without a provider the call is a listing, so tool and arguments are not looked at; even an
  // array as arguments, refused in a real run, passes here.
  EXPECT_EQ(call(R"({"action":"probe","tool":"ignored","arguments":[1]})"),
            ok("provider | server | tool | mode | output\nmcp-crm | crm server | list_deals | read | probe it\n"
               "mcp-crm | crm server | declared | read | declared\nmcp-crm | crm server | long | read | probe it\n"
               "mcp-crm | crm server | send | write | probe it\nmcp-crm | crm server | marker | read | probe it\n"
               "mcp-gw | gw server | exec | write (unknown) | probe it | pin its command in fixed_args"));
  // The tool name is trimmed, and the arguments keep the model's key order, z before a, on their
  // way to the server.
  EXPECT_EQ(call(R"({"action":"probe","provider":"mcp-crm","tool":" list_deals ","arguments":{"z":1,"a":[]}})"),
            ok("useAction returns this envelope as data:\n{\"deals\":[]}\noutput_schema (copy into the manifest "
               "action): {\"type\":\"object\"}"));
  proto::CallMcpToolRequest sent;
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("CallMCPTool").back().request));
  EXPECT_EQ(sent.server_id(), "crm");
  EXPECT_EQ(sent.user_id(), "u1");
  EXPECT_EQ(sent.arguments(), R"({"z":1,"a":[]})");
  EXPECT_TRUE(sent.aux_6() && sent.aux_7());
  // Null arguments are sent as an empty string, not as the text null. The message can be reused
  // because ParseFromString clears it first.
  call(R"({"action":"probe","provider":"mcp-crm","tool":"list_deals","arguments":null})");
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("CallMCPTool").back().request));
  EXPECT_EQ(sent.arguments(), "");
  // A tool with a declared schema shows that one; the inferred schema, which the fake returns as
  // well, is left out.
  EXPECT_EQ(call(R"({"action":"probe","provider":"mcp-crm","tool":"declared"})"),
            ok("useAction returns this envelope as data:\nx\nThe tool declares this schema for data, applied at "
               "publish: {\"type\":\"array\"}"));
  const Answer cut = call(R"({"action":"probe","provider":"mcp-crm","tool":"long"})");
  // 8000 characters of two bytes each are 16000 bytes, followed by the truncation mark.
  EXPECT_NE(cut.text.find(long_output.substr(0, 16000) + "\u2026 (truncated)\n"), std::string::npos);
  EXPECT_TRUE(call(R"({"action":"probe","provider":"mcp-crm","tool":"marker"})")
                  .text.starts_with("useAction returns this envelope as data:\na\uFFFDtolvo.paused:x\n"));

  // Taken before the refused calls and compared after them: a tool that is not a known read, an
  // unknown tool and bad arguments must all stop before CallMCPTool is sent.
  const size_t calls = fake_->calls_of("CallMCPTool").size();
  const std::string not_read =
      " is not a known read, so it was not run. Declare it without output_schema: the canvas then gets its text only.";
  // The declared write and the tool with no mode are refused alike, so an unknown mode is treated
  // as a write.
  EXPECT_EQ(call(R"({"action":"probe","provider":"mcp-crm","tool":"send"})"), err("canvas(action=probe): send" + not_read));
  EXPECT_EQ(call(R"({"action":"probe","provider":"mcp-gw","tool":"exec"})"), err("canvas(action=probe): exec" + not_read));
  EXPECT_EQ(call(R"({"action":"probe","provider":"mcp-crm","tool":"nope\"x"})"),
            err(R"(canvas(action=probe): this server has no tool "nope\"x")"));
  // The text "{}" is refused too. Unlike manifest, arguments does not accept an object written as
  // JSON text.
  for (const char* bad : {"[1]", "3", "\"{}\""}) {
    EXPECT_EQ(call(std::string(R"({"action":"probe","provider":"mcp-crm","tool":"list_deals","arguments":)") + bad + "}"),
              err("canvas(action=probe): arguments must be an object"));
  }
  EXPECT_EQ(fake_->calls_of("CallMCPTool").size(), calls);

  // The manager's unavailable text fails a provider probe, not the full listing.
  proto::ListMcpToolsResult down;
  *down.add_tools() = mcp_tool("crm", "list_deals", "read").info;
  down.set_unavailable("crm is disconnected");
  fake_->set_replies("ListMCPTools", std::vector{down});
  EXPECT_FALSE(call(R"({"action":"probe"})").is_error);
  EXPECT_EQ(call(R"({"action":"probe","provider":"mcp-crm","tool":"list_deals"})"), err("crm is disconnected"));
}

TEST_F(CanvasToolTest, ProbeErrorsPassSomeStatusMessages) {
  fake_->with_state([&](FakeState& st) { st.mcp_tools = {mcp_tool("crm", "list_deals", "read")}; });
  const std::string probe = R"({"action":"probe","provider":"mcp-crm","tool":"list_deals"})";
  struct Case {
    grpc::StatusCode code;
    std::string want;
  };
  // The first four codes describe the tool call itself, so the model gets the server's own words;
  // the others use the same fixed texts as the remaining actions.
  const Case cases[] = {
      {grpc::StatusCode::NOT_FOUND, "server says no"},
      {grpc::StatusCode::INVALID_ARGUMENT, "server says no"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "server says no"},
      {grpc::StatusCode::FAILED_PRECONDITION, "server says no"},
      {grpc::StatusCode::PERMISSION_DENIED, "You do not have permission to change this canvas."},
      {grpc::StatusCode::INTERNAL, std::string(kOther)},
  };
  for (const Case& c : cases) {
    fake_->fail_next("CallMCPTool", 1, c.code, "server says no");
    EXPECT_EQ(call(probe), err(c.want)) << c.code;
  }
  // Here the RPC succeeds and the tool inside it fails. That is reported as an error as well, with
  // the tool's own text after a fixed prefix.
  proto::CallMcpToolResult failed;
  failed.set_tool_error("quota");
  fake_->set_replies("CallMCPTool", std::vector{failed});
  EXPECT_EQ(call(probe), err("The tool reported an error: quota"));
}

TEST(CanvasTextsTest, HelpersAndDefinition) {
  EXPECT_EQ(canvas::normalize_source_dir("  ./.tolvo/scratch/canvas/x/ "), ".tolvo/scratch/canvas/x");
  // Leading "./" and trailing "/" are stripped repeatedly, so "././a//" becomes "a". A lone "."
  // has no slash to match and stays, and "../a" is kept so that the later path check can refuse
  // it.
  EXPECT_EQ(canvas::normalize_source_dir("././a//"), "a");
  EXPECT_EQ(canvas::normalize_source_dir("./"), "");
  EXPECT_EQ(canvas::normalize_source_dir("/"), "");
  EXPECT_EQ(canvas::normalize_source_dir("."), ".");
  EXPECT_EQ(canvas::normalize_source_dir("../a"), "../a");
  std::string eight_thousand;
  for (int i = 0; i < 8000; ++i) eight_thousand += "é";
  // Text of exactly the limit comes back unchanged; one character more cuts it to 8000 and adds
  // the mark.
  EXPECT_EQ(canvas::truncate_chars(eight_thousand, 8000), eight_thousand);
  EXPECT_EQ(canvas::truncate_chars(eight_thousand + "x", 8000), eight_thousand + "\u2026 (truncated)");
  EXPECT_EQ(canvas::trimmed(std::nullopt), "");
  // Trimming covers Unicode whitespace such as U+3000 and leaves inner spaces alone.
  EXPECT_EQ(canvas::trimmed(" \u3000a b\n"), "a b");
  EXPECT_EQ(canvas::format_mcp_tools({}),
            "No MCP tools are reachable. A server must be remote, enabled, connected and trusted by this user.");

  // A null client is enough here, because the description and the schema are built without the
  // manager.
  CanvasTool tool(nullptr, "/", "u", "s", std::nullopt);
  // Pins the byte length of the description, so any edit that changes its length has to update
  // this number.
  EXPECT_EQ(tool.description().size(), 1391u);
  const json::OrderedJson schema = tool.parameters();
  std::vector<std::string> keys;
  for (const auto& [k, v] : schema["properties"].items()) keys.push_back(k);
  // The schema offers 14 of the 16 fields. files and delete_files are not advertised, but the
  // parser still accepts them so that create and update can answer with a refusal that explains
  // source_dir.
  EXPECT_THAT(keys, ::testing::ElementsAre("action", "canvas_id", "name", "description", "icon", "source_dir", "entry",
                                           "manifest", "change_summary", "visibility", "provider", "tool",
                                           "arguments", "base_version"));
  EXPECT_EQ(json::dump(schema["properties"]["base_version"]),
            R"({"type":"integer","minimum":1,"description":"update only: inferred from the scratch checkout. Pass the version from canvas get only when you are not using source_dir."})");
  EXPECT_EQ(json::dump(schema["required"]), R"(["action"])");

  // The array form of the record, in field order.
  Result<CanvasArgs> listed = CanvasTool::parse_text(
      R"(["get","cv-1",null,null,null,null,null,null,null,{"b":1,"a":2},null,null,3,null,null,null])");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->canvas_id, "cv-1");
  EXPECT_EQ(listed->base_version, 3);
  EXPECT_EQ(json::dump(*listed->manifest), R"({"b":1,"a":2})");
  // A seventeenth element is an error even when it is null, although null counts as absent for a
  // known field.
  EXPECT_EQ(CanvasTool::parse_text(R"(["list",null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
                                   R"(null,null])")
                .error()
                .message(),
            "invalid length 17, expected struct CanvasArgs with 16 elements");
}

}  // namespace
}  // namespace tolvo::agent::tools::canvas
