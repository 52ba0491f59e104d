/*
 * Cuts a byte stream into lines and builds events from their fields. Each feed scans its chunk for
 * line ends and hands complete lines to line(), while an unfinished tail waits in line_ for the
 * next chunk. Event data stays a view into the chunk as long as it can and is copied into event_
 * when a second data line arrives or the chunk ends. Chunks must be fed in body order.
 */
#include "lib/http/sse.h"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace tolvo::http {

namespace {

constexpr std::string_view kTooLong = "server-sent {} longer than {} bytes";

// The first LF or CR in [p, end), or `end`: one pass with SSE2, sixty-four
// bytes at a time, then sixteen.
const char* find_line_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  // Bit i: byte at + i ends a line.
  auto ends = [&](const char* at) -> uint64_t {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
  };
  while (end - p >= 64) {
    // Each block fills 16 bits of its own, so bit i stands for p + i and the lowest set bit is the
    // first line end. A hit at bit 18 lies in the second block.
    uint64_t hits = ends(p) | ends(p + 16) << 16 | ends(p + 32) << 32 | ends(p + 48) << 48;
    if (hits != 0) return p + std::countr_zero(hits);
    p += 64;
  }
  while (end - p >= 16) {
    uint64_t hits = ends(p);
    if (hits != 0) return p + std::countr_zero(hits);
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    if (*p == '\n' || *p == '\r') return p;
  }
  return end;
}

}  // namespace

Status SseReader::too_long(std::string_view what) {
  // The stored message doubles as the failed flag that feed tests on entry.
  failure_ = fmt::format(kTooLong, what, max_bytes_);
  reset_event();
  line_.clear();
  line_.shrink_to_fit();
  return fail(failure_);
}

Status SseReader::feed(std::string_view chunk, std::vector<SseEvent>* out) {
  return feed(chunk, [out](std::string_view event, std::string_view data) {
    out->push_back(SseEvent{std::string(event), std::string(data)});
  });
}

Status SseReader::feed(std::string_view chunk, const OnEvent& on_event) {
  if (!failure_.empty()) return fail(failure_);
  size_t pos = 0;
  // An empty chunk leaves the flag set, so the LF may still come in a later one.
  if (skip_lf_ && !chunk.empty()) {
    if (chunk[0] == '\n') pos = 1;
    skip_lf_ = false;
  }
  while (pos < chunk.size()) {
    const char* begin = chunk.data() + pos;
    const char* end = chunk.data() + chunk.size();
    const char* p = find_line_end(begin, end);
    if (p == end) {
      // Checked before appending, so line_ never holds more than max_bytes_.
      if (line_.size() + (end - begin) > max_bytes_) return too_long("line");
      line_.append(begin, end);
      break;
    }
    std::string_view text(begin, p - begin);
    if (line_.size() + text.size() > max_bytes_) return too_long("line");
    if (line_.empty()) {
      line(text, true, on_event);
    } else {
      line_.append(text);
      // Passed as not stable because line_ is cleared right after, which would leave a view
      // dangling.
      line(line_, false, on_event);
      line_.clear();
    }
    // Joining LFs count too: with a limit of 16, four-byte data lines give 4, 9, 14, then 19,
    // which fails.
    if (has_data_ && (use_view_ ? view_.size() : event_.data.size()) > max_bytes_) return too_long("event");
    pos = p - chunk.data() + 1;
    if (*p == '\r') {
      if (pos < chunk.size()) {
        if (chunk[pos] == '\n') ++pos;
      } else {
        skip_lf_ = true;
      }
    }
  }
  // The chunk goes away after this call: keep a pending event's data.
  if (use_view_) {
    event_.data.assign(view_);
    use_view_ = false;
  }
  return {};
}

void SseReader::line(std::string_view line, bool stable, const OnEvent& on_event) {
  if (line.empty()) {
    // A blank line without data calls nothing, but the reset still discards an event type read
    // before it.
    if (has_data_) on_event(event_.event, use_view_ ? view_ : std::string_view(event_.data));
    reset_event();
    return;
  }
  if (line[0] == ':') return;
  std::string_view field;
  std::string_view value;
  if (line.starts_with("data:")) {  // the common line, without a search for the colon
    field = line.substr(0, 4);
    value = line.substr(5);
  } else {
    size_t colon = line.find(':');
    field = line.substr(0, colon);
    // A line without a colon is all field name with an empty value, so a bare "data" adds an empty
    // data line.
    if (colon != std::string_view::npos) value = line.substr(colon + 1);
  }
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (!has_data_ && stable) {
      view_ = value;
      use_view_ = true;
    } else {
      // A second data line needs joined storage, so the first is copied out of the chunk before
      // anything is appended.
      if (use_view_) {
        event_.data.assign(view_);
        use_view_ = false;
      }
      // Tests has_data_ rather than the length, so an empty first data line still gets its LF.
      if (has_data_) event_.data.push_back('\n');
      event_.data.append(value);
    }
    has_data_ = true;
  } else if (field == "event") {
    event_.event.assign(value);
  }
}

void SseReader::reset_event() {
  event_.event.clear();
  event_.data.clear();
  has_data_ = false;
  use_view_ = false;
}

}  // namespace tolvo::http
