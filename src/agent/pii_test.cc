/*
 * Tests the placeholder helpers on literal strings and the hook against a fake workspace manager.
 * The fixture's RevealPii answers with the whole of mapping_, and its ProtectPii turns "Alice"
 * back into <<person::p1>>. A hook test usually dispatches a call under an id and then hands
 * on_outcome a result under the same id, since only a revealed id has its result protected.
 * text_of folds the answers into strings to compare, while the recorded requests and the trace
 * show what left the hook.
 */
#include "src/agent/pii.h"

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "src/agent/history/history.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::pii {
namespace {

using test_support::FakeState;
using test_support::FakeWorkspaceManager;

TEST(KeepsPlaceholders, Table) {
  // For run_tool, a provider that is missing, not a string, inside an array or in broken JSON
  // keeps the placeholders. The same broken JSON under "write" gives false, because the arguments
  // of other tools are not parsed at all.
  struct Case {
    const char* tool;
    const char* args;
    bool keeps;
  } cases[] = {
      {"search_memory", R"({"query":"<<person::a>>"})", true},
      {"dispatch_subagents", "{}", true},
      {"run_tool", R"({"provider":"mcp_linear"})", false},
      {"run_tool", R"({"provider":"gmail"})", true},
      {"run_tool", R"({"provider":7})", true},
      {"run_tool", R"([{"provider":"mcp_x"}])", true},
      {"run_tool", "{oops", true},
      {"run_tool", "{}", true},
      {"write", "{oops", false},
  };
  for (const Case& c : cases) EXPECT_EQ(keeps_placeholders(c.tool, c.args), c.keeps) << c.tool << " " << c.args;
}

TEST(RevealStrings, ValuesKeysAndUnknownTokens) {
  // A token mapped to the empty string vanishes from the text, while one with no mapping,
  // <<person::p9>>, stays as written.
  std::map<std::string, std::string> mapping = {
      {"<<person::p1>>", "Alice"}, {"<<email::e1>>", "a@x.io"}, {"<<person::gone>>", ""}};
  // The last member holds three near misses: a space in the kind, a second "::" after the id, and
  // a single closing ">".
  auto value = nlohmann::ordered_json::parse(
      R"({"z":"<<person::p1>><<email::e1>>","<<person::p1>>":["<<person::p9>> and <<person::gone>>!",1,null,true],)"
      R"("a":"<<bad token>> <<a::b::c>> <<person::p1>")"
      "}");
  EXPECT_TRUE(reveal_strings(value, mapping));
  EXPECT_EQ(value.dump(),
            R"({"z":"Alicea@x.io","Alice":["<<person::p9>> and !",1,null,true],"a":"<<bad token>> <<a::b::c>> <<person::p1>"})");
  // The try at 2 fails because another "<" follows the pair; the one at 3 matches up to the end of
  // the 14 characters, which gives length 11.
  EXPECT_EQ(find_placeholder("x <<<a_1::B2>>"), (std::pair<size_t, size_t>{3, 11}));
}

TEST(CarriesInlineImage, Fragments) {
  EXPECT_TRUE(carries_inline_image("src=data:image/png;base64,AAA"));
  EXPECT_TRUE(carries_inline_image(R"({"encoding":"base64"})"));
  EXPECT_TRUE(carries_inline_image(R"([{"type":"image"}])"));
  // The fragments are matched literally: the space after the colon breaks the type fragment, and
  // base64 without its quotes does not count.
  EXPECT_FALSE(carries_inline_image(R"({"type": "image"} base64)"));
}

class PiiHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client);
    // The hook holds its own copy of trace_, yet the spans it opens show up in trace_, which is
    // where the tests read them.
    hook_ = std::make_shared<PiiRevealHook>(*client, trace_);
    rt_ = runtime::testing::make_runtime();
    // mapping_ is read when the call arrives, so a test may change it after SetUp. The answer does
    // not depend on which placeholders were asked for.
    fake_->on_typed<proto::PiiTextsRequest, proto::RevealPiiResponse>(
        "RevealPii", [this](const proto::PiiTextsRequest&, proto::RevealPiiResponse& resp, FakeState&) {
          for (const auto& [k, v] : mapping_) (*resp.mutable_values())[k] = v;
          return grpc::Status::OK;
        });
    fake_->on_typed<proto::PiiTextsRequest, proto::PiiTextsResponse>(
        "ProtectPii", [](const proto::PiiTextsRequest& req, proto::PiiTextsResponse& resp, FakeState&) {
          for (const std::string& t : req.texts()) {
            std::string out = t;
            // The loop ends because the replacement does not contain "Alice" itself.
            for (size_t at; (at = out.find("Alice")) != std::string::npos;) out.replace(at, 5, "<<person::p1>>");
            // One answer per text, in the order of the request, as the hook's count check and its
            // matching by position require.
            resp.add_texts(out);
          }
          return grpc::Status::OK;
        });
  }

  llm::DispatchAnswer dispatch(const std::string& tool, const std::string& args, llm::EffectId id) {
    // The effect and id are parameters and the context is a local, so all of them live in the
    // coroutine frame for as long as on_dispatch refers to them.
    return rt_->block_on([](std::shared_ptr<PiiRevealHook> h, llm::Effect e,
                            llm::EffectId id) -> boost::asio::awaitable<llm::DispatchAnswer> {
      llm::RunContext ctx{1, nullptr};
      co_return co_await h->on_dispatch(ctx, e, id);
    }(hook_, llm::ToolCallEffect{"c", tool, args}, id));
  }
  llm::OutcomeAnswer outcome(const std::string& tool, llm::ToolOutput out, llm::EffectId id) {
    return rt_->block_on([](std::shared_ptr<PiiRevealHook> h, llm::Effect e, llm::ToolOutput out,
                            llm::EffectId id) -> boost::asio::awaitable<llm::OutcomeAnswer> {
      llm::RunContext ctx{1, nullptr};
      // The outcome only points at `out`, which stays in the frame until on_outcome is done.
      llm::Outcome outcome = llm::ToolOutcome{&out};
      // The effect built for this call has "{}" as its arguments: whether the result is protected
      // rests on the id, not on what the arguments hold.
      co_return co_await h->on_outcome(ctx, e, id, outcome);
    }(hook_, llm::ToolCallEffect{"c", tool, "{}"}, std::move(out), id));
  }
  std::string protected_request(size_t i) {
    proto::PiiTextsRequest r;
    EXPECT_TRUE(r.ParseFromString(fake_->calls_of("ProtectPii").at(i).request));
    // Shows the first text only; further texts of the same request are not compared.
    return r.texts(0);
  }

  std::map<std::string, std::string> mapping_ = {{"<<person::p1>>", "Alice"}};
  trace::RunTrace trace_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<PiiRevealHook> hook_;
  std::unique_ptr<runtime::Runtime> rt_;
};

// An OutcomeAnswer goes to the plain overload below, which C++ prefers to a template that matches
// equally well.
template <class T>
std::string text_of(const T& answer) {
  if (auto* r = std::get_if<llm::RewriteArguments>(&answer)) return "rewrite:" + r->arguments;
  if (auto* a = std::get_if<llm::AnswerCall>(&answer)) return "answer:" + a->text;
  return "continue";
}
// A replacement of the text parts shows them joined by '|'.
std::string text_of(const llm::OutcomeAnswer& answer) {
  if (auto* r = std::get_if<llm::ReplaceOutput>(&answer)) return "replace:" + r->text;
  if (auto* r = std::get_if<llm::ReplaceTexts>(&answer)) {
    std::string joined;
    for (const std::string& t : r->texts) joined += (joined.empty() ? "" : "|") + t;
    return "replace:" + joined;
  }
  return "continue";
}

TEST_F(PiiHookTest, RevealsArgumentsAndProtectsTheirResult) {
  // The key is revealed like the value, <<person::p2>> has no mapping and stays, and the spaces go
  // because the arguments are parsed and written out again.
  EXPECT_EQ(text_of(dispatch("write", R"({"path": "a.txt", "<<person::p1>>": "hi <<person::p1>> <<person::p2>>"})", 1)),
            R"(rewrite:{"path":"a.txt","Alice":"hi Alice <<person::p2>>"})");
  proto::PiiTextsRequest sent;
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("RevealPii").at(0).request));
  // The manager receives the argument string exactly as the model wrote it, not a list of
  // extracted tokens.
  EXPECT_EQ(sent.texts(0), R"({"path": "a.txt", "<<person::p1>>": "hi <<person::p1>> <<person::p2>>"})");
  EXPECT_EQ(text_of(outcome("write", llm::ToolOutput::text("wrote to Alice"), 1)), "replace:wrote to <<person::p1>>");
  // The id left the set: the same id again is not protected.
  EXPECT_EQ(text_of(outcome("write", llm::ToolOutput::text("Alice"), 1)), "continue");
  nlohmann::json spans = nlohmann::json::parse(trace_.to_json())["spans"];
  // Two, not three: the second outcome stopped before opening a span.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]["kind"], "pii_reveal");
  EXPECT_EQ(spans[0]["meta"]["values"], 1);
  EXPECT_EQ(spans[1]["kind"], "pii_protect");
  // The size of "wrote to Alice" as sent, not of the longer text that came back.
  EXPECT_EQ(spans[1]["meta"]["bytes"], 14);
  EXPECT_EQ(trace_.to_json().find("Alice"), std::string::npos);  // no real value in the trace
}

TEST_F(PiiHookTest, NothingToRevealLeavesTheCallAlone) {
  EXPECT_EQ(text_of(dispatch("write", R"({"path":"a"})", 1)), "continue");
  EXPECT_EQ(text_of(dispatch("search_memory", R"({"q":"<<person::p1>>"})", 2)), "continue");
  EXPECT_EQ(text_of(dispatch("write", "<<person::p1>> not json", 3)), "continue");
  // The three calls so far stopped early: no placeholder, a tool that keeps them, and arguments
  // that are not JSON.
  EXPECT_TRUE(fake_->calls_of("RevealPii").empty());
  // Now the manager is asked but knows no value, so the call goes on unchanged and its id is not
  // recorded.
  mapping_.clear();
  EXPECT_EQ(text_of(dispatch("write", R"({"to":"<<person::p1>>"})", 4)), "continue");
  EXPECT_EQ(text_of(outcome("write", llm::ToolOutput::text("Alice"), 4)), "continue");  // unprotected
  EXPECT_TRUE(fake_->calls_of("ProtectPii").empty());
}

TEST_F(PiiHookTest, ResultSizesPartsAndEqualTexts) {
  // Computed with the hook's own cut function and limit, so the expected text follows any change
  // to the wording or size of the cut.
  const std::string note_probe = history::truncate_tool_result(std::string(kMaxProtectBytes + 1, 'a'), kProtectCutBytes);
  struct Case {
    const char* what;
    llm::ToolOutput output;
    std::string expected;          // the answer
    // Without a value, the case expects no ProtectPii request at all.
    std::optional<std::string> sent;  // the text protect_pii received
  } cases[] = {
      {"exactly the limit, protected whole", llm::ToolOutput::text("Alice" + std::string(kMaxProtectBytes - 5, 'a')),
       "replace:<<person::p1>>" + std::string(kMaxProtectBytes - 5, 'a'),
       "Alice" + std::string(kMaxProtectBytes - 5, 'a')},
      {"one byte more is cut first", llm::ToolOutput::text(std::string(kMaxProtectBytes + 1, 'a')),
       "replace:" + note_probe, note_probe},
      {"inline image passes through", llm::ToolOutput::text("data:image/png" + std::string(kMaxProtectBytes, 'a')),
       "continue", std::nullopt},
      {"two parts, each protected", llm::ToolOutput{{llm::TextPart{"Alice"}, llm::TextPart{"b"}}, false},
       "replace:<<person::p1>>|b", "Alice"},
      {"text beside an image", llm::ToolOutput{{llm::ImagePart{"image/png", "AA"}, llm::TextPart{"to Alice"}}, false},
       "replace:to <<person::p1>>", "to Alice"},
      {"image part", llm::ToolOutput{{llm::ImagePart{"image/png", "AA"}}, false}, "continue", std::nullopt},
      {"empty text", llm::ToolOutput::text(""), "continue", std::nullopt},
      {"nothing personal", llm::ToolOutput::text("plain"), "continue", "plain"},
  };
  llm::EffectId id = 10;
  // The number of ProtectPii requests expected so far; a case that sends nothing must leave it as
  // it was.
  size_t protects = 0;
  for (Case& c : cases) {
    ++id;
    // Each case needs a real reveal under its own id first, or "continue" would come back whatever
    // the output held.
    ASSERT_EQ(text_of(dispatch("write", R"({"to":"<<person::p1>>"})", id)).rfind("rewrite:", 0), 0u);
    // The cut text comes back as a replacement though it holds nothing personal, since it differs
    // from the original; "plain" is sent too but returns equal, hence "continue".
    EXPECT_EQ(text_of(outcome("write", c.output, id)), c.expected) << c.what;
    if (c.sent) {
      ASSERT_EQ(fake_->calls_of("ProtectPii").size(), ++protects) << c.what;
      EXPECT_EQ(protected_request(protects - 1), *c.sent) << c.what;
    } else {
      EXPECT_EQ(fake_->calls_of("ProtectPii").size(), protects) << c.what;
    }
  }
}

// {"<<a::1>>":"first","X":"second"} with <<a::1>> for X would keep one of
// the two values: the reveal is refused and the call does not run.
TEST_F(PiiHookTest, ARevealThatMergesKeysIsRefused) {
  mapping_ = {{"<<a::1>>", "X"}};
  EXPECT_EQ(text_of(dispatch("write", R"({"<<a::1>>":"first","X":"second"})", 1)),
            std::string("answer:") + kRevealCollisionText);
  EXPECT_EQ(text_of(outcome("write", llm::ToolOutput::text("X"), 1)), "continue");  // nothing revealed
  // The check looks at one object at a time, nested ones included: here <<a::1>> becomes X beside
  // Y, so nothing merges and the call runs.
  EXPECT_EQ(text_of(dispatch("write", R"({"n":{"<<a::1>>":1,"Y":2}})", 2)), R"(rewrite:{"n":{"X":1,"Y":2}})");
}

TEST_F(PiiHookTest, FailuresFailClosed) {
  fake_->fail_next("RevealPii", 1, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(text_of(dispatch("write", R"({"to":"<<person::p1>>"})", 1)), std::string("answer:") + kRevealFailedText);
  // The call was answered without running, so its id was not recorded and this text passes as it
  // is.
  EXPECT_EQ(text_of(outcome("write", llm::ToolOutput::text("Alice"), 1)), "continue");
  // Only one failure was queued, so this reveal succeeds and records id 2, which the failing
  // protect needs.
  ASSERT_EQ(text_of(dispatch("write", R"({"to":"<<person::p1>>"})", 2)).rfind("rewrite:", 0), 0u);
  fake_->fail_next("ProtectPii", 1, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(text_of(outcome("write", llm::ToolOutput::text("Alice"), 2)), std::string("replace:") + kProtectFailedText);
  nlohmann::json spans = nlohmann::json::parse(trace_.to_json())["spans"];
  // The first span is the failed reveal and the last the failed protect; the successful reveal of
  // id 2 lies between them.
  EXPECT_TRUE(spans[0].contains("error"));
  EXPECT_TRUE(spans.back().contains("error"));
}

}  // namespace
}  // namespace tolvo::agent::pii
