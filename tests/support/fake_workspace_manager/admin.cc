/*
 * Answers the fake's admin methods and holds the blocking client that calls them. A request
 * travels as JSON text in a gRPC message: AdminClient::call sends it, serve_admin_call picks the
 * method by name and works on the fake, and call parses the reply's bytes back into JSON. The
 * other client methods build a request and hand it to call with a deadline that fits the work. A
 * method that fails answers with a gRPC status, which call turns into an error.
 */
#include "tests/support/fake_workspace_manager/admin.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <future>

#include "tests/support/fake_workspace_manager/seed.h"

namespace tolvo::test_support {
namespace {

using nlohmann::json;

json proto_json(const google::protobuf::Message& m) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps keys as the .proto spells them; the default mapping would turn parent_message_id into
  // parentMessageId.
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &text, options);
  return json::parse(text, nullptr, false);
}

// A missing key and a value that is not a string both give an empty string, so callers can't tell
// these from an empty value.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || !it->is_string() ? std::string() : it->get<std::string>();
}

Reply ok(const json& j) { return Reply{grpc::Status::OK, j.dump()}; }
Reply bad(std::string message) { return Reply{grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message), ""}; }

// The stored state is copied within one with_state call and the call list is read afterwards. The
// list may therefore already name a call whose effect is not in the copied state.
json records(FakeWorkspaceManager& fake) {
  json out = fake.with_state([](FakeState& st) {
    json r = {{"sessions", json::object()}, {"runs", json::object()},        {"events", json::array()},
              {"finalized", json::array()}, {"project_files", json::object()}};
    for (const auto& [id, s] : st.sessions) {
      json messages = json::array();
      for (const FakeMessage& m : s.messages) {
        messages.push_back({{"id", m.message.id()},
                            {"role", m.message.role()},
                            {"status", m.status},
                            {"content", m.message.content()},
                            {"parent_message_id", m.parent_message_id}});
      }
      r["sessions"][id] = {{"summary", s.session.summary()}, {"messages", std::move(messages)}};
    }
    for (const auto& [id, run] : st.run_requests) r["runs"][id] = proto_json(run);
    for (const std::string& e : st.events) {
      json parsed = json::parse(e, nullptr, false);
      // An event that is not JSON is kept as a plain string instead of being dropped.
      r["events"].push_back(parsed.is_discarded() ? json(e) : parsed);
    }
    for (const auto& f : st.finalized) r["finalized"].push_back(proto_json(f));
    r["subagent_sessions"] = json::array();
    for (const auto& c : st.subagent_sessions) r["subagent_sessions"].push_back(proto_json(c));
    for (const auto& [project, files] : st.project_files) {
      for (const auto& [path, f] : files) r["project_files"][project][path] = proto_json(f);
    }
    return r;
  });
  out["calls"] = json::array();
  for (const RecordedCall& c : fake.calls()) out["calls"].push_back(c.method);
  return out;
}

}  // namespace

Reply serve_admin_call(FakeWorkspaceManager& fake, std::string_view name, const std::string& request) {
  // An empty request counts as {}, so a method without parameters needs no body.
  json req = json::parse(request.empty() ? std::string("{}") : request, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return bad("admin request is not a JSON object");
  if (name == "Seed") {
    Status s = load_seed(request, fake);
    if (!s) return bad(s.error().message());
    return ok(json::object());
  }
  if (name == "SetDecision") {
    proto::GetToolCallResultResponse r;
    r.set_status(str(req, "status"));
    r.set_result_summary(str(req, "result_summary"));
    r.set_error_message(str(req, "error_message"));
    // A caller that leaves out found, as AdminClient::set_decision does, gets it set to true.
    r.set_found(req.value("found", true));
    const std::string id = str(req, "tool_call_id");
    if (id.empty()) return bad("tool_call_id is required");
    // Replaces an earlier decision for the same id. The comma makes the lambda return 0, not the
    // stored response.
    fake.with_state([&](FakeState& st) { return st.tool_calls[id] = r, 0; });
    return ok(json::object());
  }
  if (name == "Records") return ok(records(fake));
  if (name == "Wait") {
    const auto timeout = std::chrono::milliseconds(req.value("timeout_ms", 10000));
    // False means that the time ran out or that the fake is shutting down; both give the same
    // status.
    if (!fake.wait_for_calls(str(req, "method"), req.value("count", size_t{1}), timeout, str(req, "contains"))) {
      return Reply{grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the calls did not come"), ""};
    }
    return ok(json::object());
  }
  return Reply{grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown admin method"), ""};
}

namespace {

// Records of long replies pass the default 4 MiB; the fake sends up to 256 MiB.
std::shared_ptr<grpc::Channel> admin_channel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(256 << 20);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

AdminClient::AdminClient(const std::string& address) : channel_(admin_channel(address)) {}

AdminClient::~AdminClient() = default;

Result<json> AdminClient::call(std::string_view name, const json& request, std::chrono::milliseconds deadline) {
  grpc::GenericStub stub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  const std::string text = request.dump();
  grpc::Slice slice(text);
  grpc::ByteBuffer in(&slice, 1), out;
  // The call is started with a callback and this thread waits on the promise, so ctx, in and out
  // stay alive on the stack until gRPC is done with them.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/tolvo.fake.Admin/" + std::string(name), grpc::StubOptions(), &in, &out,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  if (!status.ok()) return fail("admin " + std::string(name) + ": " + status.error_message());
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (out.Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  // Parsing with exceptions off gives a discarded value for empty or malformed text, which becomes
  // an error here.
  json answer = json::parse(bytes, nullptr, false);
  if (answer.is_discarded()) return fail("admin " + std::string(name) + ": answer is not JSON");
  return answer;
}

Status AdminClient::seed(const json& seed) {
  auto r = call("Seed", seed, std::chrono::seconds(10));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Status AdminClient::set_decision(std::string tool_call_id, std::string status, std::string result_summary,
                                 std::string error_message) {
  json req = {{"tool_call_id", std::move(tool_call_id)},
              {"status", std::move(status)},
              {"result_summary", std::move(result_summary)},
              {"error_message", std::move(error_message)}};
  auto r = call("SetDecision", req, std::chrono::seconds(10));
  if (!r) return fail(std::move(r.error()));
  return {};
}

// A dump holds every stored text (a long answer and its events): slow builds need time.
Result<json> AdminClient::records() { return call("Records", json::object(), std::chrono::seconds(60)); }

Status AdminClient::wait_for_calls(std::string method, size_t count, std::chrono::milliseconds timeout,
                                   std::string contains) {
  json req = {{"method", std::move(method)},
              {"count", count},
              {"contains", std::move(contains)},
              {"timeout_ms", timeout.count()}};
  // The call's deadline is 5 seconds longer than the wait on the server, so that the fake's own
  // answer comes first: a timeout of 2000 ms gives the call 7 seconds.
  auto r = call("Wait", req, timeout + std::chrono::seconds(5));
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace tolvo::test_support
