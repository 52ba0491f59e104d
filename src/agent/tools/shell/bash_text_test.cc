#include "src/agent/tools/shell/bash_text.h"

#include <sys/wait.h>

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tolvo::agent::tools::shell::bash {
namespace {

TEST(StripAnsi, RemovesWhatThePatternMatches) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b]0;title", "a0;title"},  // never ended: only ESC and "]" go
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"\x1b[", ""},      // "[" ends an escape of the third form
      {"a\x1b", "a\x1b"},  // an escape without a final character stays
      {"\x1b\x01", "\x1b\x01"},
      {"\x1b(" "Bx", "x"},
      {"\x1b[?25l\x1b[2J\x1b[H" "ok", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

// The scanner agrees with the pattern itself on text made of the characters
// that matter to it.
TEST(StripAnsi, AgreesWithTheRegularExpression) {
  const RE2 re{std::string(kAnsiEscapePattern)};
  ASSERT_TRUE(re.ok()) << re.error();
  const std::string alphabet[] = {"\x1b", "[", "]", "\\", "\x07", "0", "9", ";", "?", " ", "/", "@", "m", "~",
                                  "a",    "\xc3\xa9", "\n", "\x7f"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % std::size(alphabet)];
    std::string want = text;
    RE2::GlobalReplace(&want, re, "");
    ASSERT_EQ(strip_ansi(text), want) << testing::PrintToString(text);
  }
}

TEST(CutMiddle, KeepsHeadAndTailOnCharacterBoundaries) {
  const std::string e = "\xc3\xa9";  // two bytes
  struct Case {
    std::string name, in;
    std::uint64_t unseen;
    std::string out;
  };
  const Case cases[] = {
      {"at the limit", std::string(32768, 'a'), 0, std::string(32768, 'a')},
      {"one byte over", std::string(32769, 'a'), 0,
       std::string(8192, 'a') + "\n\u2026[1 bytes of output cut]\u2026\n" + std::string(24576, 'a')},
      // A character across byte 8192 and one across the tail's first byte
      // both go with the cut part.
      {"characters at both cuts", std::string(8191, 'a') + e + std::string(10, 'c') + e + std::string(24575, 'd'), 0,
       std::string(8191, 'a') + "\n\u2026[14 bytes of output cut]\u2026\n" + std::string(24575, 'd')},
      // Bytes a bounded read dropped count with the cut ones, even when the
      // kept text alone would need no cut.
      {"dropped before and cut now", std::string(40000, 'a'), 3000000000ull,
       std::string(8192, 'a') + "\n\u2026[3000007232 bytes of output cut]\u2026\n" + std::string(24576, 'a')},
      {"dropped but short", "ab", 7, "ab\n\u2026[7 bytes of output cut]\u2026\n"},
  };
  for (const Case& c : cases) EXPECT_TRUE(cut_middle(c.in, 8192, 24576, c.unseen) == c.out) << c.name;
}

TEST(ExitNote, NamesCodesAndSignals) {
  struct Case {
    int raw;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {W_EXITCODE(0, 0), std::nullopt},
      {W_EXITCODE(1, 0), "Exit code: 1"},
      {W_EXITCODE(126, 0), "Exit code: 126"},
      {W_EXITCODE(0, 9), "Killed by signal 9 (SIGKILL)"},
      {W_EXITCODE(0, 15), "Killed by signal 15 (SIGTERM)"},
      {W_EXITCODE(0, 1), "Killed by signal 1"},
      {W_STOPCODE(19), "Exit code: -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(exit_note(sandbox::ExitStatus{c.raw}), c.note) << c.raw;
}

}  // namespace
}  // namespace tolvo::agent::tools::shell::bash
