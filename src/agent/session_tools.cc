#include "src/agent/session_tools.h"

#include "lib/json/strict.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/table.h"
#include "src/agent/tools/web/service_tools.h"
#include "src/agent/tools/workspace/search_facts.h"
#include "src/paths/workspace_root.h"

namespace tolvo::agent::session_tools {
namespace {

agent::build::ToolFactory make(const PerSessionToolMakers::Maker& maker, const PerSessionInputs& inputs) {
  return maker ? maker(inputs) : agent::build::ToolFactory();
}

// The tool name of a tool_call row: one required key, unique keys.
std::optional<std::string> tool_name_of(const std::string& content) {
  Result<json::Json> record = json::parse_record(content);
  if (!record) return std::nullopt;
  Result<std::string> name = json::required_string(*record, "tool_name");
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace

PerSessionToolMakers service_tool_makers() {
  PerSessionToolMakers makers;
  makers.webfetch = [](const PerSessionInputs& in) -> agent::build::ToolFactory {
    return agent::tools::web::webfetch_factory(in.client, in.session_id);
  };
  makers.websearch = [](const PerSessionInputs& in) -> agent::build::ToolFactory {
    return agent::tools::web::websearch_factory(in.client, in.session_id);
  };
  makers.generate_image = [](const PerSessionInputs& in) -> agent::build::ToolFactory {
    return agent::tools::web::generate_image_factory(in.client, in.session_id, in.assistant_message_id,
                                                in.working_folder);
  };
  makers.load_skill = [](const PerSessionInputs& in) -> agent::build::ToolFactory {
    namespace tools = agent::tools;
    tools::skills::LoadSkillTool tool =
        tools::skills::LoadSkillTool::with_persistence(in.skills, in.loaded_skills, in.client, in.session_id,
                                               in.assistant_message_id)
            .with_catalog_versions({in.catalog_versions.begin(), in.catalog_versions.end()})
            .with_project_context(std::nullopt, in.session_id);
    tool.builtin_skills_dir = paths::default_workspace_root() / "skills" / "__builtin";
    tool.sandbox = in.sandbox;
    return [tool = std::move(tool)](const tools::ToolGate& gate) {
      return std::make_shared<tools::Gated<tools::skills::LoadSkillTool>>(tool, gate);
    };
  };
  return makers;
}

PerSessionToolMakers::Maker search_memory_maker() {
  return [](const PerSessionInputs& in) {
    return agent::tools::gated(agent::tools::workspace::SearchFactsTool(in.client, in.session_id));
  };
}

PerSessionTools build_per_session_tools(const PerSessionToolMakers& makers, PerSessionInputs inputs) {
  PerSessionTools out;
  out.search_memory = make(makers.search_memory, inputs);
  out.webfetch = make(makers.webfetch, inputs);
  out.websearch = make(makers.websearch, inputs);
  out.generate_image = make(makers.generate_image, inputs);
  out.load_skill = make(makers.load_skill, inputs);
  out.sandbox = std::move(inputs.sandbox);
  return out;
}

bool session_requests_chrome(const std::vector<session::SessionMessage>& history) {
  for (const session::SessionMessage& m : history) {
    if (m.role == session::MessageRole::ToolCall) {
      if (tool_name_of(m.content) == "chrome") return true;
    } else if (m.role == session::MessageRole::User) {
      if (m.content.find("<<chrome>>") != std::string::npos || m.content.find("<<chrome_tab:") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace tolvo::agent::session_tools
