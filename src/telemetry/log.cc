#include "src/telemetry/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "src/telemetry/pipeline.h"
#include "src/telemetry/stdout.h"
#include "src/telemetry/text_writer.h"

namespace tolvo {
namespace telemetry {
namespace {

constexpr char kAlreadyInstalled[] = "failed to set global default subscriber";

// Pipelines are never freed: a thread may be logging through the previous
// one while a test replaces it.
std::atomic<const Pipeline*> g_installed{nullptr};

const Pipeline& fallback() {
  static const Pipeline* p = [] {
    auto* q = new Pipeline;
    q->write_line = write_log_line;
    return q;
  }();
  return *p;
}

const Pipeline& current() {
  const Pipeline* p = g_installed.load(std::memory_order_acquire);
  return p ? *p : fallback();
}

const Pipeline* adopt(Pipeline pipeline) {
  if (!pipeline.write_line) pipeline.write_line = write_log_line;
  return new Pipeline(std::move(pipeline));
}

}  // namespace

void install(Pipeline pipeline) {
  const Pipeline* p = adopt(std::move(pipeline));
  const Pipeline* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) {
    std::fprintf(stderr, "%s\n", kAlreadyInstalled);
    std::abort();
  }
}

namespace {

// The pipelines of live scopes, innermost last, and what was installed below
// them; guarded by their mutex.
struct Scopes {
  std::mutex mu;
  std::vector<const Pipeline*> live;
  const Pipeline* below = nullptr;
};

Scopes& scopes() {
  static auto* s = new Scopes;  // reachable, never freed
  return *s;
}

}  // namespace

ScopedPipeline::ScopedPipeline(Pipeline pipeline) : installed_(adopt(std::move(pipeline))) {
  static auto* kept = new std::vector<const Pipeline*>;  // reachable, never freed
  Scopes& s = scopes();
  std::lock_guard lock(s.mu);
  kept->push_back(installed_);
  if (s.live.empty()) s.below = g_installed.load(std::memory_order_acquire);
  s.live.push_back(installed_);
  g_installed.store(installed_, std::memory_order_release);
}

// Scopes may end in any order: the innermost one still alive is installed.
ScopedPipeline::~ScopedPipeline() {
  Scopes& s = scopes();
  std::lock_guard lock(s.mu);
  std::erase(s.live, installed_);
  g_installed.store(s.live.empty() ? s.below : s.live.back(), std::memory_order_release);
}

}  // namespace telemetry

namespace log {

bool enabled(Level level, std::string_view target) {
  return telemetry::current().filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields,
           std::source_location where) {
  const telemetry::Pipeline& p = telemetry::current();
  if (!p.filter.enabled(level, target)) return;
  const telemetry::Record record{level,
                                 target,
                                 message,
                                 std::span<const Field>(fields.begin(), fields.size()),
                                 where.file_name(),
                                 where.line(),
                                 std::chrono::system_clock::now()};
  p.write_line(telemetry::format_line(record, p.color));
  for (const auto& layer : p.layers) layer->on_record(record);
}

}  // namespace log
}  // namespace tolvo
