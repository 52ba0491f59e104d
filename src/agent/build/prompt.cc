/*
 * Assembles an agent's system prompt in stages. The build's fields are flattened into a template
 * context, an optional override is rendered against it, and preamble.j2 is rendered with that
 * result; the skills block and the summary are then appended as plain text. system_prompt drives
 * the chain and is where the clock and the process's folder come in, so the lower steps can be run
 * with fixed values. The parsed template set is the one piece of shared state, and failures travel
 * up as results with a context message.
 */
#include "src/agent/build/prompt.h"

#include <time.h>

#include <filesystem>
#include <system_error>

#include "lib/base/utf8.h"
#include "src/agent/build/prompt_templates.h"
#include "src/agent/skills/render.h"

namespace tolvo::agent::build::prompt {
namespace {

constexpr std::string_view kPreamble = "preamble.j2";
constexpr std::string_view kFlowExecution = "flow_execution.j2";
constexpr std::string_view kProjectOnboarding = "project_onboarding.j2";

// An unknown name gives an empty view and no error, so the file name constants must match the
// embedded names exactly.
std::string_view embedded(std::string_view name) {
  for (const EmbeddedTemplate& t : embedded_templates()) {
    if (t.name == name) return t.text;
  }
  return {};
}

// The templates see these strings, so they must change together with them. A build without a
// setting gets full write access.
const char* file_access_key(const std::optional<session::FileAccess>& access) {
  if (!access) return "write";
  switch (*access) {
    case session::FileAccess::Write: return "write";
    case session::FileAccess::ReadOnly: return "read_only";
    case session::FileAccess::UploadsOnly: return "uploads_only";
  }
  return "write";
}

std::string working_dir(const build::AgentBuild& build) {
  std::filesystem::path dir;
  // A path that is set but empty is used as it is and does not fall back to the process's folder.
  if (build.cwd) {
    dir = *build.cwd;
  } else {
    // The error_code overload keeps a deleted or unreadable working folder from throwing; the
    // prompt then simply has no folder to show.
    std::error_code ec;
    dir = std::filesystem::current_path(ec);
    if (ec) return {};
  }
  return utf8::lossy(dir.native());
}

}  // namespace

std::string_view flow_execution_prompt() { return embedded(kFlowExecution); }
std::string_view project_onboarding_prompt() { return embedded(kProjectOnboarding); }

Result<const jinja::TemplateSet*> prompts() {
  // Initialised once, even when several threads arrive together. A parse failure is kept as well,
  // so later calls return the same error without trying again, and the returned pointer stays good
  // for the life of the process.
  static const Result<jinja::TemplateSet> kSet = []() -> Result<jinja::TemplateSet> {
    jinja::TemplateSet set;
    for (const EmbeddedTemplate& t : embedded_templates()) {
      if (Status st = set.add(std::string(t.name), t.text); !st) {
        return std::unexpected(st.error().context("prompt template parses"));
      }
    }
    return set;
  }();
  if (!kSet) return std::unexpected(kSet.error());
  return &*kSet;
}

std::vector<std::string> mcp_guides(std::span<const skills::Skill> skills) {
  std::vector<std::string> names;
  for (const skills::Skill& s : skills) {
    std::string path = s.path.string();
    if (s.name.starts_with("mcp_") && path.starts_with("mcp://") && path.find('#') == std::string::npos) {
      names.push_back(s.name);
    }
  }
  return names;
}

jinja::Value template_context(const build::AgentBuild& build, const std::vector<std::string>& tool_names,
                              std::span<const skills::Skill> skills, std::string location, std::string today,
                              std::string cwd) {
  jinja::Value unavailable = jinja::Value::array();
  for (const auto& server : build.mcp_unavailable) {
    jinja::Value item = jinja::Value::object();
    item["name"] = server.name;
    item["reason"] = server.reason;
    unavailable.push_back(std::move(item));
  }
  std::vector<std::string> guides = mcp_guides(skills);
  // A test pins the order in which the keys are added, so a new key needs the matching place
  // there.
  jinja::Value ctx = jinja::Value::object();
  ctx["tools"] = tool_names;
  ctx["slack"] = build.slack;
  ctx["unattended"] = build.schedule;
  ctx["file_access"] = file_access_key(build.file_access);
  // Must be worked out before `unavailable` and `guides` are moved from below. Any one of the
  // three sources is enough.
  ctx["mcp"] = !build.mcp_connected.empty() || !unavailable.empty() || !guides.empty();
  ctx["mcp_connected"] = build.mcp_connected;
  ctx["mcp_unavailable"] = std::move(unavailable);
  ctx["mcp_guides"] = std::move(guides);
  ctx["connections_failed"] = build.connections_failed;
  ctx["vision"] = build.vision;
  ctx["context"] = std::move(location);
  ctx["today"] = std::move(today);
  ctx["cwd"] = std::move(cwd);
  return ctx;
}

Result<std::string> render_preamble(const std::optional<std::string>& override, jinja::Value context) {
  Result<const jinja::TemplateSet*> set = prompts();
  if (!set) return std::unexpected(set.error());
  // Null marks the absence of an override; an override that renders to nothing is still a string.
  jinja::Value rendered_override = nullptr;
  if (override) {
    Result<jinja::Template> tmpl = jinja::parse(*override);
    // Rendered before `override` enters the context, so the override cannot refer to itself. Parse
    // and render failures share one message.
    Result<std::string> text = tmpl ? jinja::render(*tmpl, context, *set) : Result<std::string>(std::unexpected(tmpl.error()));
    if (!text) return std::unexpected(std::move(text.error()).context("system prompt override renders"));
    rendered_override = std::move(*text);
  }
  context["override"] = std::move(rendered_override);
  Result<std::string> out = (*set)->render(kPreamble, context);
  if (!out) return std::unexpected(std::move(out.error()).context("preamble template renders"));
  return out;
}

Result<std::string> system_prompt(const build::AgentBuild& build, const std::vector<std::string>& tool_names,
                                  std::span<const skills::Skill> skills, std::string location) {
  jinja::Value ctx = template_context(build, tool_names, skills, std::move(location), today_utc(), working_dir(build));
  Result<std::string> text = render_preamble(build.system_prompt_override, std::move(ctx));
  if (!text) return text;
  *text += skills::render::render_skills_block(skills);
  // Tests presence and not content, so an empty summary still adds its header. Appending after the
  // render means braces in a summary are never evaluated as template code.
  if (build.summary) {
    *text += kSummaryHeader;
    *text += *build.summary;
  }
  return text;
}

std::string today_utc() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[64];
  // The longest English form, such as "Wednesday, 2026-12-16", takes 21 bytes, well within the
  // buffer. The weekday name follows the process's time locale.
  size_t n = ::strftime(buf, sizeof buf, "%A, %Y-%m-%d", &tm);
  return std::string(buf, n);
}

}  // namespace tolvo::agent::build::prompt
