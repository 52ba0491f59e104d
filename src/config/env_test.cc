/*
 * Runs each reader over tables of values and compares both the result and what reached standard
 * output. with() builds an Environment of at most one variable, so the process environment stays
 * untouched, and captured() brackets the call with flushes so that the output holds that call's
 * lines alone. The warning readers are checked for the text and fields of the warning, the quiet
 * ones for empty output.
 */
#include "src/config/env.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/telemetry/stdout.h"

namespace tolvo::config::env {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* kWarning = "ignoring unusable env value, using default";

class EnvTest : public testing::Test {
 protected:
  // A table holding `name` when `value` is set.
  static Environment with(const char* name, const char* value) {
    // A null value stands for an unset variable, which is not the same as "": secs() stays silent
    // for the first and warns for the second.
    return value ? Environment{{name, value}} : Environment{};
  }
  // Runs f with standard output captured; returns what was written.
  template <class F>
  std::string captured(F f) {
    tolvo::telemetry::flush_stdout();  // earlier lines stay out of the capture
    testing::internal::CaptureStdout();
    f();
    // Output still waiting must be written before the capture ends, or a warning would be missed
    // here.
    tolvo::telemetry::flush_stdout();
    return testing::internal::GetCapturedStdout();
  }
};

// Of the values that fall back to 60, only the unset one and the invalid UTF-8 do so silently,
// since utf8() returns nullopt for both before any parsing.
TEST_F(EnvTest, Secs) {
  struct Case {
    const char* value;
    std::uint64_t want;
    bool warns;
  } cases[] = {
      {nullptr, 60, false},
      {"45", 45, false},
      {"  +45 \t", 45, false},
      {"18446744073709551615", 18446744073709551615ull, false},
      {"0", 60, true},
      {"-5", 60, true},
      {"5s", 60, true},
      {"", 60, true},
      {"+", 60, true},
      {"1.5", 60, true},
      {"++5", 60, true},
      {"184467440737095516150", 60, true},  // 21 digits
      {"\xFF", 60, false},                   // not UTF-8: silent default
  };
  for (const Case& c : cases) {
    const Environment env = with("TOLVO_TEST_SECS", c.value);
    // Starts at zero, which no case expects, so a call that assigned nothing would fail.
    Seconds got{};
    const std::string out = captured([&] { got = secs(env, "TOLVO_TEST_SECS", 60); });
    EXPECT_EQ(got.count(), c.want) << (c.value ? c.value : "(unset)");
    if (c.warns) {
      EXPECT_THAT(out, HasSubstr(kWarning)) << c.value;
      EXPECT_THAT(out, HasSubstr("env=TOLVO_TEST_SECS"));
      EXPECT_THAT(out, HasSubstr("default_secs=60"));
    } else {
      EXPECT_THAT(out, Not(HasSubstr(kWarning))) << (c.value ? c.value : "(unset)");
    }
  }
}

// The upper limit is tested on both sides: 18446744073709551615 is accepted as it is, and one more
// overflows and gives 4096 with a warning.
TEST_F(EnvTest, Positive) {
  struct Case {
    const char* value;
    std::uint64_t want;
    bool warns;
  } cases[] = {
      {nullptr, 4096, false},
      {"67108864", 67108864, false},
      {" +7 ", 7, false},
      {"18446744073709551615", 18446744073709551615ull, false},
      {"0", 4096, true},
      {"-1", 4096, true},
      {"64MiB", 4096, true},
      {"", 4096, true},
      {"18446744073709551616", 4096, true},  // one past the largest
  };
  for (const Case& c : cases) {
    const char* shown = c.value ? c.value : "(unset)";
    const Environment env = with("TOLVO_TEST_POSITIVE", c.value);
    std::uint64_t got = 0;
    const std::string out = captured([&] { got = positive(env, "TOLVO_TEST_POSITIVE", 4096); });
    EXPECT_EQ(got, c.want) << shown;
    if (c.warns) {
      EXPECT_THAT(out, HasSubstr(kWarning)) << shown;
      EXPECT_THAT(out, HasSubstr("env=TOLVO_TEST_POSITIVE")) << shown;
      EXPECT_THAT(out, HasSubstr("default=4096")) << shown;
    } else {
      EXPECT_THAT(out, Not(HasSubstr(kWarning))) << shown;
    }
  }
}

// Each recognised word runs with the opposite default, so the wanted result can come only from the
// word. "disabled" and "" are not recognised and return the default with a warning.
TEST_F(EnvTest, Flag) {
  struct Case {
    const char* value;
    bool def, want, warns;
  } cases[] = {
      {nullptr, true, true, false},
      {"1", false, true, false},
      {" YES ", false, true, false},
      {"On", false, true, false},
      {"oFf", true, false, false},
      {"  NO  ", true, false, false},
      {"0", true, false, false},
      {"disabled", true, true, true},
      {"", false, false, true},
  };
  for (const Case& c : cases) {
    const Environment env = with("TOLVO_TEST_FLAG", c.value);
    // Preset to the wrong answer, so that a reader that did not run shows up as a failure.
    bool got = !c.want;
    const std::string out = captured([&] { got = flag(env, "TOLVO_TEST_FLAG", c.def); });
    EXPECT_EQ(got, c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(out.find(kWarning) != std::string::npos, c.warns) << (c.value ? c.value : "(unset)");
  }
}

// The desktop tools' switches: on unless plainly off, silently.
TEST_F(EnvTest, SwitchOn) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true},      {"  ", true},     {" OFF ", false}, {"0", false},
               {"No", false},   {"false", false}, {"disabled", true}, {"1", true},     {"\xff", true}};
  for (const auto& c : cases) {
    const Environment env = with("TOLVO_TEST_SWITCH", c.value);
    bool got = !c.on;
    // Comparing the whole capture with "" catches any output, not just the known warning.
    EXPECT_EQ(captured([&] { got = switch_on(env, "TOLVO_TEST_SWITCH"); }), "") << (c.value ? c.value : "(unset)");
    EXPECT_EQ(got, c.on) << (c.value ? c.value : "(unset)");
  }
}

// Follows the parsing rules of positive() without its log line: " +250 " gives 250, while "0",
// "2.5" and an overflow give 800.
TEST_F(EnvTest, QuietPositive) {
  const struct {
    const char* value;
    std::uint64_t want;
  } cases[] = {{nullptr, 800}, {" +250 ", 250}, {"0", 800}, {"-5", 800}, {"2.5", 800}, {"", 800},
               {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 800}};
  for (const auto& c : cases) {
    const Environment env = with("TOLVO_TEST_MS", c.value);
    std::uint64_t got = 0;
    EXPECT_EQ(captured([&] { got = quiet_positive(env, "TOLVO_TEST_MS", 800); }), "") << (c.value ? c.value : "(unset)");
    EXPECT_EQ(got, c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(EnvTest, WarningKeepsTheRawValue) {
  const Environment env{{"TOLVO_TEST_FLAG", " maybe "}};
  const std::string out = captured([&] { flag(env, "TOLVO_TEST_FLAG", true); });
  // The log shows the value as it was set, spaces included, though the reader compares a trimmed,
  // lower-cased copy.
  EXPECT_THAT(out, HasSubstr("value=\" maybe \""));
  EXPECT_THAT(out, HasSubstr("default=true"));
}

}  // namespace
}  // namespace tolvo::config::env
