#include "src/host/stdin_agent.h"

#include <iostream>
#include <string>

#include "lib/base/utf8.h"
#include "src/config/env.h"
#include "src/telemetry/log.h"

namespace tolvo::host {
namespace {

constexpr std::string_view kTarget = "tolvo::host::stdin_agent";

}  // namespace

Status run_stdin_agent() {
  const auto token = config::env::read_utf8("WORKSPACE_TOKEN");
  if (!token) return fail(kTokenRequired);

  std::string addr = "(none)";
  if (auto v = config::env::read_utf8("WORKSPACE_RPC_ADDR"); v && !utf8::trim(*v).empty()) addr = *v;
  log::info(kTarget, "starting local agent (stdin mode)", {{"workspace_rpc_addr", addr}});
  log::info(kTarget, "local agent ready, listening on stdin for pings");

  // Control lines are not dispatched yet: the input is read to its end.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return {};
}

}  // namespace tolvo::host
