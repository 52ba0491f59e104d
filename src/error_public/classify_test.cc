#include "src/error_public/classify.h"

#include <string>

#include <gtest/gtest.h>

#include "src/error_public/markers.h"

namespace tolvo::error_public {
namespace {

const std::string kGitFb = "Couldn't complete the git operation. Try again.";
const std::string kRunFb = "The agent run failed. Try again.";
const std::string kToolFb = "Couldn't complete this action. Try again.";
const std::string kGitAuth = "Couldn't authenticate with GitHub. Reconnect the GitHub integration.";
const std::string kRate = "The model is rate-limited. Try again in a moment.";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

constexpr ErrorKind G = ErrorKind::Git, R = ErrorKind::Run, F = ErrorKind::File,
                    O = ErrorKind::Other;

TEST(Classify, Table) {
  const std::string paused = std::string(PAUSED_MARKER) + "call_1";
  const std::string long_paused = paused + " traceback " + repeat("x", 2100);
  const std::string denied = "blocked " + std::string(DENIED_MARKER) + " by policy";
  const std::string harmless_241 = repeat("a", 241);
  const std::string e_acute_120 = repeat("\xC3\xA9", 120);  // 240 bytes
  const std::string e_acute_121 = repeat("\xC3\xA9", 121);  // 242 bytes
  const std::string tool_2000 = repeat("\xE2\x82\xAC", 666) + "ab";  // 2000 bytes
  const std::string tool_2001 = repeat("\xE2\x82\xAC", 667);         // 2001 bytes

  struct Case {
    const char* name;
    ErrorKind kind;
    std::string raw;
    bool tool;
    std::string want;
  } cases[] = {
      // 1-2: trim, empty.
      {"blanks run", R, " \t\n ", false, kRunFb},
      {"blanks git", G, "   ", false, kGitFb},
      {"blanks run tool", R, "\xE3\x80\x80", true, kToolFb},
      {"trimmed pass-through", R, "  short text\n", false, "short text"},
      // 3: pause markers, before every later step.
      {"paused marker trimmed", R, " \n" + long_paused + "\n ", false, long_paused},
      {"paused marker inside", F, "note " + paused, true, "note " + paused},
      {"paused word", R, "paused", false, "paused"},
      {"paused colon", R, "paused: waiting for ask", false, "paused: waiting for ask"},
      {"Paused capital", R, "Paused", false, "Paused"},
      {"paused letter goes on", R, "pausedx timed out", false, "The request timed out. Try again."},
      // 4: denial markers and case-sensitive prefixes.
      {"denied marker", R, denied + " traceback", false, denied + " traceback"},
      {"denied word", R, "denied", false, "denied"},
      {"deniedx passes", R, "deniedx traceback", false, "deniedx traceback"},
      {"tool call denied", F, "Tool call denied: rpc error", true, "Tool call denied: rpc error"},
      {"ask denied", R, "Ask denied by user, timed out", false, "Ask denied by user, timed out"},
      {"toolcallerror denied", R, "ToolCallError: denied grpc", false, "ToolCallError: denied grpc"},
      {"Denied capital goes on", R, "Denied: status: internal", false, kRunFb},
      // 6: token in a git URL, before the git groups.
      {"git push token", G, "could not read username x-access-token:abc@", false,
       "Couldn't push to GitHub. Check the repository connection and try again."},
      {"file git token", F, "git: https://x-access-token:abc@host", true, kGitFb},
      {"run token", R, "https://x-access-token:abc@host", false, kRunFb},
      {"token is case-sensitive", R, "X-Access-Token: ok", false, "X-Access-Token: ok"},
      // 7: time-out.
      {"run timed out", R, "request Timed Out", false, "The request timed out. Try again."},
      {"file timed out tool", F, "request timed out", true,
       "The request timed out. It may still have completed: check its effect before retrying."},
      {"timeout before refused", R, "timeout: connection refused", false,
       "The request timed out. Try again."},
      // 8: unreachable.
      {"refused", G, "Connection refused (os error 111)", false,
       "Couldn't reach workspace services. Try again."},
      {"dns", F, "dns error: no record", true, "Couldn't reach workspace services. Try again."},
      {"resolve", R, "Could not resolve host: x", false,
       "Couldn't reach workspace services. Try again."},
      // 9: needle groups by kind, in group order.
      {"git auth 401", G, "fatal: http 401 returned", false, kGitAuth},
      {"git 4010 not a status", G, "code 4010", false, "code 4010"},
      {"git conflict and 403", G, "conflict: 403 forbidden", false, kGitAuth},
      {"git repo not found", G, "ERROR: Repository not found.", false,
       "Repository not found. Check the repository connection."},
      {"git nothing", G, "nothing to commit, working tree clean", false, "Nothing to commit."},
      {"git not repo", G, "fatal: not a git repository", false,
       "This project is not a git repository."},
      {"git conflict", G, "CONFLICT (content)", false,
       "Merge conflict. Resolve the conflicting files and try again."},
      {"git nff", G, "rejected (fetch first)", false,
       "The branch moved on the remote. Pull the latest changes and try again."},
      {"git group not for run", R, "nothing to commit", false, "nothing to commit"},
      {"run 429 token", R, "HTTP [429]", false, kRate},
      {"run 4290", R, "code 4290", false, "code 4290"},
      {"run 429 before context", R, "429 context length", false, kRate},
      {"run context", R, "Maximum Context exceeded", false,
       "The conversation is too long for this model."},
      {"run budget", R, "budget exceeded", false,
       "The workspace has reached its model spending limit."},
      {"run model", R, "model not found: x", false, "This model isn't enabled for this workspace."},
      {"run 403", R, "status=403", false,
       "The workspace's model credentials were rejected. Try again in a moment."},
      {"run 403 after letter", R, "e403", false, "e403"},
      {"file no such file with os error", F, "No such file or directory (os error 2)", true,
       "File not found."},
      {"file permission", F, "Permission denied", true, "Permission denied."},
      {"other no groups", O, "Permission denied", false, "Permission denied"},
      {"group before internal", R, "grpc: rate limit reached", false, kRate},
      {"group before length", R, "429 " + repeat("z", 300), false, kRate},
      {"token before time-out", G, "x-access-token:t timed out", false,
       "Couldn't push to GitHub. Check the repository connection and try again."},
      {"time-out before groups", G, "conflict: timed out", false,
       "The request timed out. Try again."},
      // 10: internal texts.
      {"status internal", R, "Status: INTERNAL, boom", false, kRunFb},
      {"os error outside tool", F, "read failed (os error 5)", false, kRunFb},
      {"os error in tool", F, "read failed (os error 5)", true, "read failed (os error 5)"},
      {"other worktree spawn git", O, "spawn git in worktree failed", false, kGitFb},
      {"grpc", R, "grpc: channel closed", false, kRunFb},
      {"curl", F, "curl: (56) recv failure", true, kToolFb},
      {"http namespace", R, "tolvo::http::client failed", false, kRunFb},
      {"failed in quote", R, "failed in \"/src/a.c\"", false, kRunFb},
      {"traceback", R, "Traceback (most recent call last)", false, kRunFb},
      // 11: length limits in UTF-8 bytes.
      {"run 241 bytes", R, harmless_241, false, kRunFb},
      {"file tool 241 bytes", F, harmless_241, true, harmless_241},
      {"240 bytes two-byte chars", R, e_acute_120, false, e_acute_120},
      {"242 bytes two-byte chars", R, e_acute_121, false, kRunFb},
      {"tool exactly 2000", F, tool_2000, true, tool_2000},
      {"tool 2001", F, tool_2001, true, kToolFb},
      {"file long git text", F, "git: " + repeat("y", 240), false, kGitFb},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.kind, c.raw, c.tool), c.want) << c.name;
  }
}

TEST(Classify, PassedThroughTextHidesUrlCredentials) {
  EXPECT_EQ(classify(ErrorKind::Other, "clone of https://oauth2:glpat-123@gitlab.example/r.git refused", false),
            "clone of https://***@gitlab.example/r.git refused");
}

TEST(Classify, InvalidUtf8IsRepairedNotRejected) {
  EXPECT_EQ(classify(ErrorKind::Run, " bad \xFF byte ", false), "bad \xEF\xBF\xBD byte");
}

TEST(Classify, LowerCasingIsUnicode) {
  // KELVIN SIGN lower-cases to an ASCII k, so full lower-casing finds "too many tokens".
  EXPECT_EQ(classify(ErrorKind::Run, "TOO MANY TO\xE2\x84\xAA" "ENS", false),
            "The conversation is too long for this model.");
}

TEST(HasStatus, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"401", true},
      {"error 401", true},
      {"status=401 ", true},
      {"(401)", true},
      {"[401]", true},
      {"code:401", true},
      {"_401_", true},
      {"-401-", true},
      {"\"401\"", true},
      {"4011", false},
      {"a401", false},
      {"1401", false},
      {"4010 then 401", true},          // a later occurrence qualifies
      {"x401y 401", true},
      {"\xC3\xA9" "401", false},        // é before
      {"401\xD9\xA3", false},           // Arabic-Indic digit three after
      {"\xE2\x80\x94" "401", true},     // em dash before
      {"", false},
      {"40", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_status(c.text, "401"), c.want) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace tolvo::error_public
