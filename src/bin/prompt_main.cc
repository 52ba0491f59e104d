// tolvo-prompt [--repeat N] CONTEXT.json: prints the system prompt rendered
// from a template context file, byte for byte. With --repeat it renders N
// times and prints the mean time of one render in microseconds instead.
//
// The file holds the template context (tools, slack, unattended, file_access,
// mcp, mcp_connected, mcp_unavailable, mcp_guides, connections_failed,
// vision, context, today, cwd) and optionally "system_prompt_override", the
// name of a built-in role prompt ("flow_execution" or "project_onboarding"),
// and "summary", appended under its header.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstdlib>

#include "lib/base/file.h"
#include "src/agent/build/prompt.h"

namespace {

using tolvo::jinja::Value;

int fail(const std::string& message) {
  std::cerr << "tolvo-prompt: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long repeat = 0;
  if (argc == 4 && std::string(argv[1]) == "--repeat") {
    repeat = std::strtol(argv[2], nullptr, 10);
    if (repeat <= 0) return fail("--repeat needs a positive count");
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) return fail("usage: tolvo-prompt [--repeat N] CONTEXT.json");
  auto text = tolvo::read_file(argv[1]);
  if (!text) return fail(std::string("cannot read ") + argv[1]);
  Value ctx = Value::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!ctx.is_object()) return fail("the context file is not a JSON object");

  std::optional<std::string> override;
  if (auto it = ctx.find("system_prompt_override"); it != ctx.end()) {
    std::string name = it->is_string() ? it->get<std::string>() : "";
    if (name == "flow_execution") {
      override = std::string(tolvo::agent::build::prompt::flow_execution_prompt());
    } else if (name == "project_onboarding") {
      override = std::string(tolvo::agent::build::prompt::project_onboarding_prompt());
    } else {
      return fail("unknown system_prompt_override: " + it->dump());
    }
    ctx.erase(it);
  }
  std::optional<std::string> summary;
  if (auto it = ctx.find("summary"); it != ctx.end()) {
    if (!it->is_string()) return fail("summary is not a string");
    summary = it->get<std::string>();
    ctx.erase(it);
  }
  if (repeat > 0) {
    if (!tolvo::agent::build::prompt::render_preamble(override, ctx)) return fail("the context does not render");
    auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (long i = 0; i < repeat; ++i) bytes += tolvo::agent::build::prompt::render_preamble(override, ctx)->size();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("%.2f\n", took.count() / static_cast<double>(repeat));
    return bytes > 0 ? 0 : 1;
  }
  tolvo::Result<std::string> out = tolvo::agent::build::prompt::render_preamble(override, std::move(ctx));
  if (!out) return fail(out.error().chain());
  if (summary) *out += std::string(tolvo::agent::build::prompt::kSummaryHeader) + *summary;
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
