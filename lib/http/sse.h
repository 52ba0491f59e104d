// Server-sent events reader: turns the bytes of an event-stream body, in
// chunks of any size, into events.
//
// It follows the event-stream line rules: lines end in LF, CRLF or CR (a CRLF
// split across two chunks is one line end), lines starting with ':' are
// comments (keep-alives), `data:` lines of one event are joined with LF, a
// blank line ends the event, and one optional space after the colon is dropped.
// Fields other than `data` and `event` are ignored.
//
// An event whose one data line lies inside the chunk being fed is handed out
// as a view into that chunk, without a copy.
//
// A line or an event longer than the reader's limit fails the stream: a peer
// that never ends a line must not grow memory without bound. After a failure
// every feed returns the same error.
//
// One reader belongs to one response body; it is not thread-safe.
#ifndef TOLVO_LIB_HTTP_SSE_H_
#define TOLVO_LIB_HTTP_SSE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tolvo::http {

struct SseEvent {
  std::string event;  // the `event:` field; empty for the default type
  std::string data;   // the `data:` lines joined with LF
};

// True for the `[DONE]` sentinel that ends an OpenAI-style stream.
inline bool is_done_sentinel(std::string_view data) { return data == "[DONE]"; }

// Far above any real chunk of a streamed reply.
inline constexpr size_t kMaxSseEventBytes = 16 << 20;

class SseReader {
 public:
  // `max_bytes` bounds a pending line and the data of one event.
  explicit SseReader(size_t max_bytes = kMaxSseEventBytes) : max_bytes_(max_bytes) {}

  // Called with (event type, data) for each completed event; the views are
  // valid only during the call.
  using OnEvent = std::function<void(std::string_view event, std::string_view data)>;

  // Feeds the next chunk of the body, calling `on_event` for each event it
  // completes; fails when a line or an event grows past the limit.
  Status feed(std::string_view chunk, const OnEvent& on_event);

  // Feeds the next chunk; appends the events it completes to `out`.
  Status feed(std::string_view chunk, std::vector<SseEvent>* out);

  // The body has ended: an event without its closing blank line is dropped,
  // as the event-stream rules say.
  void finish() {
    reset_event();
    line_.clear();
  }

 private:
  // `stable`: `line` points into the chunk being fed (not into `line_`).
  void line(std::string_view line, bool stable, const OnEvent& on_event);
  void reset_event();
  Status too_long(std::string_view what);

  const size_t max_bytes_;
  std::string failure_;    // set once a limit was passed; the stream is unusable

  std::string line_;       // a line not yet ended, carried to the next chunk
  bool skip_lf_ = false;   // the last chunk ended in CR: a leading LF is its pair
  bool has_data_ = false;  // the current event has at least one data line
  bool use_view_ = false;  // the event's data is `view_`, not `event_.data`
  std::string_view view_;  // data of the current event inside the chunk being fed
  SseEvent event_;         // the event being built
};

}  // namespace tolvo::http

#endif  // TOLVO_LIB_HTTP_SSE_H_
