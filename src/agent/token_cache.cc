#include "src/agent/token_cache.h"

#include "src/agent/estimate.h"

namespace tolvo::agent::history {

TokenCache::TokenCache() : session::TokenCache(text_tokens) {}

uint64_t counted_tokens(TokenCache* cache, std::string_view text) {
  return cache != nullptr ? cache->tokens(text) : text_tokens(text);
}

}  // namespace tolvo::agent::history
