// The report types the client sends, and their JSON forms in the envelope
// protocol (events, breadcrumbs, log records, transactions with spans).
//
// Plain values; the serialisers are pure and thread-safe.
#ifndef TOLVO_LIB_REPORTING_PROTOCOL_H_
#define TOLVO_LIB_REPORTING_PROTOCOL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::reporting {

using Json = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class Level { Trace, Debug, Info, Warning, Error, Fatal };

// The protocol's name of `level` for events and breadcrumbs ("warning").
std::string_view event_level_name(Level level);
// The protocol's name of `level` for log records ("warn").
std::string_view log_level_name(Level level);

struct Breadcrumb {
  double timestamp = 0;  // seconds since the epoch
  Level level = Level::Info;
  std::string category{};
  std::string message{};
  Pairs data{};
};

struct Exception {
  std::string type{};
  std::string value{};
};

struct Event {
  std::string event_id{};  // filled by the client when empty
  double timestamp = 0;  // filled by the client when 0
  Level level = Level::Error;
  std::string logger{};
  std::string message{};
  std::vector<Exception> exceptions{};
  Pairs extra{};
  std::vector<std::string> fingerprint{};
};

struct LogRecord {
  double timestamp = 0;
  Level level = Level::Info;
  std::string body{};
  Json attributes = Json::object();  // name -> string, integer, float or boolean
};

// A 32-hex-digit random id (event ids, trace ids).
std::string new_uuid_hex();
// A 16-hex-digit random id (span ids).
std::string new_span_id();
// A uniformly distributed number in [0, 1).
double random_unit();
// Now, in seconds since the epoch.
double now_seconds();

// The JSON object of `pairs` (tags, extra data); a later duplicate key wins.
Json pairs_json(const Pairs& pairs);

// The envelope body (header line, item header line, payload) for one item;
// a non-null `trace` (the dynamic sampling context) goes into the envelope
// header.
std::string envelope(std::string_view event_id, std::string_view type, const Json& payload,
                     const Json& trace = nullptr);
// The dynamic sampling context of a `baggage` header value: its "sentry-"
// members, without the prefix and percent-decoded; null when it has none.
Json sampling_context(std::string_view baggage);
// One envelope carrying `items` (already in their wire form) as a log batch.
std::string logs_envelope(const std::vector<Json>& items);
// The wire form of a log record's attribute object ({"k": {"value", "type"}}).
Json log_attributes(const Json& attributes);

}  // namespace tolvo::reporting

#endif  // TOLVO_LIB_REPORTING_PROTOCOL_H_
