// RunTrace: where the time of one turn went. Spans with a kind, a name, a
// start and a duration in milliseconds from the trace's start, an optional
// error and measurements; serialised with the run record as JSON.
//
// The drain loop makes one trace per claimed turn; the run's phases open
// spans on it; the agent loop's hooks add model and tool spans. RunTrace is a
// cheap handle: copies share one state behind a mutex, held only for single
// short updates, so any task or thread may use it.
#ifndef TOLVO_SRC_AGENT_TRACE_H_
#define TOLVO_SRC_AGENT_TRACE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::agent::trace {

inline constexpr size_t kMaxSpans = 2000;

struct Span {
  std::string kind;
  std::string name;
  uint64_t start_ms = 0;
  std::optional<uint64_t> duration_ms;  // absent while open
  std::optional<std::string> error;
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
};

struct State {
  uint64_t started_at_ms = 0;  // wall clock, ms since the Unix epoch
  std::chrono::steady_clock::time_point start;
  std::vector<Span> spans;             // at most kMaxSpans, in start order
  std::map<uint64_t, size_t> open_effects;  // agent loop effect id to span index
  std::optional<size_t> first_delta;   // model span waiting for its first delta
};

class SpanGuard;

class RunTrace {
 public:
  // A new trace started now, without spans.
  RunTrace();

  // Begins a span; it ends when the guard goes.
  SpanGuard span(std::string_view kind, std::string_view name) const;

  // {"started_at_ms":…,"spans":[…]}, compact.
  std::string to_json() const;

  // The shared state, for the hook callbacks.
  const std::shared_ptr<std::pair<std::mutex, State>>& shared() const { return state_; }

  // Milliseconds from the trace's start to now.
  uint64_t elapsed_ms() const;

 private:
  friend class SpanGuard;
  std::optional<size_t> begin(std::string_view kind, std::string_view name) const;
  void end(size_t index, const std::optional<std::string>& error) const;

  std::shared_ptr<std::pair<std::mutex, State>> state_;
};

// One open span. Movable, not copyable; ends its span once, when dropped.
// A guard of a span past the limit records nothing.
class SpanGuard {
 public:
  SpanGuard(SpanGuard&& other) noexcept;
  SpanGuard& operator=(SpanGuard&&) = delete;
  SpanGuard(const SpanGuard&) = delete;
  ~SpanGuard();

  // Stores `value` under `key` in the span's measurements.
  void meta(std::string_view key, uint64_t value);
  // Begins a span of the same kind named `name`, then ends this one.
  void next(std::string_view name);
  // The error text written when the span ends.
  void set_error(std::string error) { error_ = std::move(error); }

 private:
  friend class RunTrace;
  SpanGuard(RunTrace trace, std::string kind, std::optional<size_t> index)
      : trace_(std::move(trace)), kind_(std::move(kind)), index_(index) {}

  RunTrace trace_;
  std::string kind_;
  std::optional<size_t> index_;
  std::optional<std::string> error_;
};

}  // namespace tolvo::agent::trace

#endif  // TOLVO_SRC_AGENT_TRACE_H_
