// Helpers for the file tools' tests: a temporary root made in code, and a
// runtime that runs one gated call and returns the text the model gets.
#ifndef TOLVO_SRC_AGENT_TOOLS_TOOL_TEST_SUPPORT_H_
#define TOLVO_SRC_AGENT_TOOLS_TOOL_TEST_SUPPORT_H_

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/llm/hook.h"
#include "lib/runtime/test_support.h"
#include "src/agent/tools/gate.h"

namespace tolvo::agent::tools::testing {

// A fresh, empty directory removed again when the fixture ends.
class TempRoot {
 public:
  explicit TempRoot(std::string_view tag) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            (std::string(tag) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to `rel`, creating parents.
  void file(const std::string& rel, std::string_view bytes) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << bytes;
  }
  std::string content(const std::string& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

// What the model gets from one call: the text and whether it is an error.
struct Answer {
  std::string text;
  bool is_error = false;
  friend bool operator==(const Answer&, const Answer&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.is_error ? "error: " : "ok: ") << a.text;
}

// Runs calls of gated tools on a small runtime (its blocking pool included).
class ToolRunner {
 public:
  ToolRunner() : rt_(runtime::testing::make_runtime(2)) {}

  Answer call(llm::Tool& tool, std::string arguments) {
    llm::ToolOutput out = rt_->block_on(run(tool, std::move(arguments)));
    Answer a;
    a.is_error = out.is_error;
    for (const auto& part : out.content) a.text += std::get<llm::TextPart>(part).text;
    return a;
  }
  runtime::Runtime& runtime() { return *rt_; }

 private:
  static boost::asio::awaitable<llm::ToolOutput> run(llm::Tool& tool, std::string arguments) {
    llm::RunContext run;
    llm::ToolContext ctx{run, "call_1"};
    co_return co_await tool.call(ctx, std::move(arguments));
  }
  std::unique_ptr<runtime::Runtime> rt_;
};

inline Answer ok(std::string text) { return {std::move(text), false}; }
inline Answer err(std::string text) { return {std::move(text), true}; }

// File names a hostile command can create, and how a listing must show each:
// on one line, so that no name adds or forges a row.
struct HostileName {
  const char* name;
  const char* shown;
};
inline constexpr HostileName kHostileNames[] = {
    {"lf\nname", "lf\\nname"},
    {"cr\rname", "cr\\rname"},
    {"tab\tname", "tab\\tname"},
    {"esc\x1b[2Jname", "esc\\u{1b}[2Jname"},
    {"row\n  [file]  forged  1 B\nsecret.txt:1:root", "row\\n  [file]  forged  1 B\\nsecret.txt:1:root"},
};

// One call's answer and the requests (method, bytes) it sent to a fake peer.
struct CallEffect {
  Answer answer;
  std::vector<std::pair<std::string, std::string>> sent;
  friend bool operator==(const CallEffect&, const CallEffect&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const CallEffect& e) {
  os << e.answer << "; sent";
  for (const auto& [method, bytes] : e.sent) os << ' ' << method << '(' << bytes.size() << " bytes)";
  return os;
}

// Calls `tool` once; `fake` is a fake peer whose calls() lists what it was
// sent (method and request bytes).
template <class Fake>
CallEffect call_effect(ToolRunner& runner, llm::Tool& tool, const Fake& fake, std::string arguments) {
  const size_t before = fake.calls().size();
  CallEffect effect{runner.call(tool, std::move(arguments)), {}};
  const auto calls = fake.calls();
  for (size_t i = before; i < calls.size(); ++i) effect.sent.emplace_back(calls[i].method, calls[i].request);
  return effect;
}

// An argument record written as an object and, by position, as an array.
struct ObjectAndArray {
  std::string object;
  std::string array;
};

// Calls `tool` with both forms of each record in turn: the array must get
// the object's answer and send the object's requests. The object calls'
// effects, in order.
template <class Fake>
std::vector<CallEffect> expect_arrays_read_as_objects(ToolRunner& runner, llm::Tool& tool, const Fake& fake,
                                                      const std::vector<ObjectAndArray>& records) {
  std::vector<CallEffect> effects;
  for (const ObjectAndArray& r : records) {
    effects.push_back(call_effect(runner, tool, fake, r.object));
    EXPECT_EQ(call_effect(runner, tool, fake, r.array), effects.back()) << r.array;
  }
  return effects;
}

}  // namespace tolvo::agent::tools::testing

#endif  // TOLVO_SRC_AGENT_TOOLS_TOOL_TEST_SUPPORT_H_
