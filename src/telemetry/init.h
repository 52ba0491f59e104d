// Process set-up of logging and error reporting, called by main:
//
//   telemetry::init_logging(config::env::raw);  // once, before anything logs
//   std::optional<telemetry::Guard> guard = telemetry::init(config::env::raw);
//   ... build the runtime, run, shut it down, log the failure if any ...
//   guard.reset();                          // flushes queued reports (at most 2 s)
//
// init_logging reads TOLVO_LOG (the level filter, directive syntax; `info`
// when unset or unparsable), NO_COLOR and SENTRY_LOGS_LEVEL. init reads the
// reporting environment (the proxy variables among it) and turns reporting
// on only for a production-like environment with a valid DSN; it logs which
// it did. Both run once, on the
// main thread; the guard may be released on any thread.
#ifndef TOLVO_SRC_TELEMETRY_INIT_H_
#define TOLVO_SRC_TELEMETRY_INIT_H_

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/reporting/client.h"
#include "src/telemetry/pipeline.h"

namespace tolvo::telemetry {

// The variables read here, besides the proxy variables that init reads
// through http::read_proxies; kVariables lists them.
inline constexpr char kLogFilterVar[] = "TOLVO_LOG";
inline constexpr char kNoColorVar[] = "NO_COLOR";
inline constexpr char kLogsLevelVar[] = "SENTRY_LOGS_LEVEL";
// The reporting environment's name: the first of these that is set and not blank.
inline constexpr std::array<const char*, 3> kEnvironmentVars = {"SENTRY_ENVIRONMENT", "APP_ENV", "ENVIRONMENT"};
inline constexpr char kDsnVar[] = "AGENT_SENTRY_DSN";
inline constexpr char kReleaseVar[] = "SENTRY_RELEASE";
inline constexpr char kSampleRateVar[] = "SENTRY_TRACES_SAMPLE_RATE";
inline constexpr char kCompanyIdVar[] = "COMPANY_ID";
inline constexpr std::array<std::string_view, 10> kVariables = {
    kLogFilterVar,       kNoColorVar, kLogsLevelVar,  kEnvironmentVars[0], kEnvironmentVars[1],
    kEnvironmentVars[2], kDsnVar,     kReleaseVar,    kSampleRateVar,      kCompanyIdVar,
};

// Reads one environment variable as raw bytes; nothing when unset. The
// binaries pass config::env::raw, tests a table.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The pipeline that init_logging installs, built from `env`.
Pipeline logging_pipeline(const EnvLookup& env);

// Builds the logging pipeline from the environment and installs it.
// Stops the process when a pipeline is installed already.
void init_logging(const EnvLookup& env);

// For command-line tools whose standard output is their answer: installs a
// pipeline with the TOLVO_LOG filter of `env` (`fallback` when unset) that
// writes its lines, without colour, to standard error. Stops the process when
// a pipeline is installed already.
void log_to_stderr(const EnvLookup& env, std::string_view fallback);

// Keeps the reporting client alive; releasing it flushes what is queued
// (waiting at most kFlushTimeout) and turns reporting off.
class Guard {
 public:
  static constexpr std::chrono::milliseconds kFlushTimeout{2000};
  explicit Guard(std::shared_ptr<reporting::Client> client) : client_(std::move(client)) {}
  Guard(Guard&& other) noexcept = default;
  Guard& operator=(Guard&& other) noexcept;
  ~Guard();

 private:
  void release();
  std::shared_ptr<reporting::Client> client_;
};

// Why reporting is off.
enum class Disabled { NotReportingEnv, NoDsn, InvalidDsn };

// Sets reporting up from `env`; nothing when it stays off.
std::optional<Guard> init(const EnvLookup& env);

// True when the environment name (lower-cased) is one that reports.
bool is_reporting_env(std::string_view name);

// The traces sample rate from the raw value: 0.1 unless a number in [0, 1].
float parse_sample_rate(const std::optional<std::string>& value);

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_INIT_H_
