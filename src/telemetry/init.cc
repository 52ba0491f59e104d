/*
 * Sets up logging and error reporting from variables read through an EnvLookup. init passes its
 * gates in order: a reporting environment, a DSN, and a DSN that parses; a failed gate is logged
 * and yields no Guard. Past them it builds a client with throttling hooks, makes its hub the
 * process's and gives the client to a Guard, whose release ends reporting and closes the client.
 */
#include "src/telemetry/init.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/base/utf8.h"
#include "lib/http/proxies.h"
#include "lib/reporting/dsn.h"
#include "src/telemetry/hooks.h"
#include "src/telemetry/hub.h"
#include "src/telemetry/reporting_layer.h"
#include "src/telemetry/route.h"
#include "src/telemetry/stdout.h"
#include "src/telemetry/text_writer.h"

namespace tolvo::telemetry {
namespace {

constexpr std::string_view kTarget = "tolvo::telemetry";
constexpr std::string_view kInitialized = "sentry initialized";
constexpr std::string_view kDisabled = "sentry disabled";
constexpr std::string_view kInvalidDsn = "sentry disabled: AGENT_SENTRY_DSN is not a valid DSN";

constexpr char kDefaultRelease[] = "agent@0.1.0";
constexpr char kVariant[] = "local";
constexpr char kServerName[] = "desktop";
constexpr float kDefaultSampleRate = 0.1f;
constexpr std::string_view kLocalSuffix = "-local";

// A reporting variable: trimmed; unset when empty or not valid UTF-8.
std::optional<std::string> read_var(const EnvLookup& env, const char* name) {
  std::optional<std::string> raw = env(name);
  if (!raw || !utf8::is_valid(*raw)) return std::nullopt;
  std::string v(utf8::trim(*raw));
  if (v.empty()) return std::nullopt;
  return v;
}

std::string_view disabled_name(Disabled d) {
  switch (d) {
    case Disabled::NotReportingEnv: return "NotReportingEnv";
    case Disabled::NoDsn: return "NoDsn";
    case Disabled::InvalidDsn: return "InvalidDsn";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace

Pipeline logging_pipeline(const EnvLookup& env) {
  Pipeline p;
  p.filter = Filter::from_env_value(env(kLogFilterVar));
  const std::optional<std::string> no = env(kNoColorVar);
  // An empty value counts as unset, while any other text, even "0", turns colour off.
  p.color = !no.has_value() || no->empty();
  p.write_line = write_log_line;
  p.layers.push_back(tracing_layer(parse_logs_threshold(env(kLogsLevelVar))));
  return p;
}

void init_logging(const EnvLookup& env) { install(logging_pipeline(env)); }

void log_to_stderr(const EnvLookup& env, std::string_view fallback) {
  Pipeline p;
  const std::optional<std::string> level = env(kLogFilterVar);
  // The fallback serves only an unset variable; one that is set but does not parse gives info
  // instead.
  p.filter = Filter::from_env_value(level ? level : std::optional<std::string>(fallback));
  p.write_line = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  install(std::move(p));
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The client held so far is closed before it is replaced; the self-check keeps a self-move
    // from closing the one to be kept.
    release();
    client_ = std::move(other.client_);
  }
  return *this;
}

Guard::~Guard() { release(); }

void Guard::release() {
  if (!client_) return;
  // Another client may have been installed since, and it must go on reporting. Clearing the hub
  // before the close keeps new reports from finding a client that is shutting down.
  if (current_client() == client_) set_process_hub(nullptr);
  client_->close(kFlushTimeout);
  client_.reset();
}

bool is_reporting_env(std::string_view name) {
  // One suffix is removed at most, so "prod-local" counts as "prod" but "prod-local-local" does
  // not. The comparison is case-sensitive, so callers pass lower case.
  if (name.size() >= kLocalSuffix.size() && name.ends_with(kLocalSuffix)) {
    name.remove_suffix(kLocalSuffix.size());
  }
  return name == "prod" || name == "uat" || name == "production";
}

float parse_sample_rate(const std::optional<std::string>& value) {
  if (!value) return kDefaultSampleRate;
  std::string_view v = *value;
  // from_chars accepts no leading plus sign, so one is removed here: "+0.5" gives 0.5.
  if (v.starts_with('+')) v.remove_prefix(1);
  float rate = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rate);
  // The whole text must be consumed, so "0.5x" is refused, and "1.5" is out of range; both give
  // the default 0.1. NaN needs its own test because it compares false with both bounds.
  if (v.empty() || v.starts_with('+') || ec != std::errc() || end != v.data() + v.size() ||
      std::isnan(rate) || rate < 0 || rate > 1) {
    return kDefaultSampleRate;
  }
  return rate;
}

std::optional<Guard> init(const EnvLookup& env) {
  std::optional<std::string> environment;
  for (const char* name : kEnvironmentVars) {
    environment = read_var(env, name);
    // The first variable with a usable value wins, even if it names an environment that does not
    // report.
    if (environment) break;
  }
  if (environment) *environment = utf8::ascii_lower(*environment);
  if (!environment || !is_reporting_env(*environment)) {
    log::info(kTarget, kDisabled, {{"reason", disabled_name(Disabled::NotReportingEnv)}});
    return std::nullopt;
  }
  const std::optional<std::string> dsn_text = read_var(env, kDsnVar);
  if (!dsn_text) {
    log::info(kTarget, kDisabled, {{"reason", disabled_name(Disabled::NoDsn)}});
    return std::nullopt;
  }
  Result<reporting::Dsn> dsn = reporting::parse_dsn(*dsn_text);
  if (!dsn) {
    log::warn(kTarget, kInvalidDsn, {{"error", dsn.error().chain()}});
    return std::nullopt;
  }

  reporting::Options o;
  o.dsn = *std::move(dsn);
  o.environment = *environment;
  o.release = read_var(env, kReleaseVar).value_or(kDefaultRelease);
  o.traces_sample_rate = parse_sample_rate(read_var(env, kSampleRateVar));
  o.server_name = kServerName;
  o.enable_logs = true;
  o.transport.proxies = http::read_proxies(env);
  // The hooks share ownership because they outlive this function. Events and logs have separate
  // throttles, as their limits differ (1 and 20 per site).
  auto events = std::make_shared<SiteThrottle>(kEventsPerSite);
  auto logs = std::make_shared<SiteThrottle>(kLogsPerSite);
  o.before_send = [events](reporting::Event& e) {
    return event_hook(*events, e, SiteThrottle::Clock::now());
  };
  o.before_send_log = [logs](reporting::LogRecord& r) {
    return log_hook(*logs, r, SiteThrottle::Clock::now());
  };
  // Copied now because o is moved into the client before the release is logged.
  const std::string release = o.release;
  auto client = reporting::Client::create(std::move(o));
  auto hub = std::make_shared<reporting::Hub>(client);
  hub->set_tag("agent.variant", kVariant);
  if (auto company = read_var(env, kCompanyIdVar)) hub->set_tag("company_id", *company);
  // Tags are set before this point, since from here on other threads can get the hub through
  // current_hub.
  set_process_hub(std::move(hub));
  log::info(kTarget, kInitialized,
            {{"environment", *environment}, {"release", release}, {"variant", kVariant}});
  // The caller must keep the Guard as long as reports should go out; destroying it ends reporting.
  return Guard(std::move(client));
}

}  // namespace tolvo::telemetry
