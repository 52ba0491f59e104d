/*
 * Runs the read tool through its gate against real files in a temporary root, comparing whole
 * answers, error texts included. The fixture lays out the files, and its helper builds a new tool
 * with a new state for each call, so the table rows cannot influence one another. The
 * deduplication test goes another way: it keeps one state across a read and a write tool, because
 * what it checks is how earlier calls change later ones.
 */
#include "src/agent/tools/files/read.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/agent/tools/tool_test_support.h"
#include "src/agent/tools/files/write.h"

namespace tolvo::agent::tools::files {
namespace {

using testing::Answer;
using testing::err;
using testing::ok;

class Read : public ::testing::Test {
 protected:
  Read() {
    root_.file("three.txt", "one\ntwo\nthree");
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += std::to_string(i) + "\n";
    root_.file("ten.txt", ten);
    root_.file("empty.txt", "");
    // Two lines end in "\r\n" and the third has a lone "\r" inside it, which must neither split
    // the line nor be dropped.
    root_.file("crlf.txt", "a\r\nb\r\nlone\rcr\r\n");
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so the whole file is refused although
    // its first line is plain text.
    root_.file("bad.txt", "ok\n\xff\xfe\n");
    // A name that is nothing but an extension does not count as an image, so this one is read as
    // text.
    root_.file(".png", "p");
    root_.file("sub/inner.txt", "x");
    // Exactly the helper's default cap of 8192 bytes, which is still allowed; over.txt is one byte
    // longer and refused.
    root_.file("limit.txt", std::string(8192, 's'));
    root_.file("over.txt", std::string(8193, 's'));
    ::mkfifo((root_.path() / "fifo").c_str(), 0600);
  }
  // The gate is the fixture's, but the state is new each time, so even with dedupe on, a window
  // read by an earlier call would not be blocked here.
  Answer read(const std::string& args, bool dedupe = false, uint64_t max = 8192) {
    Gated<ReadTool> tool(ReadTool(root_.path(), {}, ToolState(dedupe), max), gate_);
    return runner_.call(tool, args);
  }

  testing::TempRoot root_{"read_test"};
  testing::ToolRunner runner_;
  ToolGate gate_;
};

// Covers the edges of the window (offset 0, past the end, limit 0, the largest limit) and the
// refusals. pics/x.PNG is never created, so its row also shows that the name is judged before the
// file is looked for.
TEST_F(Read, AnswersByTable) {
  const struct {
    const char* args;
    Answer answer;
  } cases[] = {
      {R"({"path":"three.txt"})", ok("File: three.txt (3 lines total, showing lines 1-3)\n\none\ntwo\nthree")},
      {R"({"path":"three.txt","offset":0})", ok("File: three.txt (3 lines total, showing lines 1-3)\n\none\ntwo\nthree")},
      {R"({"path":"three.txt","offset":1,"limit":null})",
       ok("File: three.txt (3 lines total, showing lines 1-3)\n\none\ntwo\nthree")},
      {R"({"path":"three.txt","offset":2,"limit":1})", ok("File: three.txt (3 lines total, showing lines 2-2)\n\ntwo")},
      {R"({"path":"ten.txt","offset":10})", ok("File: ten.txt (10 lines total, showing lines 10-10)\n\n10")},
      {R"({"path":"ten.txt","offset":11})", err("`ten.txt` has 10 lines; offset 11 is past the end.")},
      {R"({"path":"ten.txt","offset":4,"limit":0})", ok("File: ten.txt (10 lines total, showing lines 4-3)\n\n")},
      {R"({"path":"ten.txt","offset":9,"limit":18446744073709551615})",
       ok("File: ten.txt (10 lines total, showing lines 9-10)\n\n9\n10")},
      {R"({"path":"empty.txt","offset":5})", ok("File: empty.txt (0 lines total, showing lines 5-0)\n\n")},
      {R"({"path":"crlf.txt"})", ok("File: crlf.txt (3 lines total, showing lines 1-3)\n\na\nb\nlone\rcr")},
      {R"({"path":".png"})", ok("File: .png (1 lines total, showing lines 1-1)\n\np")},
      {R"({"path":"limit.txt"})", ok("File: limit.txt (1 lines total, showing lines 1-1)\n\n" + std::string(8192, 's'))},
      {R"({"path":"over.txt"})", err("File too large (8193 bytes). Maximum allowed file size is 8192 bytes.")},
      {R"({"path":"pics/x.PNG"})",
       err("File `pics/x.PNG` is an image. When the user attaches it with <<file:…>>, it is already included as a "
           "vision input in the message — look at the image content directly. Do not try to read or decode the "
           "binary with tools or scripts.")},
      {R"({"path":"bad.txt"})",
       err("File `bad.txt` is not valid UTF-8 text and cannot be read as text. If it is an image the user attached, "
           "it should already be available as a vision input — describe it from the message content instead.")},
      {R"({"path":"sub"})", err("Is a directory (os error 21)")},
      {R"({"path":"fifo"})", err("not a regular file")},
      {R"({"path":"missing.txt"})", err("File not found.")},
      {R"({"path":"../x"})", err("path must not escape project root")},
      {R"({"offset":1})", err("failed to parse tool arguments: missing field `path`")},
      {R"({"path":"ten.txt","offset":-1})",
       err("failed to parse tool arguments: invalid type: integer `-1`, expected u64 for field `offset`")},
  };
  // Expectations rather than assertions, with the arguments printed, so one failing row is named
  // and the rest still run.
  for (const auto& c : cases) EXPECT_EQ(read(c.args), c.answer) << c.args;
}

// The size is checked before the kind: a folder over the cap is refused as
// too large, not as a folder.
TEST_F(Read, AFolderOverTheCapIsTooLarge) {
  struct stat st {};
  ASSERT_EQ(::stat((root_.path() / "sub").c_str(), &st), 0);
  // A size of 0 would make the cap below, size - 1, wrap to the largest value.
  if (st.st_size == 0) GTEST_SKIP() << "this file system gives folders no size";
  const auto size = static_cast<uint64_t>(st.st_size);
  // The cap is one byte under the folder's own size, the smallest difference that must trigger the
  // size error.
  EXPECT_EQ(read(R"({"path":"sub"})", false, size - 1),
            err("File too large (" + std::to_string(size) + " bytes). Maximum allowed file size is " +
                std::to_string(size - 1) + " bytes."));
}

TEST_F(Read, LongResultsAreCutWithTheNote) {
  // The file cap is raised to 1 MiB so that only the limit on results acts. The header counts
  // towards it: at 51 bytes it leaves room for 65485 of the 70000 letters, and the note gives the
  // full length as 70051.
  root_.file("long.txt", std::string(70000, 'a'));
  const Answer a = read(R"({"path":"long.txt"})", false, 1 << 20);
  const std::string header = "File: long.txt (1 lines total, showing lines 1-1)\n\n";
  EXPECT_FALSE(a.is_error);
  EXPECT_EQ(a.text, header + std::string(65536 - header.size(), 'a') + "\n…[tool result truncated " +
                        std::to_string(header.size() + 70000) + " → 65536 chars; re-run the tool for the rest]");
}

TEST_F(Read, DedupeRefusesAnUnchangedWindowUntilItIsWritten) {
  // Both tools are built from this one state, so the write tool's change must reach the read
  // tool's record of windows.
  const ToolState state(true);
  Gated<ReadTool> tool(ReadTool(root_.path(), {}, state, 1 << 20), gate_);
  Gated<WriteTool> write(WriteTool(root_.path(), {}, state, 1 << 20), gate_);
  EXPECT_FALSE(runner_.call(tool, R"({"path":"ten.txt"})").is_error);
  // offset 0 and 1, an absent limit and 2000 are one window.
  EXPECT_EQ(runner_.call(tool, R"({"path":"ten.txt","offset":1,"limit":2000})"),
            err("read blocked: ten.txt (lines 1-2000) was already read and has not been modified since. Use the "
                "previous result or read a different section."));
  EXPECT_FALSE(runner_.call(tool, R"({"path":"ten.txt","offset":2})").is_error);
  // A failed read counts as done.
  EXPECT_EQ(runner_.call(tool, R"({"path":"new.txt"})"), err("File not found."));
  // The refusal now comes from the state and not from the missing file, so the text differs from
  // the first answer.
  EXPECT_TRUE(runner_.call(tool, R"({"path":"new.txt"})").text.starts_with("read blocked: new.txt"));
  // Writing the file through the tool lifts the block, and the same window is then read afresh.
  EXPECT_FALSE(runner_.call(write, R"({"path":"new.txt","content":"n"})").is_error);
  EXPECT_EQ(runner_.call(tool, R"({"path":"new.txt"})"), ok("File: new.txt (1 lines total, showing lines 1-1)\n\nn"));
}

}  // namespace
}  // namespace tolvo::agent::tools::files
