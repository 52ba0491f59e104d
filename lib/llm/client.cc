#include "lib/llm/client.h"

#include "lib/llm/serialize.h"

namespace tolvo::llm {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kCompletionsPath = "/chat/completions";
constexpr std::string_view kReadFailed = "error reading model stream";
// A body that ends with neither a finish reason nor `[DONE]` was cut short,
// however cleanly its connection closed.
constexpr std::string_view kTruncated = "the stream ended before the model finished its answer";
// An error body is quoted only in part: reading more would buffer a large
// body whole, and wait for ever on one that does not end.
constexpr size_t kMaxErrorBody = 64 * 1024;

}  // namespace

Client::Client(std::shared_ptr<http::Client> http, std::string base_url, std::string api_key, size_t max_answer,
               std::shared_ptr<SpareTexts> rooms)
    : http_(std::move(http)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      max_answer_(max_answer),
      rooms_(std::move(rooms)) {}

http::Request Client::make(const Request& request) const {
  http::Request r;
  r.method = "POST";
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  r.url = std::string(base) + std::string(kCompletionsPath);
  r.headers.push_back({"content-type", "application/json"});
  r.headers.push_back({"authorization", "Bearer " + api_key_});
  if (request.stream) r.headers.push_back({"accept", "text/event-stream"});
  r.body = serialize_request(request);
  return r;
}

awaitable<Result<ChatStream>> Client::stream(const Request& request) const {
  http::Request http_request = request.stream ? make(request) : make([&] {
    Request streamed = request;
    streamed.stream = true;
    return streamed;
  }());
  auto response = co_await http_->open(std::move(http_request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  int status = response->status();
  if (status < 200 || status >= 300) {
    std::string body;
    while (body.size() < kMaxErrorBody) {
      auto got = co_await response->read();
      if (!got || !*got) break;
      body += **got;
    }
    co_return std::unexpected(api_error(status, body));
  }
  co_return ChatStream(std::move(*response), max_answer_, rooms_);
}

awaitable<Result<Completion>> Client::complete(Request request) const {
  request.stream = false;
  http::Request http_request = make(request);
  auto response = co_await http_->open(std::move(http_request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  const int status = response->status();
  const bool ok = status >= 200 && status < 300;
  // The body is JSON around the answer: room for the answer escaped, and no more.
  const size_t limit = ok ? max_answer_ / 2 * 3 + kMaxErrorBody : kMaxErrorBody;
  std::string body;
  for (;;) {
    auto got = co_await response->read();
    if (!got) co_return std::unexpected(std::move(got.error()).context(std::string(kReadFailed)));
    if (!*got) break;
    const std::string& piece = **got;
    if (piece.size() > limit - body.size()) {
      if (ok) co_return fail(Error::with_cause(AnswerTooLong{max_answer_}, std::string(kAnswerTooLong)));
      body.append(piece, 0, limit - body.size());
      break;
    }
    body += piece;
  }
  if (!ok) co_return std::unexpected(api_error(status, body));
  co_return decode_completion(body);
}

awaitable<Result<std::optional<StreamEvent>>> ChatStream::next() {
  for (;;) {
    if (next_pending_ < pending_.size()) co_return std::optional<StreamEvent>(std::move(pending_[next_pending_++]));
    pending_.clear();
    next_pending_ = 0;
    if (error_) {
      Error e = std::move(*error_);
      error_.reset();
      done_ = true;  // nothing more is read from a failed stream
      co_return std::unexpected(std::move(e));
    }
    if (done_ || ended_) {
      // Nothing after `[DONE]` matters, and a proxy may hold the connection
      // open behind it: release the response instead of reading on. A body
      // that has already ended hands its connection back to the pool.
      http::Response released(std::move(response_));
      co_return std::optional<StreamEvent>();
    }
    Result<bool> got = co_await response_.read(&chunk_);
    if (!got) co_return std::unexpected(std::move(got.error()).context(std::string(kReadFailed)));
    if (!*got) {
      reader_.finish();
      ended_ = true;
      if (!done_ && !error_ && !decoder_.finished()) {
        error_ = Error::msg(std::string(kTruncated)).context(std::string(kReadFailed));
      }
      continue;
    }
    decoder_.expect(chunk_.size());
    Status fed = reader_.feed(chunk_, [this](std::string_view, std::string_view data) {
      if (done_ || error_) return;
      if (http::is_done_sentinel(data)) {
        done_ = true;
        return;
      }
      if (auto st = decoder_.decode(data, &pending_); !st) error_ = std::move(st.error());
    });
    if (!fed && !done_ && !error_) error_ = std::move(fed.error()).context(std::string(kReadFailed));
  }
}

}  // namespace tolvo::llm
