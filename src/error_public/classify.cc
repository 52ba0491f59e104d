#include "src/error_public/classify.h"

#include <initializer_list>

#include <utf8proc.h>

#include "lib/base/utf8.h"
#include "src/error_public/markers.h"
#include "src/telemetry/redact.h"

namespace tolvo::error_public {
namespace {

constexpr std::string_view kGitFallback = "Couldn't complete the git operation. Try again.";
constexpr std::string_view kRunFallbackTool = "Couldn't complete this action. Try again.";
constexpr std::string_view kRunFallback = "The agent run failed. Try again.";
constexpr std::string_view kGitPush =
    "Couldn't push to GitHub. Check the repository connection and try again.";
constexpr std::string_view kTimeoutTool =
    "The request timed out. It may still have completed: check its effect before retrying.";
constexpr std::string_view kTimeout = "The request timed out. Try again.";
constexpr std::string_view kUnreachable = "Couldn't reach workspace services. Try again.";

constexpr size_t kLimit = 240;

using Needles = std::initializer_list<std::string_view>;

// One needle group: substring needles, status codes found with has_status, the
// message. Needles of one group share a message, so their order is immaterial.
struct Group {
  ErrorKind kind;
  Needles needles;
  Needles statuses;
  std::string_view message;
};

const Group kGroups[] = {
    {ErrorKind::Git,
     {"authentication failed", "could not read username", "invalid username or password",
      "permission denied (publickey)", "bad credentials", "403 forbidden"},
     {"401"},
     "Couldn't authenticate with GitHub. Reconnect the GitHub integration."},
    {ErrorKind::Git, {"repository not found"}, {}, "Repository not found. Check the repository connection."},
    {ErrorKind::Git, {"nothing to commit"}, {}, "Nothing to commit."},
    {ErrorKind::Git, {"not a git repository"}, {}, "This project is not a git repository."},
    {ErrorKind::Git, {"merge conflict", "conflict"}, {},
     "Merge conflict. Resolve the conflicting files and try again."},
    {ErrorKind::Git, {"non-fast-forward", "fetch first"}, {},
     "The branch moved on the remote. Pull the latest changes and try again."},
    {ErrorKind::Run, {"rate limit", "too many requests"}, {"429"},
     "The model is rate-limited. Try again in a moment."},
    {ErrorKind::Run, {"context length", "maximum context", "too many tokens"}, {},
     "The conversation is too long for this model."},
    {ErrorKind::Run, {"budget has been exceeded", "exceeded budget", "budget exceeded"}, {},
     "The workspace has reached its model spending limit."},
    {ErrorKind::Run,
     {"not allowed to access model", "no access to model", "model not found", "invalid model"}, {},
     "This model isn't enabled for this workspace."},
    {ErrorKind::Run,
     {"authentication error", "authentication failed", "invalid api key", "expired key",
      "unauthorized"},
     {"401", "403"},
     "The workspace's model credentials were rejected. Try again in a moment."},
    {ErrorKind::File, {"file not found", "no such file"}, {}, "File not found."},
    {ErrorKind::File, {"permission denied"}, {}, "Permission denied."},
};

// Needles that betray internals. The three library names follow what this
// system builds on: grpc++, our http:: namespace, and libcurl.
const Needles kInternal = {
    "grpc",         "transport error", "status: internal", "status code: internal",
    "rpc error",    "http::",          "curl",             "error trying to connect",
    "connection refused", "failed in '/", "failed in \"/",  "spawn git",
    "sql:",         "postgres",        "pq:",              "opensearch",
    "litellm",      "traceback",       "stack backtrace",
};

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view s, Needles needles) {
  for (std::string_view n : needles) {
    if (contains(s, n)) return true;
  }
  return false;
}

bool starts_with_any(std::string_view s, Needles prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The code point that ends just before byte `end` of valid UTF-8 `s`.
char32_t char_before(std::string_view s, size_t end) {
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return utf8::decode(s, &start);
}

// Full lower-casing: the simple mapping plus U+0130, the one code point whose
// unconditional lower case is two code points.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++pos;
      continue;
    }
    const char32_t c = utf8::decode(s, &pos);
    if (c == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    utf8::append(&out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

bool names_git(std::string_view lower) { return contains_any(lower, {"git ", "git:", "worktree"}); }

}  // namespace

bool has_status(std::string_view text, std::string_view status) {
  if (status.empty()) return false;
  for (size_t at = text.find(status); at != std::string_view::npos; at = text.find(status, at + 1)) {
    const size_t end = at + status.size();
    if (at > 0 && is_alphanumeric(char_before(text, at))) continue;
    if (end < text.size()) {
      size_t pos = end;
      if (is_alphanumeric(utf8::decode(text, &pos))) continue;
    }
    return true;
  }
  return false;
}

std::string_view fallback(ErrorKind kind, std::string_view lower, bool tool_context) {
  switch (kind) {
    case ErrorKind::Git:
      return kGitFallback;
    case ErrorKind::File:
    case ErrorKind::Other:
      if (names_git(lower)) return kGitFallback;
      break;
    case ErrorKind::Run:
      break;
  }
  return tool_context ? kRunFallbackTool : kRunFallback;
}

bool looks_internal(std::string_view lower, std::string_view trimmed, bool tool_context) {
  if (contains(trimmed, "x-access-token:")) return true;
  if (!tool_context && contains(lower, "os error")) return true;
  return contains_any(lower, kInternal);
}

std::string classify(ErrorKind kind, std::string_view raw, bool tool_context) {
  std::string repaired;
  if (!utf8::is_valid(raw)) {
    repaired = utf8::lossy(raw);
    raw = repaired;
  }
  const std::string_view t = utf8::trim(raw);
  if (t.empty()) return std::string(fallback(kind, "", tool_context));

  if (contains(t, PAUSED_MARKER) || t == "paused" || t.starts_with("paused:")) return std::string(t);
  if (contains(t, DENIED_MARKER) ||
      starts_with_any(t, {"denied", "Tool call denied", "Ask denied", "ToolCallError: denied"})) {
    return std::string(t);
  }

  const std::string l = lower(t);
  if (contains(t, "x-access-token:")) {
    return std::string(kind == ErrorKind::Git ? kGitPush : fallback(kind, l, tool_context));
  }
  if (contains_any(l, {"timeout", "timed out"})) {
    return std::string(tool_context ? kTimeoutTool : kTimeout);
  }
  if (contains_any(l, {"connection refused", "error trying to connect", "tcp connect error",
                       "dns error", "could not resolve host"})) {
    return std::string(kUnreachable);
  }
  for (const Group& g : kGroups) {
    if (g.kind != kind) continue;
    bool hit = contains_any(l, g.needles);
    for (std::string_view s : g.statuses) hit = hit || has_status(l, s);
    if (hit) return std::string(g.message);
  }
  if (looks_internal(l, t, tool_context)) return std::string(fallback(kind, l, tool_context));
  if (t.size() > (tool_context ? kToolTextLimit : kLimit)) {
    return std::string(fallback(kind, l, tool_context));
  }
  // The text is shown to the user: credentials of any URL in it stay hidden.
  return telemetry::redact_credentials(t);
}

}  // namespace tolvo::error_public
