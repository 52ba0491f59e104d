#include "src/agent/tools/gate.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/llm/hook.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "src/error_public/markers.h"

namespace tolvo::agent::tools {
namespace {

using boost::asio::awaitable;
using runtime::TaskHandle;
using runtime::testing::settle;
using ::testing::ElementsAre;

// What the probe tools share with the test: a log of entries and exits, and
// one release signal per call id that the call waits for before it returns.
struct Script {
  std::mutex mu;
  std::vector<std::string> log;
  std::map<uint64_t, runtime::Notify> release;

  void add(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return log;
  }
  runtime::Notify& of(uint64_t id) {
    std::lock_guard lock(mu);
    return release[id];
  }
};

struct ProbeArgs {
  std::optional<uint64_t> id;      // when set, the call waits for its release
  std::optional<std::string> fail;  // when set, the call fails with Msg of it
};

// A built-in tool called `Name`; `read` and `grep` take the gate shared,
// `ask` can pause.
template <const char* Name>
struct Probe {
  static constexpr std::string_view kName = Name;
  static constexpr bool kShared = kName == "read" || kName == "grep";
  static constexpr bool kCanPauseOrDeny = kName == "ask";
  using Args = ProbeArgs;
  static Result<Args> parse_args(const json::Json& record) {
    Args args;
    Result<std::optional<uint64_t>> id = json::optional_u64(record, "id");
    if (!id) return std::unexpected(id.error());
    Result<std::optional<std::string>> fail = json::optional_string(record, "fail");
    if (!fail) return std::unexpected(fail.error());
    args.id = *id;
    args.fail = *fail;
    return args;
  }
  std::string_view description() const { return "probe"; }
  nlohmann::ordered_json parameters() const { return {{"type", "object"}}; }

  awaitable<ToolResult<std::string>> call(const llm::ToolContext&, Args args) const {
    const std::string tag = std::string(kName) + (args.id ? std::to_string(*args.id) : "");
    script->add("+" + tag);
    if (args.id) co_await script->of(*args.id).wait();
    script->add("-" + tag);
    if (args.fail) co_return std::unexpected(ToolError::msg(*args.fail));
    co_return "ran " + tag;
  }

  std::shared_ptr<Script> script;
};

// Arguments that make a probe fail with `text`.
std::string fail_args(const std::string& text) {
  json::Json args = json::Json::object();
  args["fail"] = text;
  return json::dump(args);
}

constexpr char kRead[] = "read";
constexpr char kGrep[] = "grep";
constexpr char kWrite[] = "write";
constexpr char kAsk[] = "ask";

class Gate : public ::testing::Test {
 public:
  Gate()
      : rt_(runtime::testing::make_runtime(1)),
        read_(std::make_shared<Gated<Probe<kRead>>>(Probe<kRead>{script_}, gate_)),
        grep_(std::make_shared<Gated<Probe<kGrep>>>(Probe<kGrep>{script_}, gate_)),
        write_(std::make_shared<Gated<Probe<kWrite>>>(Probe<kWrite>{script_}, gate_)),
        ask_(std::make_shared<Gated<Probe<kAsk>>>(Probe<kAsk>{script_}, gate_)) {}

  static awaitable<llm::ToolOutput> call(std::shared_ptr<llm::Tool> tool, std::string args) {
    llm::RunContext run;
    llm::ToolContext ctx{run, "c"};
    co_return co_await tool->call(ctx, std::move(args));
  }
  TaskHandle<llm::ToolOutput> start(std::shared_ptr<llm::Tool> tool, std::string args) {
    return runtime::spawn(rt_->executor(), call(std::move(tool), std::move(args)));
  }
  // Runs `body` as one task on the single worker, so that settle() lets every
  // other task run until it waits.
  void run(awaitable<void> body) {
    TaskHandle<void> t = runtime::spawn(rt_->executor(), std::move(body));
    EXPECT_TRUE(rt_->block_on(t.join()));
  }
  static std::string text_of(const llm::ToolOutput& out) { return std::get<llm::TextPart>(out.content.at(0)).text; }
  static awaitable<llm::ToolOutput> finish(TaskHandle<llm::ToolOutput>& t) {
    Result<llm::ToolOutput> r = co_await t.join();
    co_return r ? *r : llm::ToolOutput::error("task failed");
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  ToolGate gate_;
  std::shared_ptr<llm::Tool> read_, grep_, write_, ask_;
};

TEST_F(Gate, ServesWaitersInArrivalOrder) {
  run([](Gate* self) -> awaitable<void> {
    auto g1 = self->start(self->grep_, R"({"id":1})");
    auto g2 = self->start(self->grep_, R"({"id":2})");
    co_await settle();
    auto w = self->start(self->write_, R"({"id":3})");
    co_await settle();
    auto r = self->start(self->read_, R"({"id":4})");
    co_await settle();
    // Both greps hold the gate together; the write waits, and so does the
    // read that came after it although a shared hold would admit it.
    EXPECT_THAT(self->script_->lines(), ElementsAre("+grep1", "+grep2"));
    self->script_->of(1).notify_one();
    self->script_->of(2).notify_one();
    co_await settle();
    EXPECT_THAT(self->script_->lines(), ElementsAre("+grep1", "+grep2", "-grep1", "-grep2", "+write3"));
    self->script_->of(3).notify_one();
    self->script_->of(4).notify_one();
    const std::vector<TaskHandle<llm::ToolOutput>*> all{&g1, &g2, &w, &r};
    for (auto* t : all) EXPECT_FALSE((co_await finish(*t)).is_error);
    EXPECT_THAT(self->script_->lines(),
                ElementsAre("+grep1", "+grep2", "-grep1", "-grep2", "+write3", "-write3", "+read4", "-read4"));
  }(this));
}

TEST_F(Gate, AMarkerAnywhereInAFailurePausesTheRun) {
  const std::string paused = "waiting " + std::string(PAUSED_MARKER) + "call_9 for the user";
  const std::string denied = std::string(DENIED_MARKER) + " by policy";
  run([](Gate* self, std::string paused, std::string denied) -> awaitable<void> {
    // A denial does not arm the gate: the next call runs.
    llm::ToolOutput out = co_await call(self->ask_, fail_args(denied));
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(text_of(out), denied);
    EXPECT_FALSE(out.pauses_run);
    EXPECT_EQ(text_of(co_await call(self->read_, "{}")), "ran read");

    out = co_await call(self->ask_, fail_args(paused));
    EXPECT_EQ(text_of(out), paused);
    EXPECT_TRUE(out.pauses_run);  // the loop asks the model nothing more
    EXPECT_TRUE(self->gate_.paused());
    const size_t entries = self->script_->lines().size();
    const std::vector<std::shared_ptr<llm::Tool>> later{self->read_, self->write_, self->ask_};
    for (const auto& tool : later) {
      out = co_await call(tool, "{}");
      EXPECT_TRUE(out.is_error);
      EXPECT_EQ(text_of(out), kPausedRefusal);
      EXPECT_FALSE(out.pauses_run);
    }
    EXPECT_EQ(self->script_->lines().size(), entries);  // no inner call ran
  }(this, paused, denied));
}

TEST_F(Gate, TheMarkerInAToolThatCannotPauseIsPlainText) {
  const std::string relayed = "post failed: " + std::string(PAUSED_MARKER) + "call_9";
  run([](Gate* self, std::string relayed) -> awaitable<void> {
    llm::ToolOutput out = co_await call(self->write_, fail_args(relayed));
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(text_of(out), relayed);
    EXPECT_FALSE(out.pauses_run);
    EXPECT_FALSE(self->gate_.paused());
    EXPECT_EQ(text_of(co_await call(self->read_, "{}")), "ran read");
  }(this, relayed));
  EXPECT_FALSE(write_->descriptor().can_pause_or_deny);
  EXPECT_TRUE(ask_->descriptor().can_pause_or_deny);
}

TEST_F(Gate, ReadBeforeThePausingCallRunsNormally) {
  run([](Gate* self) -> awaitable<void> {
    auto r = self->start(self->read_, R"({"id":1})");
    co_await settle();
    std::string fail = fail_args(std::string(PAUSED_MARKER) + "a");
    auto a = self->start(self->ask_, fail);
    co_await settle();
    self->script_->of(1).notify_one();
    EXPECT_EQ(text_of(co_await finish(r)), "ran read1");
    EXPECT_TRUE((co_await finish(a)).is_error);
    EXPECT_TRUE(self->gate_.paused());
  }(this));
}

TEST_F(Gate, ArgumentsAreParsedBeforeTheGateIsTouched) {
  run([](Gate* self) -> awaitable<void> {
    // "null" reads as {} for a tool whose fields are all optional.
    EXPECT_EQ(text_of(co_await call(self->read_, " null ")), "ran read");
    // A write holds the gate; a bad call of a shared or exclusive tool still
    // answers at once, so it took no lock, and after the pause it gets the
    // parse text rather than the refusal.
    auto held = self->start(self->write_, R"({"id":1})");
    co_await settle();
    self->gate_.note(ToolError::msg(std::string(PAUSED_MARKER) + "x"));
    const struct {
      const char* args;
      const char* text;
    } cases[] = {
        {R"({"id":-1})", "failed to parse tool arguments: invalid type: integer `-1`, expected u64 for field `id`"},
        {R"({"id":1.5})",
         "failed to parse tool arguments: invalid type: floating point `1.5`, expected u64 for field `id`"},
        {R"({"id":1,"id":2})", "failed to parse tool arguments: duplicate field `id`"},
        {"[1]", "failed to parse tool arguments: invalid type: sequence, expected a map"},
    };
    const std::vector<std::shared_ptr<llm::Tool>> tools{self->read_, self->ask_};
    for (const auto& c : cases) {
      for (const auto& tool : tools) {
        llm::ToolOutput out = co_await call(tool, c.args);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(text_of(out), c.text);
      }
    }
    self->script_->of(1).notify_one();
    EXPECT_EQ(text_of(co_await finish(held)), "ran write1");
  }(this));
}

TEST_F(Gate, ADroppedWaiterLeavesTheQueue) {
  run([](Gate* self) -> awaitable<void> {
    auto held = self->start(self->write_, R"({"id":1})");
    co_await settle();
    auto dropped = self->start(self->write_, R"({"id":2})");
    co_await settle();
    auto r = self->start(self->read_, R"({"id":3})");
    co_await settle();
    dropped.abort();
    EXPECT_FALSE(co_await dropped.join());
    self->script_->of(1).notify_one();
    co_await settle();
    // The read that queued behind the dropped write gets in.
    EXPECT_THAT(self->script_->lines(), ElementsAre("+write1", "-write1", "+read3"));
    self->script_->of(3).notify_one();
    EXPECT_FALSE((co_await finish(r)).is_error);
    EXPECT_FALSE((co_await finish(held)).is_error);
  }(this));
}

// A dynamic tool: answers with the error text it is given as arguments.
struct EchoError final : llm::Tool {
  explicit EchoError(bool can_pause) : can_pause(can_pause) {}
  llm::ToolDefinition definition() const override { return {"mcp_echo", "echo", {{"type", "object"}}}; }
  llm::ToolDescriptor descriptor() const override { return {definition(), can_pause}; }
  awaitable<llm::ToolOutput> call(const llm::ToolContext&, std::string arguments) override {
    ++calls;
    co_return llm::ToolOutput::error(arguments);
  }
  bool can_pause;
  int calls = 0;
};

TEST_F(Gate, DynamicToolsPauseTheRunAndAreRefusedAfterIt) {
  auto echo = std::make_shared<EchoError>(true);
  std::shared_ptr<llm::Tool> gated = gate_.register_dynamic(echo);
  std::shared_ptr<llm::Tool> plain = gate_.register_dynamic(std::make_shared<EchoError>(false));
  EXPECT_EQ(gated->definition().name, "mcp_echo");
  EXPECT_TRUE(gated->descriptor().can_pause_or_deny);
  run([](Gate* self, std::shared_ptr<llm::Tool> gated, std::shared_ptr<llm::Tool> plain) -> awaitable<void> {
    std::string relayed = "x" + std::string(PAUSED_MARKER) + "id";
    llm::ToolOutput out = co_await call(plain, relayed);
    EXPECT_EQ(text_of(out), relayed);
    EXPECT_FALSE(out.pauses_run);
    EXPECT_FALSE(self->gate_.paused());
    out = co_await call(gated, std::string(DENIED_MARKER));
    EXPECT_EQ(text_of(out), DENIED_MARKER);
    EXPECT_FALSE(out.pauses_run);
    EXPECT_FALSE(self->gate_.paused());
    std::string pause = "x" + std::string(PAUSED_MARKER) + "id";
    out = co_await call(gated, pause);
    EXPECT_EQ(text_of(out), pause);
    EXPECT_TRUE(out.pauses_run);
    EXPECT_TRUE(self->gate_.paused());
    EXPECT_EQ(text_of(co_await call(gated, "again")), kPausedRefusal);
    EXPECT_EQ(text_of(co_await call(self->read_, "{}")), kPausedRefusal);
  }(this, gated, plain));
  EXPECT_EQ(echo->calls, 2);
}

TEST_F(Gate, FootprintOnlyForAParsableCallOfTheSameTool) {
  EXPECT_EQ(read_->footprint({"c", "read", R"({"id":1})"}), llm::ToolFootprint{});
  EXPECT_EQ(read_->footprint({"c", "read", "null"}), llm::ToolFootprint{});
  EXPECT_EQ(read_->footprint({"c", "grep", R"({"id":1})"}), std::nullopt);
  EXPECT_EQ(read_->footprint({"c", "read", R"({"id":"x"})"}), std::nullopt);
  EXPECT_TRUE(read_->checks().empty());
  EXPECT_EQ(read_->descriptor().name, "read");
}

struct DeclaresShared {
  static constexpr bool kShared = true;
};
struct DeclaresNotShared {
  static constexpr bool kShared = false;
};
struct DeclaresNothing {};

// A tool whose schema counts how often it is built.
struct CountedSchema {
  static constexpr std::string_view kName = "counted";
  using Args = ProbeArgs;
  static Result<Args> parse_args(const json::Json&) { return Args{}; }
  std::string_view description() const { return "counted"; }
  nlohmann::ordered_json parameters() const {
    ++*builds;
    return {{"type", "object"}};
  }
  awaitable<ToolResult<std::string>> call(const llm::ToolContext&, Args) const { co_return "ran"; }

  int* builds;
};

// A run asks a tool for its name, definition and descriptor many times (the
// agent build's filters, the call tracker, the loop): the schema is built
// once, when the tool goes behind the gate, and every copy shares it.
TEST(GatedDefinition, TheSchemaIsBuiltOnceAndShared) {
  int builds = 0;
  ToolGate gate;
  std::shared_ptr<llm::Tool> tool = std::make_shared<Gated<CountedSchema>>(CountedSchema{&builds}, gate);
  std::shared_ptr<llm::Tool> dynamic = gate.register_dynamic(tool);
  EXPECT_EQ(builds, 1);
  for (const std::shared_ptr<llm::Tool>& t : {tool, dynamic}) {
    EXPECT_EQ(t->name(), "counted");
    const llm::ToolDefinition a = t->definition();
    const llm::ToolDescriptor b = t->descriptor();
    EXPECT_EQ(a.name, "counted");
    EXPECT_EQ(a.description, "counted");
    EXPECT_EQ(a.parameters.text(), R"({"type":"object"})");
    EXPECT_EQ(&a.parameters.json(), &b.parameters.json());
  }
  EXPECT_EQ(builds, 1);
}

// A tool whose schema reads nothing of it: one build serves every instance,
// the runs after the first build none.
struct FixedSchema : CountedSchema {
  static constexpr std::string_view kName = "fixed";
  static constexpr bool kFixedSchema = true;
};

TEST(GatedDefinition, AFixedSchemaIsBuiltOnceForEveryRun) {
  int builds = 0;
  const Gated<FixedSchema> first(FixedSchema{{&builds}}, ToolGate{});
  const Gated<FixedSchema> second(FixedSchema{{&builds}}, ToolGate{});
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(&first.definition().parameters.json(), &second.definition().parameters.json());
  EXPECT_EQ(second.definition().parameters.text(), R"({"type":"object"})");
}

// A tool whose schema reads one value of it: one build per value, and each
// instance gets the schema of its own value.
struct KeyedSchema {
  static constexpr std::string_view kName = "keyed";
  using Args = ProbeArgs;
  static Result<Args> parse_args(const json::Json&) { return Args{}; }
  std::string_view description() const { return "keyed"; }
  nlohmann::ordered_json parameters() const {
    ++*builds;
    return {{"type", "object"}, {"maxItems", limit}};
  }
  int schema_key() const { return limit; }
  awaitable<ToolResult<std::string>> call(const llm::ToolContext&, Args) const { co_return "ran"; }

  int* builds;
  int limit;
};

TEST(GatedDefinition, AKeyedSchemaIsBuiltOncePerKey) {
  int builds = 0;
  const struct {
    int limit;
    int builds_after;
  } cases[] = {{3, 1}, {3, 1}, {10, 2}, {3, 2}, {10, 2}};
  for (const auto& c : cases) {
    const Gated<KeyedSchema> tool(KeyedSchema{&builds, c.limit}, ToolGate{});
    EXPECT_EQ(tool.definition().parameters.text(), fmt::format(R"({{"type":"object","maxItems":{}}})", c.limit));
    EXPECT_EQ(builds, c.builds_after) << "limit " << c.limit;
  }
}

TEST(GateAccess, SharedOnlyWhenTheToolSaysSo) {
  static_assert(access_of<DeclaresShared>() == Access::kShared);
  static_assert(access_of<DeclaresNotShared>() == Access::kExclusive);
  static_assert(access_of<DeclaresNothing>() == Access::kExclusive);
  EXPECT_EQ(Gated<Probe<kRead>>::kAccess, Access::kShared);
  EXPECT_EQ(Gated<Probe<kAsk>>::kAccess, Access::kExclusive);
}

}  // namespace
}  // namespace tolvo::agent::tools
