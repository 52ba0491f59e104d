#include "lib/reporting/client.h"

namespace tolvo::reporting {
namespace {

Json breadcrumb_json(const Breadcrumb& b) {
  Json j = {{"timestamp", b.timestamp}, {"type", "default"}, {"level", event_level_name(b.level)}};
  if (!b.category.empty()) j["category"] = b.category;
  if (!b.message.empty()) j["message"] = b.message;
  if (!b.data.empty()) j["data"] = pairs_json(b.data);
  return j;
}

}  // namespace

std::shared_ptr<Client> Client::create(Options options) {
  options.transport.url = options.dsn.envelope_url();
  options.transport.auth_header =
      options.dsn.auth_header(std::string(kSdkName) + "/" + std::string(kSdkVersion));
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(Options options) : options_(std::move(options)), transport_(options_.transport) {}

Client::~Client() = default;

Json Client::base_payload(const Pairs& tags) const {
  Json j = Json::object();
  j["platform"] = "native";
  if (!options_.environment.empty()) j["environment"] = options_.environment;
  if (!options_.release.empty()) j["release"] = options_.release;
  if (!options_.server_name.empty()) j["server_name"] = options_.server_name;
  j["sdk"] = {{"name", kSdkName}, {"version", kSdkVersion}};
  j["tags"] = pairs_json(tags);
  return j;
}

void Client::capture_event(Event event, const Scope& scope) {
  if (event.event_id.empty()) event.event_id = new_uuid_hex();
  if (event.timestamp == 0) event.timestamp = now_seconds();
  if (options_.before_send && !options_.before_send(event)) return;
  Json j = base_payload(scope.tags);
  j["event_id"] = event.event_id;
  j["timestamp"] = event.timestamp;
  j["level"] = event_level_name(event.level);
  if (!event.logger.empty()) j["logger"] = event.logger;
  if (!event.message.empty()) j["message"] = {{"formatted", event.message}};
  if (!event.exceptions.empty()) {
    Json values = Json::array();
    for (const Exception& e : event.exceptions) values.push_back({{"type", e.type}, {"value", e.value}});
    j["exception"] = {{"values", values}};
  }
  if (!event.extra.empty()) j["extra"] = pairs_json(event.extra);
  if (!event.fingerprint.empty()) j["fingerprint"] = event.fingerprint;
  j["contexts"] = {{"trace", {{"trace_id", scope.current_trace_id()}, {"span_id", scope.current_span_id()}}}};
  if (!scope.breadcrumbs.empty()) {
    Json values = Json::array();
    for (const Breadcrumb& b : scope.breadcrumbs) values.push_back(breadcrumb_json(b));
    j["breadcrumbs"] = {{"values", values}};
  }
  transport_.send_envelope(envelope(event.event_id, "event", j));
}

void Client::capture_log(LogRecord record, const Scope& scope) {
  if (!options_.enable_logs) return;
  if (record.timestamp == 0) record.timestamp = now_seconds();
  if (options_.before_send_log && !options_.before_send_log(record)) return;
  Json attrs = record.attributes;
  if (!options_.environment.empty()) attrs["sentry.environment"] = options_.environment;
  if (!options_.release.empty()) attrs["sentry.release"] = options_.release;
  if (!options_.server_name.empty()) attrs["server.address"] = options_.server_name;
  attrs["sentry.sdk.name"] = kSdkName;
  attrs["sentry.sdk.version"] = kSdkVersion;
  if (scope.span) attrs["sentry.trace.parent_span_id"] = scope.span->span_id();
  Json item = {{"timestamp", record.timestamp},
               {"trace_id", scope.current_trace_id()},
               {"level", log_level_name(record.level)},
               {"body", record.body},
               {"attributes", log_attributes(attrs)}};
  transport_.send_log(std::move(item));
}

Span Client::start_transaction(const TransactionContext& context, Pairs tags) {
  const bool sampled =
      context.sampled.value_or(random_unit() < options_.traces_sample_rate);
  return Span::start_root(weak_from_this(), context, sampled, std::move(tags));
}

void Client::send_transaction(Json payload, const Json& trace) {
  const std::string id = new_uuid_hex();
  payload["event_id"] = id;
  transport_.send_envelope(envelope(id, "transaction", payload, trace));
}

bool Client::flush(std::chrono::milliseconds timeout) { return transport_.flush(timeout); }

void Client::close(std::chrono::milliseconds timeout) { transport_.shutdown(timeout); }

}  // namespace tolvo::reporting
