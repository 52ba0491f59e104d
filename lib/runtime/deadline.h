// Deadlines and durations from configured values. Configuration accepts
// durations of up to 2^64-1 seconds, far beyond what a steady_clock time
// point can hold, so adding them to the clock must clamp instead of
// overflowing, and a duration read from a setting or a peer goes through
// saturating_duration before it is converted.
//
// Thread safety: pure functions.
#ifndef TOLVO_LIB_RUNTIME_DEADLINE_H_
#define TOLVO_LIB_RUNTIME_DEADLINE_H_

#include <chrono>
#include <cstdint>
#include <ratio>
#include <type_traits>

namespace tolvo::runtime {

// now + d, clamped to time_point::max(); a negative d counts as zero.
template <class Rep, class Period>
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep>, "integral durations only");
  static_assert(std::ratio_greater_equal_v<Period, std::nano>, "nanosecond resolution or coarser");
  using Clock = std::chrono::steady_clock;
  using Tick = Clock::duration;
  if (d <= d.zero()) return now;
  // The room left above `now`, in d's unit (rounded down), never overflows:
  // the unit is at least as coarse as the clock's.
  Tick room = now.time_since_epoch() >= Tick::zero() ? Clock::time_point::max() - now : Tick::max();
  auto room_in_unit = std::chrono::duration_cast<std::chrono::duration<std::uintmax_t, Period>>(room);
  if (static_cast<std::uintmax_t>(d.count()) > room_in_unit.count()) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Tick>(d);
}

// The longest duration a setting or a peer may ask for, about 100 years:
// anything longer means "never" all the same, and this one still converts to
// the clock's nanoseconds and adds to any time point of the process's life.
inline constexpr std::chrono::seconds kMaxDuration{100LL * 365 * 24 * 3600};

// d as the clock's duration, at most kMaxDuration; a negative d (or a NaN)
// counts as zero. Never overflows, whatever d's unit and representation.
template <class Rep, class Period>
constexpr std::chrono::steady_clock::duration saturating_duration(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double>;
  const Wide wide = std::chrono::duration_cast<Wide>(d);
  if (!(wide > Wide::zero())) return std::chrono::steady_clock::duration::zero();
  if (wide >= std::chrono::duration_cast<Wide>(kMaxDuration)) return kMaxDuration;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_DEADLINE_H_
