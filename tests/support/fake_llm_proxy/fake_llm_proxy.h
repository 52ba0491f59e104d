// A fake OpenAI-compatible LLM proxy on loopback, for tests and end-to-end runs.
//
// It serves scripted responses in order (then the default one), each written
// as HTTP/1.1 chunked writes so a client sees the chunking the script chose:
// SSE chat-completion chunks, a JSON body, an error status, a stall (stop
// sending and wait for the client to go away), a hold (stop sending until
// the test releases it), a cut connection, or a generated stream of any
// length (endless, or a given number of bytes). Every request is recorded
// (method, path, headers, body, route, arrival and end) for assertions.
//
// Routes let several agents share one proxy in any interleaving: a request
// that matches a route (its body's "prompt_cache_key", or a substring of the
// body; the first route added that matches) takes that route's queue, then
// the route's default, then the proxy's default. Other requests take the
// proxy's own queue.
//
// The server runs on a thread of its own; every public method is thread-safe.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_LLM_PROXY_FAKE_LLM_PROXY_H_
#define TOLVO_TESTS_SUPPORT_FAKE_LLM_PROXY_FAKE_LLM_PROXY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::fake_llm {

// A streamed body made as it is sent: chunks whose deltas carry text (or
// the arguments of one tool call, "write_file") in pieces of `piece` bytes,
// written about 64 KiB at a time; joined, the deltas are `pattern` repeated.
// With `bytes` set the deltas carry that many bytes (a few less when a
// pattern's character would be split at the end) and the reply ends as a
// model's does (finish reason, usage, [DONE]); without it the stream never
// ends.
struct GeneratedStream {
  std::optional<uint64_t> bytes;  // none: streams for ever
  bool arguments = false;         // the bytes go into a tool call's arguments
  size_t piece = 4096;            // delta bytes per chunk
  std::string pattern;            // the text repeated (empty: the proxy's own)
};

struct ScriptedResponse {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  std::vector<std::string> writes;          // the body, each element sent as one HTTP chunk
  std::chrono::milliseconds delay{0};        // pause before each write
  std::optional<size_t> stall_after;         // after this many writes: send nothing more
  std::optional<size_t> cut_after;           // after this many writes: close the connection
  // After this many writes: send nothing more until the route is released
  // (release()) or the client goes away.
  std::optional<size_t> hold_after;
  // Sent after `writes` instead of ending the body there.
  std::optional<GeneratedStream> generate;
};

// What a route matches; a field left empty is not checked, and a match
// needs every field that is set.
struct Match {
  std::string prompt_cache_key;  // equals the body's top-level "prompt_cache_key"
  std::string contains;          // occurs in the body
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string body;
  std::string route;  // the route that answered it; empty: the proxy's own queue
  std::chrono::steady_clock::time_point arrived;  // when the body had been read
  // When the response ended (last byte sent, connection cut, or client gone).
  // Recorded once the last write has returned, so a client may have read the
  // whole reply before: wait_ended() first.
  std::optional<std::chrono::steady_clock::time_point> ended;

  // The value of header `name` (lower case), or empty.
  std::string header(const std::string& name) const;
  // The body as JSON (null when it does not parse).
  nlohmann::json json() const;
};

class FakeLlmProxy {
 public:
  // Listens on 127.0.0.1 at `port` (0: an ephemeral port) and starts serving.
  explicit FakeLlmProxy(uint16_t port = 0);
  ~FakeLlmProxy();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/v1"
  std::string base_url() const;

  // Queues the response to the next request that has none yet.
  void push(ScriptedResponse response);
  // The response served when the queue is empty (initially a 500).
  void set_default(ScriptedResponse response);

  // Adds route `route`, tried after the routes added before it.
  void add_route(std::string route, Match match);
  // Queues the response to the route's next request that has none yet.
  void push(const std::string& route, ScriptedResponse response);
  // The response of the route's requests once its queue is empty (unset:
  // the proxy's default).
  void set_default(const std::string& route, ScriptedResponse response);
  // Lets one held response of `route` go on: the one held longest, or,
  // when none is held now, the next one to be held.
  void release(const std::string& route);

  std::vector<RecordedRequest> requests() const;
  // The requests answered by `route`, in arrival order.
  std::vector<RecordedRequest> requests(const std::string& route) const;
  // Waits until `requests().size()` reaches `n`; false on time-out.
  bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until `route` has had `n` requests; false on time-out.
  bool wait_requests(const std::string& route, size_t n, std::chrono::milliseconds timeout) const;
  // Waits until `n` responses of `route` have ended; false on time-out.
  bool wait_ended(const std::string& route, size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  size_t connections() const;
  // Connections that went away while a stalled or held response was
  // waiting, or during an endless generated stream.
  size_t stalled_disconnects() const;
  // Waits until `stalled_disconnects()` reaches `n`; false on time-out.
  bool wait_stalled_disconnects(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// One SSE event carrying `chunk` as its data.
std::string sse(const nlohmann::json& chunk);
// The `[DONE]` sentinel event.
std::string sse_done();

// A chat-completion chunk with the given delta (and finish reason).
nlohmann::json chunk(nlohmann::json delta, const char* finish_reason = nullptr);
// A final usage chunk.
nlohmann::json usage_chunk(int prompt, int completion, int cached = 0);

// A streamed reply of text deltas, one per write, then a stop, usage and [DONE].
ScriptedResponse text_stream(const std::vector<std::string>& writes, int prompt = 10, int completion = 5);
// A generated stream of `bytes` bytes of text (none: without end).
ScriptedResponse stream_bytes(std::optional<uint64_t> bytes, bool arguments = false);
// A JSON body with `status`.
ScriptedResponse json_response(int status, const nlohmann::json& body);
// A streamed reply with tool calls (id, name, arguments), each argument text
// split in two chunks, then finish reason "tool_calls", usage and [DONE].
ScriptedResponse tool_call_stream(const std::vector<std::array<std::string, 3>>& calls);

}  // namespace tolvo::fake_llm

#endif  // TOLVO_TESTS_SUPPORT_FAKE_LLM_PROXY_FAKE_LLM_PROXY_H_
