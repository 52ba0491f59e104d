/*
 * Binds a child run's tools to that run's own session. A maker turns PerSessionInputs into a
 * factory, and the factory yields the tool later, when it is called with a gate.
 * service_tool_makers leaves search_memory unset, so a caller who wants it assigns
 * search_memory_maker() before passing the makers to build_per_session_tools.
 */
#include "src/agent/session_tools.h"

#include "src/agent/tools/gate.h"
#include "src/agent/tools/table.h"
#include "src/agent/tools/web/service_tools.h"
#include "src/agent/tools/workspace/search_facts.h"

namespace tolvo::agent::session_tools {
namespace {

// Calling an empty std::function throws, so an unset maker is tested first and gives an empty
// factory, which callers can test as false.
agent::build::ToolFactory make(const PerSessionToolMakers::Maker& maker, const PerSessionInputs& inputs) {
  return maker ? maker(inputs) : agent::build::ToolFactory();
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
    // The same path that skills::cache::catalog_root builds, so a change to one has to be made to
    // the other.
    tool.builtin_skills_dir = in.workspace_root / "skills" / "__builtin";
    tool.sandbox = in.sandbox;
    // The closure owns the configured tool and hands it over as a const lvalue, so it is not moved
    // out and the factory can be called again with another gate.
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
  // Moved after the last maker has run, because the load_skill maker copies the sandbox from the
  // same inputs.
  out.sandbox = std::move(inputs.sandbox);
  return out;
}

}  // namespace tolvo::agent::session_tools
