/*
 * Table-driven checks of the level filter, of the routing of events to reports, and of the logs
 * threshold. Each row holds an input and the expected verdict, and a failure prints the row's
 * input so that it can be found in the table.
 */
#include "src/telemetry/filter.h"

#include <gtest/gtest.h>

#include "src/telemetry/route.h"

namespace tolvo::telemetry {
namespace {

using log::Level;

// In "tolvo=4,2" the digits are levels: 4 is debug, so tolvo::x passes at debug, while 2 is warn,
// so grpc is refused at info. "debug,tolvo=loud" must refuse debug, which shows that the valid
// first half is not kept when the second fails.
TEST(Filter, Directives) {
  struct Case {
    std::optional<std::string> text;
    Level level;
    const char* target;
    bool want;
  } cases[] = {
      {std::nullopt, Level::Info, "tolvo::x", true},
      {std::nullopt, Level::Debug, "tolvo::x", false},
      {"", Level::Info, "tolvo::x", true},
      {"debug", Level::Debug, "anything", true},
      {"debug", Level::Trace, "anything", false},
      {"WARN", Level::Info, "tolvo", false},
      {"WARN", Level::Warn, "tolvo", true},
      {"off", Level::Error, "tolvo", false},
      {"tolvo=4,2", Level::Debug, "tolvo::x", true},
      {"tolvo=4,2", Level::Info, "grpc", false},
      {"6", Level::Info, "tolvo", true},  // not a level: unparsable, so info
      {"warn,tolvo::config=trace", Level::Trace, "tolvo::config::env", true},
      {"warn,tolvo::config=trace", Level::Trace, "tolvo::configx", false},
      {"warn,tolvo::config=trace", Level::Info, "tolvo::manager", false},
      // The longest matching target wins, wherever it stands.
      {"tolvo::a::b=error,tolvo=debug", Level::Debug, "tolvo::a::b::c", false},
      {"tolvo::a::b=error,tolvo=debug", Level::Debug, "tolvo::a", true},
      {"tolvo=debug", Level::Error, "grpc", false},  // no bare level: others off
      {"tolvo", Level::Debug, "tolvo::x", false},     // a bare target does not parse
      {"tolvo", Level::Info, "tolvo::x", true},
      {" info , tolvo = debug ,", Level::Debug, "tolvo::x", true},
      {"info,tolvo=debug,tolvo=error", Level::Warn, "tolvo::x", false},  // later wins
      // Unparsable as a whole: info.
      {"verbose", Level::Info, "tolvo", true},
      {"verbose", Level::Debug, "tolvo", false},
      {"debug,tolvo=loud", Level::Debug, "tolvo", false},
      {"tolvo[span]=debug", Level::Debug, "tolvo", false},
      {"=debug", Level::Debug, "tolvo", false},
      {",,,", Level::Info, "tolvo", true},
      {"\xFF", Level::Info, "tolvo", true},
  };
  for (const Case& c : cases) {
    // from_env_value is used instead of parse so that unset and unparsable values can be rows too;
    // both must act like info, passing info and refusing debug.
    const Filter f = Filter::from_env_value(c.text);
    EXPECT_EQ(f.enabled(c.level, c.target), c.want)
        << (c.text ? *c.text : "<unset>") << " " << static_cast<int>(c.level) << " " << c.target;
  }
}

// In these rows an error is an event only for "agent" or a target under "tolvo::"; "tolvox::y"
// merely shares letters and yields a breadcrumb. The log flag follows the threshold separately: a
// warning is logged at threshold Warn but not at Error.
TEST(Route, EventFilter) {
  struct Case {
    Level level;
    const char* target;
    // Null means that no level is sent as a log, not even an error.
    LogsThreshold threshold;
    bool event, breadcrumb, log;
  } cases[] = {
      {Level::Error, "tolvo::manager::client", Level::Warn, true, false, true},
      {Level::Error, "agent", Level::Warn, true, false, true},
      {Level::Error, "tolvox::y", Level::Warn, false, true, true},
      {Level::Error, "grpc", std::nullopt, false, true, false},
      {Level::Warn, "tolvo::x", Level::Warn, false, true, true},
      {Level::Warn, "tolvo::x", Level::Error, false, true, false},
      {Level::Info, "tolvo::x", Level::Warn, false, true, false},
      {Level::Info, "tolvo::x", Level::Info, false, true, true},
      {Level::Debug, "tolvo::x", Level::Info, false, false, false},
      {Level::Trace, "other", Level::Info, false, false, false},
  };
  for (const Case& c : cases) {
    const Route r = event_filter(c.level, c.target, c.threshold);
    EXPECT_EQ(r.event, c.event) << c.target << static_cast<int>(c.level);
    EXPECT_EQ(r.breadcrumb, c.breadcrumb) << c.target << static_cast<int>(c.level);
    EXPECT_EQ(r.log, c.log) << c.target << static_cast<int>(c.level);
  }
}

// Null is an explicit choice here, not the default: "none" and "Off" give it, whereas unset,
// empty, unknown or invalid text gives Warn. "debug" also gives Warn, although the level filter
// accepts that word.
TEST(Route, LogsThreshold) {
  struct Case {
    std::optional<std::string> value;
    LogsThreshold want;
  } cases[] = {
      {std::nullopt, Level::Warn}, {"", Level::Warn},          {" ERROR ", Level::Error},
      {"info", Level::Info},       {"debug", Level::Warn},     {"warning", Level::Warn},
      {"none", std::nullopt},      {"Off", std::nullopt},      {"\xFF", Level::Warn},
  };
  for (const Case& c : cases) {
    // Both sides are optionals, so a null result equals only a null expectation and cannot pass
    // for a level.
    EXPECT_EQ(parse_logs_threshold(c.value), c.want) << (c.value ? *c.value : "<unset>");
  }
}

}  // namespace
}  // namespace tolvo::telemetry
