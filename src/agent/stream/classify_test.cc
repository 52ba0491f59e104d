/*
 * Checks the classifier, the denial normalizer and the text collector against tables of inputs and
 * wanted results. A last test sends an inline image through the collector into a temporary
 * tool-media store and looks for the file on disk.
 */
#include "src/agent/stream/classify.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/json/strict.h"
#include "src/error_public/markers.h"
#include "src/agent/tool_media/store.h"

namespace tolvo::agent::stream {
namespace {

using Kind = ToolResultKind;

// Two string views cannot be added with +, so the pieces are turned into strings first.
std::string with(std::string_view before, std::string_view marker, std::string_view after) {
  return std::string(before) + std::string(marker) + std::string(after);
}

// The near misses mark the edges of each form: "pausedx" lacks the colon, "Tool call denied" lacks
// the parenthesis, and "Denied" differs in case. A second line makes "Ask denied (user)" ordinary,
// yet a later line that starts with "ToolCallError: denied" still denies.
TEST(ClassifyToolResult, OrderedTests) {
  const struct {
    std::string text;
    Kind want;
  } cases[] = {
      {with("waiting ", PAUSED_MARKER, "call_1"), Kind::Paused},
      {with("", PAUSED_MARKER, "c") + "\n" + std::string(DENIED_MARKER), Kind::Paused},  // pause wins
      {"  ToolCallError: paused for input ", Kind::Paused},
      {"first line\nToolCallError: paused", Kind::Paused},
      {" paused ", Kind::Paused},
      {"paused: waiting", Kind::Paused},
      {"paused:", Kind::Paused},
      {"pausedx", Kind::Ordinary},
      {with("x ", DENIED_MARKER, ": no"), Kind::Denied},
      {" denied\n", Kind::Denied},
      {"ToolCallError: denied by policy", Kind::Denied},
      {"output\nToolCallError: denied", Kind::Denied},
      {"Tool call denied (policy)", Kind::Denied},
      {"Ask denied (user)", Kind::Denied},
      {"Tool call denied (policy)\nsecond line", Kind::Ordinary},
      {"Ask denied (user)\nmore", Kind::Ordinary},
      {"Tool call denied", Kind::Ordinary},
      {"Denied", Kind::Ordinary},
      {"", Kind::Ordinary},
      {"all good", Kind::Ordinary},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tool_result(c.text), c.want) << c.text;
}

// In ": \tnot allowed here " the strip of colons and spaces stops at the tab, and the trim after
// it removes the rest. Between two markers " : " shrinks to nothing, which gives the default text.
TEST(NormalizeDeniedToolOutput, Reasons) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {std::string(DENIED_MARKER), "Tool call denied by policy or user."},
      {with("", DENIED_MARKER, ": \tnot allowed here "), "not allowed here"},
      {with("", DENIED_MARKER, "first") + with(" ", DENIED_MARKER, "second"), "first"},
      {with("", DENIED_MARKER, " : ") + std::string(DENIED_MARKER), "Tool call denied by policy or user."},
      {"  denied  ", "Tool call denied by policy or user."},
      {"ToolCallError: denied", "Tool call denied by policy or user."},
      {"ToolCallError: denied: the user said no", "denied: the user said no"},
      {"ToolCallError: something else", "ToolCallError: something else"},
      {" Tool call denied (policy) ", "Tool call denied (policy)"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_denied_tool_output(c.text), c.want) << c.text;
}

// The results have already passed through the storage step, so these cases also show that short
// plain text leaves it unchanged.
TEST(CollectToolResultText, JoinsTextsSkipsImages) {
  const struct {
    std::vector<llm::ContentPart> parts;
    std::string want;
  } cases[] = {
      {{llm::TextPart{"a"}, llm::ImagePart{"image/png", "AAAA"}, llm::TextPart{"b"}}, "a\nb"},
      {{llm::TextPart{""}, llm::TextPart{"x"}}, "x"},  // an empty first piece adds nothing
      {{llm::TextPart{"x"}, llm::TextPart{""}}, "x\n"},
      {{llm::ImagePart{"image/png", "AAAA"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_tool_result_text(c.parts), c.want);
}

TEST(CollectToolResultText, ImagesInTheTextGoToTheStore) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path home = fs::temp_directory_path() / ("classify_test_" + std::to_string(::getpid()));
  fs::create_directories(home);
  agent::tool_media::set_store_home(home.native());
  // The explicit length 16 is needed because the literal contains zero bytes; without it the
  // string would end after the first 8. The filler only makes the data longer and is no real image
  // content.
  const std::string png = crypto::base64_encode(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, 'p'));

  const std::string got = collect_tool_result_text({llm::TextPart{"shot"}, llm::TextPart{"data:image/png;base64," + png}});
  const json::Json stored = json::Json::parse(got);
  // The two parts are joined with a line feed first, then the data URL in the joined text is
  // replaced by the note.
  EXPECT_EQ(stored["response"]["text"], "shot\n[image attached]");
  EXPECT_TRUE(fs::is_regular_file(stored["parts"][0]["path"].get<std::string>())) << got;
  // The encoded image must not remain anywhere in the stored text, not just be missing from the
  // response field.
  EXPECT_EQ(got.find(png), std::string::npos);
  // Unset before the directory goes, so the store no longer points at a removed path.
  agent::tool_media::set_store_home(std::nullopt);
  fs::remove_all(home);
}

}  // namespace
}  // namespace tolvo::agent::stream
