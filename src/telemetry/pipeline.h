// The process-wide logging pipeline behind log.h: the level filter first,
// then the text writer on standard output, then the reporting layers.
//
// Installed once by init_logging() at start-up; until then events pass an
// `info` filter and go to the text writer without colour, so that code run
// outside the host (tests, tools) still logs. install() and every log call
// are safe from any thread.
#ifndef TOLVO_SRC_TELEMETRY_PIPELINE_H_
#define TOLVO_SRC_TELEMETRY_PIPELINE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "src/telemetry/filter.h"
#include "src/telemetry/log.h"

namespace tolvo::telemetry {

// One event that passed the filter, as the writer and the layers see it.
struct Record {
  log::Level level;
  std::string_view target;
  std::string_view message;
  std::span<const log::Field> fields;
  std::string_view file;
  uint32_t line;
  std::chrono::system_clock::time_point time;
};

// A consumer of records after the text writer. Called on the logging thread.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_record(const Record& record) = 0;
};

struct Pipeline {
  Filter filter = Filter::info();
  bool color = false;
  // Where the text writer's lines go; standard output under its lock by default.
  std::function<void(std::string_view)> write_line;
  std::vector<std::unique_ptr<Layer>> layers;
};

// Installs `pipeline` as the process-wide default. Stops the process with
// "failed to set global default subscriber" when one is installed already.
void install(Pipeline pipeline);

// Tests only: installs a pipeline for the object's lifetime; destruction puts
// back the innermost other scope's pipeline still alive, else the one
// installed before the first scope. No pipeline is ever freed, since another thread may
// still be logging through it: what its writer and layers refer to must stay
// safe to call after the scope ends. Construct and destroy on one thread.
class ScopedPipeline {
 public:
  explicit ScopedPipeline(Pipeline pipeline);
  ~ScopedPipeline();
  ScopedPipeline(const ScopedPipeline&) = delete;
  ScopedPipeline& operator=(const ScopedPipeline&) = delete;

 private:
  const Pipeline* installed_;
};

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_PIPELINE_H_
