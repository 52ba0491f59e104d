/*
 * Builds a list of timed spans behind one mutex and turns it into JSON. Starting a span appends an
 * entry and yields its index; a guard holds that index and uses it to add measurements and, when
 * dropped, to write the duration and error. Entries are only appended here, so an index keeps
 * naming the same span. The wall clock is read once, for the trace's own start; span times come
 * from the steady clock.
 */
#include "src/agent/trace.h"

#include "lib/json/strict.h"

namespace tolvo::agent::trace {

namespace {

// Cuts to whole milliseconds, so 1.9 ms gives 1. A reversed pair gives 0, since a negative count
// cast to unsigned would become huge.
uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to < from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

uint64_t wall_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

RunTrace::RunTrace() : state_(std::make_shared<std::pair<std::mutex, State>>()) {
  state_->second.started_at_ms = wall_ms_now();
  state_->second.start = std::chrono::steady_clock::now();
}

uint64_t RunTrace::elapsed_ms() const {
  return ms_between(state_->second.start, std::chrono::steady_clock::now());
}

std::optional<size_t> RunTrace::begin(std::string_view kind, std::string_view name) const {
  std::lock_guard lock(state_->first);
  State& st = state_->second;
  // With 2000 spans stored, indices 0 to 1999 are taken and the caller gets no index, which turns
  // its guard into one that does nothing.
  if (st.spans.size() >= kMaxSpans) return std::nullopt;
  Span span;
  span.kind = std::string(kind);
  span.name = std::string(name);
  span.start_ms = ms_between(st.start, std::chrono::steady_clock::now());
  st.spans.push_back(std::move(span));
  return st.spans.size() - 1;
}

void RunTrace::end(size_t index, const std::optional<std::string>& error) const {
  std::lock_guard lock(state_->first);
  State& st = state_->second;
  if (index >= st.spans.size()) return;
  Span& span = st.spans[index];
  const uint64_t now = ms_between(st.start, std::chrono::steady_clock::now());
  span.duration_ms = now >= span.start_ms ? now - span.start_ms : 0;
  // Copied even when empty, so ending a span without an error clears an earlier one.
  span.error = error;
}

SpanGuard RunTrace::span(std::string_view kind, std::string_view name) const {
  return SpanGuard(*this, std::string(kind), begin(kind, name));
}

std::string RunTrace::to_json() const {
  std::lock_guard lock(state_->first);
  const State& st = state_->second;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["started_at_ms"] = st.started_at_ms;
  nlohmann::ordered_json spans = nlohmann::ordered_json::array();
  for (const Span& s : st.spans) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = s.kind;
    j["name"] = s.name;
    j["start_ms"] = s.start_ms;
    // Absent fields are left out rather than written as null, so a span without a duration is
    // still open.
    if (s.duration_ms) j["duration_ms"] = *s.duration_ms;
    if (s.error) j["error"] = *s.error;
    if (!s.meta.empty()) j["meta"] = s.meta;
    spans.push_back(std::move(j));
  }
  doc["spans"] = std::move(spans);
  return json::dump(doc);
}

SpanGuard::SpanGuard(SpanGuard&& other) noexcept
    : trace_(other.trace_),
      kind_(std::move(other.kind_)),
      index_(std::exchange(other.index_, std::nullopt)),
      error_(std::move(other.error_)) {}

SpanGuard::~SpanGuard() {
  // Ending a span allocates; without memory it stays open in the trace
  // rather than the destructor throwing.
  try {
    if (index_) trace_.end(*index_, error_);
  } catch (...) {
  }
}

void SpanGuard::meta(std::string_view key, uint64_t value) {
  if (!index_) return;
  std::lock_guard lock(trace_.state_->first);
  State& st = trace_.state_->second;
  if (*index_ < st.spans.size()) st.spans[*index_].meta[std::string(key)] = value;
}

void SpanGuard::next(std::string_view name) {
  // The new span begins before the old one ends. At the limit the old span still ends, and the
  // guard then holds no index.
  std::optional<size_t> fresh = trace_.begin(kind_, name);
  if (index_) trace_.end(*index_, error_);
  index_ = fresh;
  error_.reset();
}

}  // namespace tolvo::agent::trace
