// Server-sent events reader: turns the bytes of an event-stream body, in
// chunks of any size, into events.
//
// It follows the event-stream line rules: lines end in LF, CRLF or CR (a CRLF
// split across two chunks is one line end), lines starting with ':' are
// comments (keep-alives), `data:` lines of one event are joined with LF, a
// blank line ends the event, and one optional space after the colon is dropped.
// Fields other than `data` and `event` are ignored.
//
// One reader belongs to one response body; it is not thread-safe.
#ifndef TOLVO_LIB_HTTP_SSE_H_
#define TOLVO_LIB_HTTP_SSE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tolvo::http {

struct SseEvent {
  std::string event;  // the `event:` field; empty for the default type
  std::string data;   // the `data:` lines joined with LF
};

// True for the `[DONE]` sentinel that ends an OpenAI-style stream.
inline bool is_done_sentinel(std::string_view data) { return data == "[DONE]"; }

class SseReader {
 public:
  // Feeds the next chunk of the body; appends the events it completes to `out`.
  void feed(std::string_view chunk, std::vector<SseEvent>* out);

  // The body has ended: an event without its closing blank line is dropped,
  // as the event-stream rules say.
  void finish() { reset_event(); line_.clear(); }

 private:
  void line(std::string_view line, std::vector<SseEvent>* out);
  void reset_event();

  std::string line_;        // a line not yet ended, carried to the next chunk
  bool skip_lf_ = false;    // the last chunk ended in CR: a leading LF is its pair
  bool has_data_ = false;   // the current event has at least one data line
  SseEvent event_;          // the event being built
};

}  // namespace tolvo::http

#endif  // TOLVO_LIB_HTTP_SSE_H_
