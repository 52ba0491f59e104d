// Test helpers: a pipeline whose text writer records lines in memory, and an
// environment given as a map. For tests of any module that checks its log
// lines; not used by the host itself.
//
// CapturedLines is safe from any thread.
#ifndef TOLVO_SRC_TELEMETRY_CAPTURE_H_
#define TOLVO_SRC_TELEMETRY_CAPTURE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/telemetry/init.h"
#include "src/telemetry/pipeline.h"
#include "src/telemetry/reporting_layer.h"
#include "src/telemetry/route.h"

namespace tolvo::telemetry {

class CapturedLines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    added_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `needle`.
  std::vector<std::string> grep(std::string_view needle) {
    std::vector<std::string> out;
    for (std::string& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  // Blocks until a line holding `needle` is there, up to `timeout`; false on
  // time-out.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, timeout, [&] {
      return std::ranges::any_of(lines_, [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Installs a pipeline with `filter` that writes into `out` (no colour) and
// carries the reporting layers with `threshold`. `out` must outlive its use.
inline void install_capture(CapturedLines& out, Filter filter = Filter::info(),
                            LogsThreshold threshold = log::Level::Warn) {
  Pipeline p;
  p.filter = std::move(filter);
  p.write_line = [&out](std::string_view line) { out.add(line); };
  p.layers.push_back(tracing_layer(threshold));
  install_for_testing(std::move(p));
}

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
