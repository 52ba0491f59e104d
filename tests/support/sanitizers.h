// Whether this build runs under a sanitizer. Memory bounds measured from the
// outside (resident set, peak) hold only without one: AddressSanitizer's
// shadow memory and quarantine, and ThreadSanitizer's shadow, multiply them.
#ifndef TOLVO_TESTS_SUPPORT_SANITIZERS_H_
#define TOLVO_TESTS_SUPPORT_SANITIZERS_H_

namespace tolvo::test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_SANITIZERS_H_
