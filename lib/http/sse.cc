#include "lib/http/sse.h"

#include <cstring>

namespace tolvo::http {

void SseReader::feed(std::string_view chunk, std::vector<SseEvent>* out) {
  size_t pos = 0;
  if (skip_lf_ && !chunk.empty()) {
    if (chunk[0] == '\n') pos = 1;
    skip_lf_ = false;
  }
  while (pos < chunk.size()) {
    // Scan for the next CR or LF; memchr-style loops keep this fast on long data lines.
    const char* begin = chunk.data() + pos;
    const char* end = chunk.data() + chunk.size();
    const char* p = begin;
    while (p != end && *p != '\n' && *p != '\r') ++p;
    if (p == end) {
      line_.append(begin, end);
      return;
    }
    std::string_view piece(begin, p - begin);
    if (line_.empty()) {
      line(piece, out);
    } else {
      line_.append(piece);
      line(line_, out);
      line_.clear();
    }
    pos = p - chunk.data() + 1;
    if (*p == '\r') {
      if (pos < chunk.size()) {
        if (chunk[pos] == '\n') ++pos;
      } else {
        skip_lf_ = true;
      }
    }
  }
}

void SseReader::line(std::string_view line, std::vector<SseEvent>* out) {
  if (line.empty()) {
    if (has_data_) out->push_back(std::move(event_));
    reset_event();
    return;
  }
  if (line[0] == ':') return;
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) event_.data.push_back('\n');
    event_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.event.assign(value);
  }
}

void SseReader::reset_event() {
  event_.event.clear();
  event_.data.clear();
  has_data_ = false;
}

}  // namespace tolvo::http
