// Test helpers: a scoped capture of the process's log lines, and an
// environment given as a map. For tests of any module that checks its log
// lines; not used by the host itself.
//
// A LogCapture's readers are safe from any thread; construct and destroy it on
// one.
#ifndef TOLVO_SRC_TELEMETRY_CAPTURE_H_
#define TOLVO_SRC_TELEMETRY_CAPTURE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/telemetry/init.h"
#include "src/telemetry/pipeline.h"
#include "src/telemetry/reporting_layer.h"
#include "src/telemetry/route.h"

namespace tolvo::telemetry {

// Records the log lines written while it lives: construction installs a
// pipeline that writes here (without colour), destruction puts back the one
// installed before. A line logged by another thread after destruction goes
// nowhere, so a capture may live on the stack of a test whose threads log on.
class LogCapture {
 public:
  // Captures with `filter`, carrying the reporting layers with `threshold`.
  explicit LogCapture(Filter filter = Filter::info(), LogsThreshold threshold = log::Level::Warn)
      : LogCapture(pipeline(std::move(filter), threshold)) {}
  // Captures what `p` writes; its filter and layers stay as they are.
  explicit LogCapture(Pipeline p) : sink_(std::make_shared<Sink>()), scope_(into(std::move(p), sink_)) {}
  ~LogCapture() {
    std::lock_guard lock(sink_->mu);
    sink_->open = false;
    sink_->lines.clear();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Lines that contain `needle`.
  std::vector<std::string> grep(std::string_view needle) const {
    std::vector<std::string> out;
    for (std::string& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  // Blocks until a line holding `needle` is there, up to `timeout`; false on
  // time-out.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(sink_->mu);
    return sink_->added.wait_for(lock, timeout, [&] {
      return std::ranges::any_of(sink_->lines, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }

 private:
  // Shared with the installed pipeline's writer, which outlives the capture.
  struct Sink {
    std::mutex mu;
    std::condition_variable added;
    std::vector<std::string> lines;  // guarded by mu
    bool open = true;                // guarded by mu; false once the capture is gone
  };

  static Pipeline pipeline(Filter filter, LogsThreshold threshold) {
    Pipeline p;
    p.filter = std::move(filter);
    p.layers.push_back(tracing_layer(threshold));
    return p;
  }
  static Pipeline into(Pipeline p, std::shared_ptr<Sink> sink) {
    p.color = false;
    p.write_line = [sink = std::move(sink)](std::string_view line) {
      std::lock_guard lock(sink->mu);
      if (!sink->open) return;
      sink->lines.emplace_back(line);
      sink->added.notify_all();
    };
    return p;
  }

  std::shared_ptr<Sink> sink_;
  ScopedPipeline scope_;
};

// An environment holding exactly `vars`.
inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_CAPTURE_H_
