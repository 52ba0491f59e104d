#include "src/telemetry/reporting_layer.h"

#include <charconv>
#include <utility>

#include "src/telemetry/hub.h"
#include "src/telemetry/redact.h"

namespace tolvo::telemetry {
namespace {

reporting::Level report_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return reporting::Level::Error;
    case log::Level::Warn: return reporting::Level::Warning;
    case log::Level::Info: return reporting::Level::Info;
    case log::Level::Debug: return reporting::Level::Debug;
    case log::Level::Trace: return reporting::Level::Trace;
  }
  return reporting::Level::Info;
}

double seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string field_text(const log::Field& f) {
  return f.is_text ? redact_credentials(f.value) : std::string(f.value);
}

reporting::Pairs field_pairs(const Record& r) {
  reporting::Pairs out;
  out.reserve(r.fields.size());
  for (const log::Field& f : r.fields) out.emplace_back(std::string(f.key), field_text(f));
  return out;
}

reporting::Json field_value(const log::Field& f) {
  if (f.is_text) return redact_credentials(f.value);
  if (f.value == "true" || f.value == "false") return f.value == "true";
  long long i;
  const char* end = f.value.data() + f.value.size();
  if (auto [p, ec] = std::from_chars(f.value.data(), end, i); ec == std::errc() && p == end) return i;
  double d;
  if (auto [p, ec] = std::from_chars(f.value.data(), end, d); ec == std::errc() && p == end) return d;
  return f.value;
}

// The path from the project's top-level folder on ("src/x/y.cc"), so that
// the build machine's directories are not sent.
std::string_view project_path(std::string_view file) {
  size_t best = std::string_view::npos;
  for (std::string_view root : {"/src/", "/lib/", "/tests/"}) {
    const size_t at = file.find(root);
    if (at < best) best = at;
  }
  return best == std::string_view::npos ? file : file.substr(best + 1);
}

class ReportingLayer : public Layer {
 public:
  explicit ReportingLayer(LogsThreshold threshold) : threshold_(threshold) {}

  void on_record(const Record& r) override {
    const Route route = event_filter(r.level, r.target, threshold_);
    if (!route.event && !route.breadcrumb && !route.log) return;
    const std::shared_ptr<reporting::Hub> hub = current_hub();
    if (!hub) return;
    const double ts = seconds(r.time);
    if (route.event) {
      reporting::Event e;
      e.timestamp = ts;
      e.level = reporting::Level::Error;
      e.logger = std::string(r.target);
      e.message = std::string(r.message);
      e.extra = field_pairs(r);
      hub->capture_event(std::move(e));
    }
    if (route.breadcrumb) {
      hub->add_breadcrumb({ts, report_level(r.level), std::string(r.target),
                              std::string(r.message), field_pairs(r)});
    }
    if (route.log) {
      reporting::LogRecord rec;
      rec.timestamp = ts;
      rec.level = report_level(r.level);
      rec.body = std::string(r.message);
      for (const log::Field& f : r.fields) rec.attributes[std::string(f.key)] = field_value(f);
      rec.attributes["logger.name"] = r.target;
      rec.attributes["code.file.path"] = project_path(r.file);
      rec.attributes["code.line.number"] = r.line;
      hub->capture_log(std::move(rec));
    }
  }

 private:
  const LogsThreshold threshold_;
};

}  // namespace

std::unique_ptr<Layer> tracing_layer(LogsThreshold threshold) {
  return std::make_unique<ReportingLayer>(threshold);
}

}  // namespace tolvo::telemetry
