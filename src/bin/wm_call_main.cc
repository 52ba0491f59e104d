// wm-call: one call of any workspace manager method through the client's
// whole call path (its time-out, retries and token refresh), for trying the
// fake or a real manager by hand. A development harness.
//
//   WORKSPACE_TOKEN=t wm-call [--addr A] [--session-id S] [--assistant-message-id M] RPC 'JSON'
//
// JSON is the request in protobuf's JSON mapping. The ids, when either is
// given, go out as provenance metadata. Prints the answer as JSON on standard
// output (exit 0) or the error on standard error (exit 1); bad usage, an
// unknown RPC or bad JSON exit 2 without a call. Log lines (TOLVO_LOG) go to
// standard error.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/runtime.h"
#include "proto/service.h"
#include "src/config/env.h"
#include "src/config/settings.h"
#include "src/manager/client.h"
#include "src/manager/client_methods.h"
#include "src/telemetry/init.h"

namespace {

namespace pb = google::protobuf;
using namespace tolvo;

constexpr const char* kUsage =
    "usage: wm-call [--addr A] [--session-id S] [--assistant-message-id M] RPC 'JSON'\n";

int usage_error(const std::string& text) {
  std::fprintf(stderr, "wm-call: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> addr;
  std::optional<manager::Provenance> provenance;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool takes_value =
        arg == "--addr" || arg == "--session-id" || arg == "--assistant-message-id";
    if (takes_value && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--addr") {
        addr = value;
      } else {
        if (!provenance) provenance.emplace();
        (arg == "--session-id" ? provenance->session_id : provenance->assistant_message_id) =
            value;
      }
    } else if (!arg.starts_with("--")) {
      positional.emplace_back(arg);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (positional.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& rpc = positional[0];
  const std::string& json = positional[1];
  telemetry::log_to_stderr(config::env::raw, "info");
  const config::Settings settings = config::Settings::from_process();

  const pb::ServiceDescriptor* service = pb::DescriptorPool::generated_pool()->FindServiceByName(
      proto::WorkspaceManager::service_full_name());
  const pb::MethodDescriptor* descriptor = service->FindMethodByName(rpc);
  if (descriptor == nullptr) return usage_error("unknown rpc: " + rpc);
  manager::MethodInfo method;
  if (const manager::MethodInfo* row = manager::methods::find(rpc)) {
    method = *row;
  } else if (rpc == "WaitForToolCallDecision") {
    method = manager::methods::wait_for_tool_call_decision(settings.tool_call_wait_timeout);
  } else {
    return usage_error("no client method for rpc: " + rpc);
  }

  auto* factory = pb::MessageFactory::generated_factory();
  std::unique_ptr<pb::Message> request(factory->GetPrototype(descriptor->input_type())->New());
  std::unique_ptr<pb::Message> response(factory->GetPrototype(descriptor->output_type())->New());
  auto parsed = pb::util::JsonStringToMessage(json, request.get());
  if (!parsed.ok()) return usage_error("invalid request JSON: " + std::string(parsed.message()));

  const std::optional<std::string> token = settings.environment->raw("WORKSPACE_TOKEN");
  if (!token) return usage_error("WORKSPACE_TOKEN environment variable is required");
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(settings, addr, *token);
  if (!client) return usage_error(client.error().chain());
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  if (!rt) return usage_error(rt.error().chain());

  const manager::Provenance* ids = provenance ? &*provenance : nullptr;
  Status status = (*rt)->block_on((*client)->call_into(method, *request, ids, *response));
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  std::string out;
  pb::util::MessageToJsonString(*response, &out);
  std::printf("%s\n", out.c_str());
  return 0;
}
