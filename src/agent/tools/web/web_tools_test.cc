/*
 * Runs the web and image tools behind a gate against a fake workspace manager, checking both the
 * answer text and the request the server recorded. A test usually arms the fake with a reply,
 * failure or delay, builds a tool, runs it, then reads the recorded calls. The fake keeps its
 * calls for the length of a test, so checks compare counts or look at the last request. Rendering
 * and the file extension rule are tested as plain functions, without a server.
 */
#include <sys/stat.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "src/agent/tool_media/compact.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/web/generate_image.h"
#include "src/agent/tools/web/result_bound.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/agent/tools/web/webfetch.h"
#include "src/agent/tools/web/websearch.h"
#include "src/error_public/markers.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::web {
namespace {

using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// Holds one fake server, one client and one gate per test. Members are destroyed in reverse order,
// so the fixture lets go of its client before the server goes, and the runner that executes the
// calls goes last.
class WebTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client);
    client_ = *client;
  }

  // Puts the shared client in front of the given arguments, which fits the constructors of all the
  // tools tested here. Every tool a test builds gets the same gate_, so what is noted there
  // concerns them all.
  template <class T, class... A>
  std::shared_ptr<llm::Tool> gated(A&&... a) {
    return std::make_shared<Gated<T>>(T(client_, std::forward<A>(a)...), gate_);
  }
  // Decodes all calls of the method recorded since SetUp, not just the newest. Callers take back()
  // for the latest one.
  template <class Request>
  std::vector<Request> requests(std::string_view method) {
    std::vector<Request> out;
    for (const auto& call : fake_->calls_of(method)) {
      Request r;
      EXPECT_TRUE(r.ParseFromString(call.request));
      out.push_back(r);
    }
    return out;
  }
  // The client's own error text for the next failed call of `method`.
  template <class Call>
  std::string client_error(Call call) {
    // This makes a real call and so uses up one armed failure. A test that then wants the tool to
    // fail the same way must arm the fake again.
    auto r = runner_.runtime().block_on(call());
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().message();
  }

  testing::ToolRunner runner_;
  ToolGate gate_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
};

TEST_F(WebTools, FetchRendersPageAndSendsUrlUntrimmed) {
  struct Case {
    std::string args;
    proto::WebFetchResponse reply;
    Answer answer;
    std::optional<std::string> sent_url;  // none: nothing sent
  };
  auto page = [](std::string url, std::string title, std::string markdown) {
    proto::WebFetchResponse p;
    p.set_url(std::move(url));
    p.set_title(std::move(title));
    p.set_markdown(std::move(markdown));
    return p;
  };
  // An empty title drops its whole line, while an empty url or body leaves its place in the
  // layout: title "Doc" with no Markdown still ends in the blank separator line. A relative or
  // non-http url is passed on, as judging it is left to the manager.
  const std::vector<Case> cases = {
      {R"({"url":" https://a.test "})", page("https://b.test/final", "", "# A\nbody"),
       ok("URL: https://b.test/final\n\n# A\nbody"), " https://a.test "},
      {R"({"url":"https://a.test","extra":1})", page("https://a.test", "Doc", ""), ok("URL: https://a.test\nTitle: Doc\n\n"),
       "https://a.test"},
      {R"({"url":"ftp:relative"})", page("", "", "x"), ok("URL: \n\nx"), "ftp:relative"},
      {R"({"url":" \t "})", {}, err("url is required"), std::nullopt},
      {R"({})", {}, err("failed to parse tool arguments: missing field `url`"), std::nullopt},
      {R"({"url":"a","url":"b"})", {}, err("failed to parse tool arguments: duplicate field `url`"), std::nullopt},
  };
  for (const Case& c : cases) {
    fake_->set_replies("WebFetch", std::vector<proto::WebFetchResponse>{c.reply});
    // Earlier cases have already left calls behind, so a case is judged by the growth of the
    // count: one more for a sent url, none for refused arguments.
    const size_t before = fake_->calls_of("WebFetch").size();
    auto tool = gated<WebFetchTool>("s1");
    EXPECT_EQ(runner_.call(*tool, c.args), c.answer) << c.args;
    auto sent = requests<proto::WebFetchRequest>("WebFetch");
    if (!c.sent_url) {
      EXPECT_EQ(sent.size(), before) << c.args;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.args;
    EXPECT_EQ(sent.back().url(), *c.sent_url);
    EXPECT_EQ(sent.back().session_id(), "s1");
  }
}

// The expected text is taken from the client itself, so the test pins the prefix and the message
// that follows it without repeating the client's wording.
TEST_F(WebTools, FailuresCarryTheClientMessageOnly) {
  fake_->fail_next("WebFetch", 1, grpc::StatusCode::NOT_FOUND, "no such page");
  const std::string fetch_error = client_error([&] { return client_->webfetch("s1", "u"); });
  ASSERT_THAT(fetch_error, ::testing::HasSubstr("no such page"));
  // Armed a second time because the direct client call above consumed the first failure.
  fake_->fail_next("WebFetch", 1, grpc::StatusCode::NOT_FOUND, "no such page");
  EXPECT_EQ(runner_.call(*gated<WebFetchTool>("s1"), R"({"url":"u"})"), err("webfetch: " + fetch_error));

  fake_->fail_next("WebSearch", 1, grpc::StatusCode::PERMISSION_DENIED, "quota");
  const std::string search_error =
      client_error([&] { return client_->websearch("s1", "q", std::nullopt, std::nullopt); });
  fake_->fail_next("WebSearch", 1, grpc::StatusCode::PERMISSION_DENIED, "quota");
  EXPECT_EQ(runner_.call(*gated<WebSearchTool>("s1"), R"({"query":"q"})"), err("websearch: " + search_error));
}

// The arguments are valid for all three tools, so the refusal can come from nothing but the gate.
TEST_F(WebTools, PausedGateRunsNothing) {
  gate_.note(ToolError::msg(std::string(PAUSED_MARKER) + "call_0"));
  const Answer refused = err(std::string(kPausedRefusal));
  EXPECT_EQ(runner_.call(*gated<WebFetchTool>("s1"), R"({"url":"u"})"), refused);
  EXPECT_EQ(runner_.call(*gated<WebSearchTool>("s1"), R"({"query":"q"})"), refused);
  EXPECT_EQ(runner_.call(*gated<GenerateImageTool>("s1", "am1", "/nonexistent"), R"({"prompt":"p"})"), refused);
  // Looks at calls of every method, so one tool reaching the server by any route would show.
  EXPECT_TRUE(fake_->calls().empty());
}

// Absent and null both leave the field unset, while 0 and "" are values and are sent as such.
// Nothing is clamped or trimmed on the way: -5 and "  news" arrive unchanged.
TEST_F(WebTools, SearchSendsOptionalFieldsExactlyWhenGiven) {
  struct Case {
    std::string args;
    std::optional<int32_t> num_results;
    std::optional<std::string> category;
    // Most cases share this query; the one with spaces around it overrides the default.
    std::string query = "q";
  };
  fake_->set_replies("WebSearch", std::vector<proto::WebSearchResponse>{{}});
  for (const Case& c : std::vector<Case>{
           {R"({"query":"q"})", std::nullopt, std::nullopt},
           {R"({"query":"q","num_results":null,"category":null})", std::nullopt, std::nullopt},
           {R"({"query":"q","num_results":0,"category":""})", 0, ""},
           {R"({"query":" q ","num_results":-5,"category":"  news"})", -5, "  news", " q "},
           {R"({"query":"q","num_results":2147483647,"category":"made up"})", INT32_MAX, "made up"},
       }) {
    EXPECT_EQ(runner_.call(*gated<WebSearchTool>("s2"), c.args), ok("No results found.")) << c.args;
    const proto::WebSearchRequest r = requests<proto::WebSearchRequest>("WebSearch").back();
    EXPECT_EQ(r.session_id(), "s2");
    EXPECT_EQ(r.query(), c.query) << c.args;
    // Presence is checked apart from the value, because an unset field reads as 0 or "" and would
    // pass for one that was sent.
    EXPECT_EQ(r.has_num_results(), c.num_results.has_value()) << c.args;
    if (c.num_results) {
      EXPECT_EQ(r.num_results(), *c.num_results) << c.args;
    }
    EXPECT_EQ(r.has_category(), c.category.has_value()) << c.args;
    if (c.category) {
      EXPECT_EQ(r.category(), *c.category) << c.args;
    }
  }
  // Taken after the good cases, so that the refused ones below can be shown to add no call.
  // 2147483648 is one past the int32 maximum accepted above, and 1.5 is refused rather than
  // rounded.
  const size_t sent = fake_->calls_of("WebSearch").size();
  for (const auto& [args, answer] : std::vector<std::pair<std::string, Answer>>{
           {R"({"query":" \n "})", err("query is required")},
           {R"({"num_results":3})", err("failed to parse tool arguments: missing field `query`")},
           {R"({"query":"q","num_results":2147483648})",
            err("failed to parse tool arguments: invalid type: integer `2147483648`, expected i32 for field "
                "`num_results`")},
           {R"({"query":"q","num_results":1.5})",
            err("failed to parse tool arguments: invalid type: floating point `1.5`, expected i32 for field "
                "`num_results`")},
       }) {
    EXPECT_EQ(runner_.call(*gated<WebSearchTool>("s2"), args), answer) << args;
  }
  EXPECT_EQ(fake_->calls_of("WebSearch").size(), sent);
}

// Entries are parted by a blank line with none after the last. An empty snippet drops its line,
// but an empty title or url keeps its own, so the layout stays fixed. Just the first line of a
// snippet is indented.
TEST(WebSearchRender, NumberedEntries) {
  auto results = [](std::vector<std::array<const char*, 3>> rows) {
    proto::WebSearchResponse r;
    for (const auto& [title, url, snippet] : rows) {
      proto::WebSearchResult* e = r.add_results();
      e->set_title(title);
      e->set_url(url);
      e->set_snippet(snippet);
    }
    return r;
  };
  struct Case {
    proto::WebSearchResponse response;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {results({}), "No results found."},
           {results({{"A", "https://a", "first"}, {"B", "https://b", ""}}),
            "1. A\n   https://a\n   first\n\n2. B\n   https://b"},
           {results({{"", "", "two\nlines"}}), "1. \n   \n   two\nlines"},
       }) {
    EXPECT_EQ(render_websearch(c.response), c.text);
  }
}

// A page or a search answer far past what the model sees is cut while it is
// rendered, to what the model would see of the whole text.
TEST(WebRender, LongAnswersAreCutToWhatTheModelSees) {
  // Header and body come to 30 + 3,145,728 + 2 = 3,145,760 bytes. The marker must name that whole
  // length although the renderer keeps no more than one byte past the limit.
  proto::WebFetchResponse page;
  page.set_url("https://a.test");
  page.set_title("T");
  page.set_markdown(std::string(3 << 20, 'm') + "é");
  const std::string header = "URL: https://a.test\nTitle: T\n\n";
  const std::string fetched = render_webfetch(page);
  // Cutting the fully built text gives the reference. Equality shows that cutting during rendering
  // loses nothing the model would have seen.
  EXPECT_EQ(fetched, tool_media::compact_tool_text(header + page.markdown(), tool_media::kFreshTextLimit));
  EXPECT_LE(fetched.size(), tool_media::kFreshTextLimit);
  EXPECT_THAT(fetched, ::testing::HasSubstr(fmt::format("{} → {} chars]", header.size() + page.markdown().size(),
                                                        tool_media::kFreshTextLimit)));

  proto::WebSearchResponse found;
  std::string whole;
  // Builds the same list by hand, without snippets. At 200,000 entries of at least 11 bytes, bar
  // the first, it passes two million bytes through many small appends, where the page above used a
  // few large ones.
  for (int i = 1; i <= 200'000; ++i) {
    proto::WebSearchResult* r = found.add_results();
    r->set_title("t");
    r->set_url("u");
    whole += fmt::format("{}{}. t\n   u", i > 1 ? "\n\n" : "", i);
  }
  EXPECT_EQ(render_websearch(found), tool_media::compact_tool_text(whole, tool_media::kFreshTextLimit));
  // Within the limit nothing changes.
  page.set_markdown("short");
  EXPECT_EQ(render_webfetch(page), "URL: https://a.test\nTitle: T\n\nshort");
}

// At most kMaxWebCallsInFlight calls across the host wait on the manager at
// once; the others queue before sending anything.
TEST_F(WebTools, CallsInFlightAreBounded) {
  // With a bound of 4 this starts 6 calls: 4 should reach the server and 2 should stay in the
  // semaphore's queue.
  constexpr size_t kCalls = kMaxWebCallsInFlight + 2;
  // The delay is far longer than the 30 second waits below, so no permit comes free while the
  // counts are being checked.
  fake_->delay_next("WebFetch", kCalls, std::chrono::minutes(5));
  // Keeps the tools alive until their calls are joined, since the coroutines hold plain
  // references. Growth of the vector moves the pointers, not the tools, so those references stay
  // good.
  std::vector<std::shared_ptr<llm::Tool>> tools;
  std::vector<runtime::TaskHandle<llm::ToolOutput>> calls;
  for (size_t i = 0; i < kCalls; ++i) {
    tools.push_back(gated<WebFetchTool>("s1"));
    // The tool is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while captures would die with the temporary lambda at the end of this statement.
    calls.push_back(runtime::spawn(runner_.runtime().executor(), [](llm::Tool& tool) -> boost::asio::awaitable<llm::ToolOutput> {
      llm::RunContext run;
      llm::ToolContext ctx{run, "call_1"};
      co_return co_await tool.call(ctx, R"({"url":"u"})");
    }(*tools.back())));
  }
  ASSERT_TRUE(fake_->wait_for_arrivals("WebFetch", kMaxWebCallsInFlight, std::chrono::seconds(30)));
  // Once 4 calls have arrived and 2 are queued, all 6 are accounted for, so the exact count below
  // can't be passed merely because a call was late.
  ASSERT_TRUE(runtime::testing::within(std::chrono::seconds(30), [] { return web_calls_in_flight().waiting() == 2; }));
  EXPECT_EQ(fake_->calls_of("WebFetch").size(), kMaxWebCallsInFlight);
  // The delayed calls end at the server's stop; the queued ones then go and fail.
  fake_->shutdown();
  for (auto& call : calls) EXPECT_TRUE(runner_.runtime().block_on(call.join()));
  // The semaphore is one static object for the whole process, so a waiter left here would carry
  // over into later tests.
  EXPECT_EQ(web_calls_in_flight().waiting(), 0u);
}

// An extension already in the path wins over the MIME type, so pic.jpeg stays so for image/png.
// Dots in a folder name, at the start of a file name or at its end don't count as one: ".hidden"
// becomes ".hidden.gif" and "pic." becomes "pic..png". An unknown or empty type falls back to png.
TEST(GenerateImageExtension, Rule) {
  struct Case {
    std::string path, mime, out;
  };
  for (const Case& c : std::vector<Case>{
           {"out/pic", "image/webp", "out/pic.webp"},
           {"out/pic.jpeg", "image/png", "out/pic.jpeg"},
           {"out/.hidden", " IMAGE/GIF ", "out/.hidden.gif"},
           {"out/pic.", "text/plain", "out/pic..png"},
           {"  a/b.png  ", "image/jpeg", "a/b.png"},
           {"a.b/pic", "image/jpg", "a.b/pic.jpg"},
           {"pic", "", "pic.png"},
       }) {
    EXPECT_EQ(generate_image::ensure_extension(c.path, c.mime), c.out) << c.path;
  }
  // The pattern is a version 4 UUID: a 4 opens the third group and 8, 9, a or b the fourth. A
  // blank path gets such a name ending in .png, even for image/gif.
  const std::regex staged(R"(\.tolvo/generated/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.png)");
  const std::string fresh = generate_image::ensure_extension("  ", "image/gif");
  EXPECT_TRUE(std::regex_match(fresh, staged)) << fresh;
  // Two blank paths must give different names, or a later image would replace an earlier one.
  EXPECT_NE(fresh, generate_image::ensure_extension("", "image/gif"));
}

// Adds a temporary working root to the server fixture, so that tests can look at what a call wrote
// to disk.
class GenerateImage : public WebTools {
 protected:
  void reply(std::string mime, std::string data, std::string model, std::string key) {
    proto::GenerateImageResponse r;
    r.set_mime_type(std::move(mime));
    r.set_data_base64(std::move(data));
    r.set_model(std::move(model));
    r.set_media_key(std::move(key));
    fake_->set_replies("GenerateImage", std::vector<proto::GenerateImageResponse>{r});
  }
  Answer call(const std::string& args) {
    return runner_.call(*gated<GenerateImageTool>("s3", "am3", root_.path()), args);
  }
  // A missing folder counts as empty; without that check the directory iterator would throw when
  // nothing has been staged.
  std::vector<std::string> generated() const {
    std::vector<std::string> out;
    const auto dir = root_.path() / ".tolvo/generated";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  testing::TempRoot root_{"generate_image"};
};

// Shows which inputs are normalised. Prompt, model and key are trimmed; a size is sent with its
// spaces, but a blank one is left out. A blank MIME type is shown as image/png, a blank model as
// image_model, and a blank key drops its line.
TEST_F(GenerateImage, StagesDecodedBytesAndAnswersHybridOutput) {
  // The length is given because the data holds a zero byte, where a plain C string would end. Its
  // 10 bytes are the count the answer text reports.
  const std::string png("\x89PNG\r\n\x1a\n\0\x01", 10);
  struct Case {
    std::string args, mime, model, key;
    std::string sent_prompt;
    std::optional<std::string> sent_size;
    std::string shown_mime, shown_model, key_line;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"prompt":"  red  ","size":" 512x512 ","path":"mine.png"})", "image/jpeg", " m1 ", " k1 ", "red",
            " 512x512 ", "image/jpeg", "m1", "\nmedia_key=k1"},
           {R"({"prompt":"red","size":"   "})", "  ", "", "", "red", std::nullopt, "image/png", "image_model", ""},
       }) {
    // Line breaks around the base64 are accepted; one inside it is an error, as
    // BadAnswersWriteNothing shows.
    reply(c.mime, "\n" + crypto::base64_encode(png) + "\r\n", c.model, c.key);
    const Answer a = call(c.args);
    ASSERT_FALSE(a.is_error) << a.text;
    const auto doc = nlohmann::ordered_json::parse(a.text);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.begin().key(), "response");
    const std::string path = doc["parts"][0]["path"];
    EXPECT_TRUE(std::regex_match(path, std::regex(R"(\.tolvo/generated/[0-9a-f-]{36}\.png)"))) << path;
    // Compares the dumped text of ordered JSON, so the order of the keys is checked along with
    // their values.
    EXPECT_EQ(doc["parts"][0].dump(), nlohmann::ordered_json({{"type", "image"}, {"path", path}, {"mimeType", c.shown_mime}}).dump());
    EXPECT_EQ(doc["response"], "Generated image with model " + c.shown_model + ".\nStaged at " + path +
                                   " for this session (10 bytes). The image is in chat; the user can save it to "
                                   "project Files if they want it in the workspace." + c.key_line);
    EXPECT_EQ(root_.content(path), png);
    // The first case asks for this path. The argument has no effect: the image goes to a generated
    // name under the root.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "mine.png"));

    const proto::GenerateImageRequest r = requests<proto::GenerateImageRequest>("GenerateImage").back();
    EXPECT_EQ(r.session_id(), "s3");
    EXPECT_EQ(r.assistant_message_id(), "am3");
    EXPECT_EQ(r.prompt(), c.sent_prompt);
    EXPECT_EQ(r.has_size(), c.sent_size.has_value());
    if (c.sent_size) {
      EXPECT_EQ(r.size(), *c.sent_size);
    }
  }
  EXPECT_EQ(generated().size(), 2u);
}

// A bad answer must be refused before the image is staged, so the folder is inspected once, after
// all the failures.
TEST_F(GenerateImage, BadAnswersWriteNothing) {
  struct Case {
    std::string data;
    std::string text;
  };
  // Decoding is strict. "QR==" holds 12 bits for one byte, and R leaves 0001 in the 4 spare bits,
  // which must be zero; "QQ==" would pass. "QQ=" fails as its length is not a multiple of four.
  for (const Case& c : std::vector<Case>{
           {" \n ", "generate_image: empty image data from server"},
           {"QR==", "generate_image: invalid base64: invalid last symbol 'R' at offset 1"},
           {"QQ\n==", "generate_image: invalid base64: invalid byte 0x0A at offset 2"},
           {"QQ=", "generate_image: invalid base64: invalid length at offset 3"},
       }) {
    reply("image/png", c.data, "m", "");
    EXPECT_EQ(call(R"({"prompt":"p"})"), err(c.text)) << c.data;
  }
  // The bad answers above did reach the server, so the count starts here; the two argument errors
  // must not raise it.
  const size_t sent = fake_->calls_of("GenerateImage").size();
  EXPECT_EQ(call(R"({"prompt":" \t"})"), err("prompt is required"));
  EXPECT_EQ(call(R"({"size":"1x1"})"), err("failed to parse tool arguments: missing field `prompt`"));
  EXPECT_EQ(fake_->calls_of("GenerateImage").size(), sent);

  fake_->fail_next("GenerateImage", 1, grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
  const Answer failed = call(R"({"prompt":"p"})");
  EXPECT_THAT(failed.text, ::testing::StartsWith("generate_image: "));
  EXPECT_THAT(failed.text, ::testing::HasSubstr("busy"));
  EXPECT_TRUE(generated().empty());
}

TEST_F(GenerateImage, LinkOutOfTheRootIsRefused) {
  testing::TempRoot outside("generate_image_outside");
  // Makes the staging folder's parent a link to a directory outside the root, so a write that
  // followed it would land there.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root_.path() / ".tolvo").c_str()), 0);
  reply("image/png", crypto::base64_encode("img"), "m", "");
  const Answer a = call(R"({"prompt":"p"})");
  EXPECT_TRUE(a.is_error) << a.text;
  // Not even an empty "generated" folder may be created beyond the link.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

}  // namespace
}  // namespace tolvo::agent::tools::web
