// Token counts of texts and messages (o200k_base, ordinary encoding; media
// parts count a flat 1,500), the counters that cache them, and the wire-form
// bytes of a request: a token never covers less than one byte, so a request
// whose bytes fit a limit fits it in tokens. Sums saturate.
//
// TokenCache: a run's cache of counts over text_tokens, so a session whose
// every request repeats its earlier messages asks for each long text's count
// once. Below it, text_tokens counts through the process-wide cache of
// session::count_tokens, so a text is tokenized once in the process.
// Thread-safe.
//
// KnownText: one text whose count the caller holds already (a run's answer,
// counted once, inside the run's transcript), answered without hashing or
// tokenizing it again; other texts go on to the next counter. Lives for one
// estimate; not thread-safe.
#ifndef TOLVO_SRC_AGENT_HISTORY_COUNT_H_
#define TOLVO_SRC_AGENT_HISTORY_COUNT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/llm/message.h"
#include "src/session/session.h"
#include "src/session/token_cache.h"

namespace tolvo::agent::history {

inline constexpr uint64_t kMediaTokens = 1500;
inline constexpr uint64_t kMessageTokens = 4;

// o200k_base tokens of `text`; 0 for the empty text without tokenizing.
uint64_t text_tokens(std::string_view text);

// How many texts text_tokens has handed to the tokenizer in this process.
uint64_t tokenizer_calls();

// `a + b`, saturating.
uint64_t saturating_add(uint64_t a, uint64_t b);

// value * pct / 100 in integer arithmetic, without overflow.
constexpr uint64_t percent_of(uint64_t value, uint64_t pct) { return value / 100 * pct + value % 100 * pct / 100; }

// The compact JSON text of a tool call's arguments; the text unchanged when
// it is not JSON.
std::string compact_arguments(std::string_view arguments);


class TokenCounter {
 public:
  virtual uint64_t tokens(std::string_view text) = 0;

 protected:
  ~TokenCounter() = default;
};

class TokenCache : public session::TokenCache, public TokenCounter {
 public:
  TokenCache();
  uint64_t tokens(std::string_view text) override { return session::TokenCache::tokens(text); }
};

class KnownText : public TokenCounter {
 public:
  // Texts other than known->text go to `next`, or to text_tokens without one.
  explicit KnownText(std::optional<session::CountedText> known, TokenCounter* next = nullptr)
      : known_(known), next_(next) {}

  // known->tokens for a text of the same bytes (compared, not hashed).
  uint64_t tokens(std::string_view text) override;

 private:
  std::optional<session::CountedText> known_;
  TokenCounter* next_;
};

// counter->tokens(text), or text_tokens(text) without a counter.
uint64_t counted_tokens(TokenCounter* counter, std::string_view text);

// 4 for the message plus its parts' tokens; long texts through `cache` when given.
uint64_t estimate_message_tokens(const llm::Message& message, TokenCounter* cache = nullptr);

// Tokens of a tool result's content parts; long texts through `cache` when given.
uint64_t tool_result_tokens(std::span<const llm::ContentPart> content, TokenCounter* cache = nullptr);

// The session's measured overhead, else the tokens of its latest summary, else 0.
uint64_t base_overhead(const session::Session& session);

// The request's wire-form JSON bytes: the tools' plus the messages'.
uint64_t request_bytes(std::span<const llm::Message> messages, std::string_view tools_json);

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_HISTORY_COUNT_H_
