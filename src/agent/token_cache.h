// Where the estimates (estimate.h, clear.h) get a text's token count.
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
#ifndef TOLVO_SRC_AGENT_TOKEN_CACHE_H_
#define TOLVO_SRC_AGENT_TOKEN_CACHE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/session/session.h"
#include "src/session/token_cache.h"

namespace tolvo::agent::history {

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

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_TOKEN_CACHE_H_
