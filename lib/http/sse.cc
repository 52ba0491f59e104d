#include "lib/http/sse.h"

#include <cstring>

#include <fmt/format.h>

namespace tolvo::http {

namespace {

constexpr std::string_view kTooLong = "server-sent {} longer than {} bytes";

}  // namespace

Status SseReader::too_long(std::string_view what) {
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
  if (skip_lf_ && !chunk.empty()) {
    if (chunk[0] == '\n') pos = 1;
    skip_lf_ = false;
  }
  while (pos < chunk.size()) {
    const char* begin = chunk.data() + pos;
    const char* end = chunk.data() + chunk.size();
    // memchr is vectorised; CR is rare, so it is searched only up to the LF.
    const char* p = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
    const char* cr = static_cast<const char*>(std::memchr(begin, '\r', (p != nullptr ? p : end) - begin));
    if (cr != nullptr) p = cr;
    if (p == nullptr) {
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
      line(line_, false, on_event);
      line_.clear();
    }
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
    if (has_data_) on_event(event_.event, use_view_ ? view_ : std::string_view(event_.data));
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
    if (!has_data_ && stable) {
      view_ = value;
      use_view_ = true;
    } else {
      if (use_view_) {
        event_.data.assign(view_);
        use_view_ = false;
      }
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
