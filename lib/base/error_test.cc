/*
 * Pins down the exact text and lookup behaviour of Error and the fail() helper. The cases build
 * chains through the factories and context(), then compare message(), chain(), debug() and find()
 * with literal strings, so a change to separators, escapes or numbering shows up here.
 */
#include "lib/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

// A cause type known only to this test, which shows that find() works for types the library has
// never seen.
struct RpcStatus {
  int code;
};

TEST(Error, PlainMessage) {
  Error e = Error::msg("WORKSPACE_TOKEN environment variable is required");
  EXPECT_EQ(e.message(), "WORKSPACE_TOKEN environment variable is required");
  EXPECT_EQ(e.chain(), e.message());
  EXPECT_EQ(e.debug(), "\"WORKSPACE_TOKEN environment variable is required\"");
  EXPECT_EQ(e.depth(), 1u);
}

TEST(Error, ContextChainAndCauseAnywhere) {
  Error e = Error::with_cause(RpcStatus{16}, "workspace manager rpc failed: bad token (Unauthenticated)")
                .context("loading session")
                .context("drain failed");
  EXPECT_EQ(e.message(), "drain failed");
  EXPECT_EQ(e.chain(),
            "drain failed: loading session: workspace manager rpc failed: bad token (Unauthenticated)");
  // ASSERT and not EXPECT, so the test stops before the next line would dereference a null
  // pointer.
  ASSERT_NE(e.find<RpcStatus>(), nullptr);
  EXPECT_EQ(e.find<RpcStatus>()->code, 16);
  EXPECT_EQ(e.find<IoError>(), nullptr);
}

TEST(Error, ContextOnConstCopyLeavesOriginal) {
  const Error inner = Error::msg("inner");
  // `inner` is const, so this picks the copying overload of context().
  Error outer = inner.context("outer");
  EXPECT_EQ(inner.chain(), "inner");
  EXPECT_EQ(outer.chain(), "outer: inner");
}

TEST(Error, FromErrno) {
  Error e = Error::from_errno(ENOENT).context("opening /x");
  ASSERT_NE(e.find<IoError>(), nullptr);
  EXPECT_EQ(e.find<IoError>()->code, ENOENT);
  EXPECT_EQ(e.chain(), "opening /x: No such file or directory (os error 2)");
}

TEST(Error, DebugEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {std::string("nul\0x", 5), R"("nul\u{0}x")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"héllo", "\"héllo\""},
      {"c1\u0085\u009f \u00a0", "\"c1\\u{85}\\u{9f} \u00a0\""},
      {"ls\u2028ps\u2029\u2027", "\"ls\\u{2028}ps\\u{2029}\u2027\""},
      {"cut \xc2", "\"cut \xc2\""},
  };
  // The table includes U+2027, right beside the escaped U+2028, and a lone lead byte that must
  // survive. Printing the input names the failing case.
  for (const Case& c : cases) EXPECT_EQ(Error::msg(c.in).debug(), c.out) << c.in;
}

TEST(Error, DebugOfChainListsCauses) {
  Error e = Error::msg("root").context("middle").context("top");
  EXPECT_EQ(e.debug(), "\"top\"\n\nCaused by:\n    0: middle\n    1: root");
}

TEST(Result, FailHelper) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return fail("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "nope");
}

}  // namespace
}  // namespace tolvo
