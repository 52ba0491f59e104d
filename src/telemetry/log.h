// The structured logging API every module of the system uses.
//
// An event has a level, a target (the module path, e.g. "tolvo::config::env"),
// a fixed lower-case message and named fields:
//
//   log::warn(kTarget, "ignoring unusable env value, using default",
//             {{"env", name}, {"value", raw}, {"default_secs", 60}});
//
// Events pass the process-wide level filter first; an event it rejects is
// neither written nor reported. Thread-safe: any thread may log at any time.
#ifndef TOLVO_SRC_TELEMETRY_LOG_H_
#define TOLVO_SRC_TELEMETRY_LOG_H_

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

namespace tolvo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field. Strings are written verbatim when plain, quoted and escaped
// otherwise, with the credentials of any URL in them masked; numbers and
// booleans as they are.
//
// A field only lives in the braced list of one log call: a text is viewed
// where the caller holds it (its temporaries last until the call returns),
// and a number is written into the field itself, so a field is never copied.
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v), is_text(true) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v), is_text(true) {}
  Field(std::string_view k, const char* v) : key(k), value(v), is_text(true) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, int v) : key(k) { set_integer(v); }
  Field(std::string_view k, long v) : key(k) { set_integer(v); }
  Field(std::string_view k, long long v) : key(k) { set_integer(v); }
  Field(std::string_view k, unsigned v) : key(k) { set_integer(v); }
  Field(std::string_view k, unsigned long v) : key(k) { set_integer(v); }
  Field(std::string_view k, unsigned long long v) : key(k) { set_integer(v); }
  Field(std::string_view k, double v) : key(k), number_(std::to_string(v)) { value = number_; }
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  std::string_view key;
  std::string_view value;
  bool is_text = false;

 private:
  template <class T>
  void set_integer(T v) {
    const auto end = std::to_chars(digits_, digits_ + sizeof digits_, v).ptr;
    value = std::string_view(digits_, static_cast<size_t>(end - digits_));
  }

  char digits_[24];     // an integer's decimal digits
  std::string number_;  // a double's text
};

using Fields = std::initializer_list<Field>;

// True when an event at `level` for `target` passes the filter.
bool enabled(Level level, std::string_view target);

// Records one event (after the filter). `where` is the call site, which
// keys the reporting throttle of log records.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {},
           std::source_location where = std::source_location::current());

inline void error(std::string_view target, std::string_view message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  event(Level::Error, target, message, fields, where);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  event(Level::Warn, target, message, fields, where);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  event(Level::Info, target, message, fields, where);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  event(Level::Debug, target, message, fields, where);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  event(Level::Trace, target, message, fields, where);
}

}  // namespace tolvo::log

#endif  // TOLVO_SRC_TELEMETRY_LOG_H_
