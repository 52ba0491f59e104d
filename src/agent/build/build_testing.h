// Test doubles for the agent build: a tool that answers its own name, and
// factories as the wired binary has them, recording what the build asks.
#ifndef TOLVO_SRC_AGENT_BUILD_BUILD_TESTING_H_
#define TOLVO_SRC_AGENT_BUILD_BUILD_TESTING_H_

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/agent/build/build.h"

namespace tolvo::agent::build::testing {

namespace asio = boost::asio;

// One string serves as both the definition's name and the answer, so a test can match a listed
// tool with the one that ran. The arguments are ignored.
class NamedTool : public llm::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  llm::ToolDefinition definition() const override { return {name_, "stub", nlohmann::ordered_json::object()}; }
  asio::awaitable<llm::ToolOutput> call(const llm::ToolContext&, std::string) override {
    co_return llm::ToolOutput::text(name_);
  }

 private:
  std::string name_;
};

// The factory keeps its own copy of the name and makes a new tool on each call, so builds that
// share it do not share tool objects.
inline ToolFactory named(std::string name) {
  return [name](const tools::ToolGate& gate) { return gate.register_dynamic(std::make_shared<NamedTool>(name)); };
}

// Several factories capture this object's address, so it must stay in place and outlive every
// build that may call them. They read the flags when called, so a test can change these between
// builds.
struct Recorder {
  std::atomic<int> jail_probes = 0;
  bool jail = true;
  bool browser_host = false;
  // Empty until load_skills runs; each call overwrites the last folder.
  std::optional<std::filesystem::path> loaded_folder;

  std::shared_ptr<const ToolFactories> factories() {
    auto f = std::make_shared<ToolFactories>();
    f->search_skills = [](const std::filesystem::path&, const tools::ToolGate& g) {
      return g.register_dynamic(std::make_shared<NamedTool>("search_skills"));
    };
    f->load_skill = [](SkillList, const tools::ToolGate& g) {
      return g.register_dynamic(std::make_shared<NamedTool>("load_skill"));
    };
    f->load_skills = [this](const std::filesystem::path& folder) {
      loaded_folder = folder;
      return std::vector<skills::Skill>{};
    };
    f->todo = named("todo");
    f->jail_available = [this] {
      ++jail_probes;
      return jail;
    };
    // The coroutine body starts only when awaited and reaches `this` through the stored lambda, so
    // the factories and the arguments must live until it finishes.
    f->browser_surface = [this](const SurfaceArgs&) -> asio::awaitable<Result<std::shared_ptr<llm::Tool>>> {
      if (!browser_host) co_return std::unexpected(Error::msg(kNoBrowserHost));
      co_return std::make_shared<NamedTool>("browser");
    };
    f->computer_surface = [](const SurfaceArgs&) -> asio::awaitable<std::shared_ptr<llm::Tool>> {
      co_return std::make_shared<NamedTool>("computer");
    };
    return f;
  }
};

}  // namespace tolvo::agent::build::testing

#endif  // TOLVO_SRC_AGENT_BUILD_BUILD_TESTING_H_
