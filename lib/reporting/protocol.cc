/*
 * Makes the ids, timestamps and JSON text that reports are built from, and reads the sampling
 * context out of a baggage header. The ids and random_unit() all draw on random_bytes(). An
 * envelope has three newline-ended parts: a header, an item header stating the payload's length in
 * bytes, and the payload. The fallback counter in random_bytes() is the one piece of state kept
 * here between calls, and it is atomic.
 */
#include "lib/reporting/protocol.h"

#include "lib/json/strict.h"
#include "lib/base/utf8.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/rand.h>

namespace tolvo::reporting {
namespace {

void random_bytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // RAND_bytes fails only without an entropy source; ids then stay unique enough.
  static std::atomic<uint64_t> counter{0};
  // The counter sets apart calls that read the same clock tick; without it they would start from
  // one seed and return the same bytes.
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the top byte, since the low bits of a generator of this kind repeat after short
    // periods.
    out[i] = static_cast<unsigned char>(seed >> 56);
  }
}

// Gives two digits per byte, so 8 bytes become 16 characters; `bytes` must not exceed the buffer's
// 16.
std::string random_hex(size_t bytes) {
  unsigned char buf[16];
  random_bytes(buf, bytes);
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", buf[i]);
  return out;
}

// In UTC: fmt 9 would format a system_clock time point in local time.
std::string rfc3339_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(now));
}


}  // namespace

// Trace and Debug share a name here, unlike in log_level_name(). A value outside the enum ends up
// as "error".
std::string_view event_level_name(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

std::string_view log_level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

std::string new_uuid_hex() {
  std::string h = random_hex(16);
  h[12] = '4';  // version 4
  static constexpr char kVariant[] = "89ab";
  // Maps the random digit to one of the four variant digits: 'a' is 97, 97 % 4 is 1, so it becomes
  // '9'.
  h[16] = kVariant[static_cast<unsigned char>(h[16]) % 4];
  return h;
}

std::string new_span_id() { return random_hex(8); }

double random_unit() {
  uint64_t v;
  random_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  // Keeps the top 53 bits, as many as a double holds exactly. The largest result, (2^53 - 1) /
  // 2^53, is still below 1.
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

double now_seconds() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1e6;
}

Json pairs_json(const Pairs& pairs) {
  // Starts as an object, so that an empty list gives {} and not null.
  Json j = Json::object();
  for (const auto& [k, v] : pairs) j[k] = v;
  return j;
}

std::string envelope(std::string_view event_id, std::string_view type, const Json& payload,
                     const Json& trace) {
  // Serialised once, up front: `length` must count the bytes of the very text appended below.
  const std::string body = json::dump(payload);
  Json header = {{"event_id", event_id}, {"sent_at", rfc3339_now()}};
  if (!trace.is_null()) header["trace"] = trace;
  Json item = {{"type", type}, {"length", body.size()}};
  return json::dump(header) + "\n" + json::dump(item) + "\n" + body + "\n";
}

std::string logs_envelope(const std::vector<Json>& items) {
  Json payload = {{"items", items}};
  const std::string body = json::dump(payload);
  Json header = {{"sent_at", rfc3339_now()}};
  Json item = {{"type", "log"},
               {"item_count", items.size()},
               {"content_type", "application/vnd.sentry.items.log+json"},
               {"length", body.size()}};
  return json::dump(header) + "\n" + json::dump(item) + "\n" + body + "\n";
}

Json log_attributes(const Json& attributes) {
  Json out = Json::object();
  for (const auto& [key, value] : attributes.items()) {
    std::string_view type = "string";
    if (value.is_boolean()) {
      type = "boolean";
    } else if (value.is_number_integer()) {
      type = "integer";
    } else if (value.is_number_float()) {
      type = "double";
    }
    // Arrays and objects travel as their JSON text under the type "string"; a plain 3 stays a
    // number with the type "integer".
    out[key] = {{"value", value.is_primitive() ? value : Json(json::dump(value))}, {"type", type}};
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digits inside the text. A broken escape is copied as it stands: a final
    // "%4" or a "%zz" comes out unchanged.
    const int hi = s[i] == '%' && i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Json sampling_context(std::string_view baggage) {
  constexpr std::string_view kPrefix = "sentry-";
  // Stays null until the first member is stored, which turns it into an object; that is how a
  // caller tells "none" apart.
  Json dsc = nullptr;
  while (!baggage.empty()) {
    const size_t comma = baggage.find(',');
    std::string_view member = baggage.substr(0, comma);
    baggage = comma == std::string_view::npos ? std::string_view() : baggage.substr(comma + 1);
    member = member.substr(0, member.find(';'));  // properties are not part of the value
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = utf8::trim(member.substr(0, eq));
    // Passes over members without the prefix, and a bare "sentry-", which would leave an empty
    // key.
    if (!key.starts_with(kPrefix) || key.size() == kPrefix.size()) continue;
    dsc[std::string(key.substr(kPrefix.size()))] = percent_decoded(utf8::trim(member.substr(eq + 1)));
  }
  return dsc;
}

}  // namespace tolvo::reporting
