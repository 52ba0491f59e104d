/*
 * Fills a one-channel pixel buffer with a single gray value, has libspng encode it into memory and
 * copies the result into a string; a failed check on the way returns an empty string.
 */
#include "tests/support/fake_desktop_host/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace tolvo::fake_host {

std::string solid_png(uint32_t width, uint32_t height, uint8_t gray) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr) return {};
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> owned(ctx, &spng_ctx_free);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  if (spng_set_ihdr(ctx, &ihdr) != 0) return {};
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, gray);
  if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) return {};
  size_t len = 0;
  int error = 0;
  // libspng hands this buffer over to the caller, so it is released here with free(), after its
  // bytes have been copied into the string.
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx, &len, &error), &std::free);
  if (buffer == nullptr || error != 0) return {};
  return std::string(static_cast<const char*>(buffer.get()), len);
}

}  // namespace tolvo::fake_host
