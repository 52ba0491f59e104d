// Screenshots of the host doubles: a PNG of one gray level, encoded with
// libspng. Pure; thread-safe.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_DESKTOP_HOST_PNG_H_
#define TOLVO_TESTS_SUPPORT_FAKE_DESKTOP_HOST_PNG_H_

#include <cstdint>
#include <string>

namespace tolvo::fake_host {

// The PNG file bytes of a `width` x `height` 8-bit grayscale image; empty
// when encoding fails.
std::string solid_png(uint32_t width, uint32_t height, uint8_t gray = 0xC0);

}  // namespace tolvo::fake_host

#endif  // TOLVO_TESTS_SUPPORT_FAKE_DESKTOP_HOST_PNG_H_
