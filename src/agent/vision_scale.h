// Images for vision models: measuring encoded PNG and JPEG images, shrinking
// large ones to 1568 pixels on the longer side, and mapping a point in a
// shrunken screenshot back to the pixels of the unscaled image.
//
// Decoding refuses, from the header and before any pixel buffer exists, an
// image of more than kMaxDecodePixels pixels; a decode holds at most
// kDecodeBudget bytes, its output and the decoder's own buffers (libjpeg's
// whole-image coefficients of a progressive JPEG) counted together. A large
// JPEG is decoded at the smallest DCT scale that keeps 1568 pixels, a
// warning (a truncated or corrupt stream) is an error, and output pages are
// only touched as rows arrive. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_VISION_SCALE_H_
#define TOLVO_SRC_AGENT_VISION_SCALE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace tolvo::agent::vision_scale {

inline constexpr uint32_t kMaxSide = 1568;
inline constexpr int kJpegQuality = 85;
inline constexpr uint64_t kMaxDecodePixels = 50'000'000;
inline constexpr uint64_t kDecodeBudget = uint64_t{256} << 20;

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Downscaled {
  std::string bytes;  // JPEG for a JPEG source (FF D8 FF first), PNG otherwise
  Size scaled;
  Size source;
};

// The size the 1568-pixel rule gives `source` (each side times 1568 / longer
// side, rounded half away from zero, at least 1); `source` when it fits.
Size scaled_size(Size source);

// The width and height a sound PNG or JPEG header declares, read from the
// header alone; none for a bad header and every other format.
std::optional<Size> dims_from_image_bytes(std::string_view bytes);

// The image re-encoded at scaled_size; none when it already fits or has no
// sound header (judged from the header alone) or is neither PNG nor JPEG
// (GIF, WebP, ...). An error naming the limit or the fault for a PNG or JPEG
// that is larger than a limit above or does not decode.
Result<std::optional<Downscaled>> downscale_image_bytes_for_vision(std::string_view bytes);

// The sizes of one downscaled image, in pixels.
struct VisionDims {
  double source_width = 0;
  double source_height = 0;
  double scaled_width = 0;
  double scaled_height = 0;

  // A point of the scaled image in source pixels; unchanged when the sizes
  // differ by at most half a pixel or a scaled side is 0.
  std::pair<double, double> to_native(double x, double y) const;
};

}  // namespace tolvo::agent::vision_scale

#endif  // TOLVO_SRC_AGENT_VISION_SCALE_H_
