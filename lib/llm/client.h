// OpenAI-compatible chat-completions client: streamed and non-streamed calls
// to `{base_url}/chat/completions` with the key as bearer authorization.
//
// The key, base URL and answer limit are plain settings of the client; the HTTP client (and
// with it the connection pool, default headers and retry policy) is shared.
// A Client is immutable and safe to use from many coroutines at once; a
// ChatStream belongs to the coroutine that reads it.
#ifndef TOLVO_LIB_LLM_CLIENT_H_
#define TOLVO_LIB_LLM_CLIENT_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/http/client.h"
#include "lib/http/sse.h"
#include "lib/llm/chunk_decoder.h"
#include "lib/llm/request.h"

namespace tolvo::llm {

// A streamed reply being read.
class ChatStream {
 public:
  // The next event; nullopt once the reply has ended. Waits honour cancellation.
  boost::asio::awaitable<Result<std::optional<StreamEvent>>> next();

  // The assembled reply, moved out; complete once next() has returned nullopt.
  Completion finish() { return decoder_.finish(); }

  ChatStream(http::Response response, size_t max_answer, std::shared_ptr<SpareTexts> rooms = nullptr)
      : response_(std::move(response)), decoder_(true, max_answer, std::move(rooms)) {}

 private:
  http::Response response_;
  http::SseReader reader_;
  std::string chunk_;  // the latest read of the body; its buffer goes back to the transfer
  ChunkDecoder decoder_;
  std::vector<StreamEvent> pending_;  // decoded, not yet handed out
  size_t next_pending_ = 0;
  std::optional<Error> error_;  // handed out once the events before it are
  bool done_ = false;           // `[DONE]` seen
  bool ended_ = false;          // the body has been read to its end
};

class Client {
 public:
  // `max_answer`: the bytes one streamed reply may carry; `rooms`: where
  // its long deltas take their rooms first (both as ChunkDecoder takes them).
  Client(std::shared_ptr<http::Client> http, std::string base_url, std::string api_key,
         size_t max_answer = kMaxAnswerBytes, std::shared_ptr<SpareTexts> rooms = nullptr);

  // Starts a streamed completion; returns once the response headers are in.
  // A non-success status becomes its error text (from the first 64 KiB of
  // the body), with the status kept. `request` is read before the first
  // wait (a request without `stream` set is sent as a streamed copy).
  boost::asio::awaitable<Result<ChatStream>> stream(const Request& request) const;

  // One non-streamed completion.
  boost::asio::awaitable<Result<Completion>> complete(Request request) const;

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<http::Client>& http() const { return http_; }

 private:
  http::Request make(const Request& request) const;

  std::shared_ptr<http::Client> http_;
  std::string base_url_;
  std::string api_key_;
  size_t max_answer_;
  std::shared_ptr<SpareTexts> rooms_;
};

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_CLIENT_H_
