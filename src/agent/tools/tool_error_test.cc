/*
 * Pins the exact strings and causes that ToolError yields for each kind. The table test covers
 * display() on both sides of its size limits, and later tests cover truncation, the cause chain,
 * the debug form and the conversion to a tool result. Expected texts are compared whole in most
 * places, so a change of wording in the classifier or the truncation note fails here.
 */
#include "src/agent/tools/tool_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "src/error_public/markers.h"

namespace tolvo::agent::tools {
namespace {

TEST(ToolError, DisplayByVariant) {
  // The blanks around the marker are deliberate: display() trims them but must keep the marker and
  // the call id, where ordinary text could be reworded.
  const std::string paused = "  " + std::string(PAUSED_MARKER) + "call_1 \n";
  const struct {
    // Among the Msg rows, empty, blank-only and 2001-byte texts fall back to the generic sentence,
    // while 2000 bytes still pass. The Verbatim rows show the contrast: outer spaces survive, and
    // 65536 bytes come back uncut.
    ToolError error;
    std::string display;
  } cases[] = {
      {ToolError::io(ENOENT), "File not found."},
      {ToolError::io(EACCES), "Permission denied."},
      {ToolError::io(EISDIR), "Is a directory (os error 21)"},
      {ToolError::io_other("background task failed"), "background task failed"},
      {ToolError::json("expected value at line 1 column 1"), "Invalid JSON in tool arguments."},
      {ToolError::msg(paused), std::string(PAUSED_MARKER) + "call_1"},
      {ToolError::msg(""), "Couldn't complete this action. Try again."},
      {ToolError::msg(" \t\n"), "Couldn't complete this action. Try again."},
      {ToolError::msg(std::string(2001, 'a')), "Couldn't complete this action. Try again."},
      {ToolError::msg(std::string(2000, 'a')), std::string(2000, 'a')},
      {ToolError::msg("command timed out after 60s"),
       "The request timed out. It may still have completed: check its effect before retrying."},
      {ToolError::msg("  no such file: a.txt "), "File not found."},
      {ToolError::msg(" Plain words. "), "Plain words."},
      {ToolError::verbatim(std::string(65536, 'v')), std::string(65536, 'v')},
      {ToolError::verbatim(" kept as is "), " kept as is "},
  };
  // The debug form names the failing row, since the loop gives no index.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
}

TEST(ToolError, VerbatimIsCutWithTheNote) {
  // One byte past the limit is enough to trigger the cut and the note.
  const std::string over = std::string(65537, 'v');
  EXPECT_EQ(ToolError::verbatim(over).display(),
            std::string(65536, 'v') + "\n…[tool result truncated 65537 → 65536 chars; re-run the tool for the rest]");
  // A 2-byte character across byte 65536 is dropped whole.
  const std::string straddle = std::string(65535, 'v') + "é" + "v";
  // The two-byte character fills bytes 65536 and 65537, so the cut falls back to 65535 bytes and
  // the note's line feed becomes byte 65536.
  EXPECT_EQ(ToolError::verbatim(straddle).display().substr(0, 65536), std::string(65535, 'v') + "\n");
}

TEST(ToolError, CauseAndDebug) {
  const ToolError io = ToolError::io(EACCES);
  ASSERT_TRUE(io.cause());
  // The lookup is by type, and the assertion stops the test before the next line dereferences a
  // null pointer.
  ASSERT_NE(io.cause()->find<IoError>(), nullptr);
  EXPECT_EQ(io.cause()->find<IoError>()->code, EACCES);
  EXPECT_EQ(ToolError::json("bad").cause()->message(), "bad");
  EXPECT_FALSE(ToolError::msg("m").cause());
  EXPECT_FALSE(ToolError::verbatim("v").cause());
  EXPECT_EQ(ToolError::msg("a\"b").debug(), R"(Msg("a\"b"))");
  EXPECT_EQ(ToolError::io(ENOENT).debug(), R"(Io(Os { code: 2, message: "No such file or directory" }))");
}

TEST(ToolError, ConversionCarriesTheDisplayText) {
  const llm::ToolOutput out = to_tool_output(ToolError::io(ENOENT));
  EXPECT_TRUE(out.is_error);
  // Must hold before content[0] is read.
  ASSERT_EQ(out.content.size(), 1u);
  EXPECT_EQ(std::get<llm::TextPart>(out.content[0]).text, "File not found.");
}

TEST(ToolError, FileTooLarge) {
  EXPECT_EQ(file_too_large_error(2097152, 1048576),
            "File too large (2097152 bytes). Maximum allowed file size is 1048576 bytes.");
}

}  // namespace
}  // namespace tolvo::agent::tools
