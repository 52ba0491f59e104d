/*
 * Grows a session's history in memory and keeps its running token total. A count comes from the
 * caller, from a known text with the same bytes, or from one process-wide cache; add_message and
 * set_loaded_summary then raise the total with a saturating add. Session's own methods take no
 * lock, while the cache locks itself and the random bytes behind new ids are held per thread.
 */
#include "src/session/session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "lib/base/utf8.h"
#include "lib/bpe/o200k.h"
#include "src/session/token_cache.h"

namespace tolvo::session {
namespace {

constexpr char kRandomRefused[] = "session: the system's random source refused bytes for a message id\n";

// One table serves both directions, so writing and reading a role cannot disagree. A new role
// needs a row here, or role_text gives "" for it, which role_from_text does not read back.
constexpr struct {
  MessageRole role;
  std::string_view text;
} kRoles[] = {
    {MessageRole::User, "user"},         {MessageRole::Assistant, "assistant"},
    {MessageRole::System, "system"},     {MessageRole::Skill, "skill"},
    {MessageRole::ToolCall, "tool_call"}, {MessageRole::ToolResult, "tool_result"},
};

}  // namespace

std::string_view role_text(MessageRole role) {
  for (const auto& r : kRoles) {
    if (r.role == role) return r.text;
  }
  return "";
}

std::optional<MessageRole> role_from_text(std::string_view text) {
  for (const auto& r : kRoles) {
    if (r.text == text) return r.role;
  }
  return std::nullopt;
}

namespace {

TokenCache& process_counts() {
  static TokenCache* const counts = new TokenCache(bpe::count_tokens);  // never freed: used until exit
  return *counts;
}

}  // namespace

uint64_t count_tokens(std::string_view text) {
  if (text.empty()) return 0;
  return process_counts().tokens(text);
}

void prepare_count_tokens() { (void)process_counts(); }

bool holds_text(std::string_view text, const std::optional<CountedText>& known) {
  // With equal sizes, equal addresses already prove equal bytes, so a long text is compared byte
  // by byte only when it is a copy.
  return known && text.size() == known->text.size() && (text.data() == known->text.data() || text == known->text);
}

uint64_t count_tokens(std::string_view text, const std::optional<CountedText>& known) {
  return holds_text(text, known) ? known->tokens : count_tokens(text);
}

std::string format_rfc3339(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // Rounding down keeps the remainder in 0..999,999,999 even before 1970: -0.25 s gives -1 s and
  // 750,000,000 ns, where truncation would give a negative fraction.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string fraction;
  // Zero must be tested first, since it would pass the later tests too and print ".000".
  // 120,000,000 ns is whole milliseconds and gives ".120"; 10 ns fails every test and gives
  // ".000000010".
  if (nanos % 1'000'000'000 == 0) {
  } else if (nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

namespace {

// Fills `out` from this thread's block of random bytes, drawn from the
// generator a block at a time: one draw serves 32 ids.
void random_bytes(unsigned char* out, size_t n) {
  struct Block {
    unsigned char bytes[512];
    // A new thread's block starts as used up, so its first call draws.
    size_t used = sizeof bytes;
  };
  thread_local Block block;
  // Bytes too few for this request are dropped. n must not exceed 512, as nothing checks it again
  // after the refill.
  if (block.used + n > sizeof block.bytes) {
    if (RAND_bytes(block.bytes, sizeof block.bytes) != 1) {
      std::fputs(kRandomRefused, stderr);
      std::abort();
    }
    block.used = 0;
  }
  std::memcpy(out, block.bytes + block.used, n);
  block.used += n;
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Sets the version and variant bits and leaves the other 122 random: 0xFF becomes 0x4F here and
  // 0xBF in byte 8.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  out.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

SessionMessage counted_message(std::string id, MessageRole role, std::string content,
                               std::string created_at, std::string user_id, std::string sent_at,
                               const std::optional<CountedText>& known) {
  // Must come before content is moved into the result.
  const uint64_t tokens = count_tokens(content, known);
  return SessionMessage{std::move(id),      std::move(content), std::move(created_at),
                        std::move(user_id), std::move(sent_at), tokens,
                        role};
}

void Session::add_message(MessageRole role, std::string content, std::string user_id,
                          std::optional<uint64_t> tokens) {
  // Read once, so that the entry's created_at and last_active_at are equal.
  const std::string now = now_rfc3339();
  // A given 0 is taken as a count, not as absent.
  const uint64_t n = tokens ? *tokens : count_tokens(content);
  SessionMessage m{new_uuid_v4(), std::move(content), now, std::move(user_id), "", n, role};
  total_estimated_tokens = bpe::saturating_add(total_estimated_tokens, m.tokens);
  messages.push_back(std::move(m));
  last_active_at = now;
}

void Session::set_loaded_summary(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return;
  const uint64_t tokens = count_tokens(trimmed);
  // The summary's own count is not stored with it, so the total cannot later be rebuilt from the
  // summaries.
  summaries.push_back(Compaction{0, std::string(trimmed), now_rfc3339()});
  total_estimated_tokens = bpe::saturating_add(total_estimated_tokens, tokens);
}

void Session::set_model_transcript(std::vector<llm::Message> transcript) {
  if (messages.empty()) {
    model_transcript.reset();
    return;
  }
  // back() needs a non-empty list, which the early return ensures. The id and the size mark how
  // far into the history this transcript reaches.
  model_transcript = ModelTranscript{std::move(transcript), messages.back().id, messages.size()};
}

Session Session::for_model_history(std::string_view message_id) const {
  Session copy = clone();
  if (message_id.empty()) return copy;
  const auto matches = [message_id](const SessionMessage& m) { return m.id == message_id; };
  // With nothing removed the total stays as it was, summaries included. Otherwise it is summed
  // afresh, since a saturated total could not be corrected by subtraction.
  if (std::erase_if(copy.messages, matches) == 0) return copy;
  copy.total_estimated_tokens = 0;
  for (const SessionMessage& m : copy.messages) {
    copy.total_estimated_tokens = bpe::saturating_add(copy.total_estimated_tokens, m.tokens);
  }
  return copy;
}

}  // namespace tolvo::session
