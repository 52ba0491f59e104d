// Images for vision models: measuring encoded PNG and JPEG images, shrinking
// large ones to 1568 pixels on the longer side, and mapping a point in a
// shrunken screenshot back to the pixels of the unscaled image.
//
// Decoding refuses any image that would need more than kDecodeBudget bytes,
// judged from its header before anything is allocated. Every problem is an
// empty result. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_VISION_SCALE_H_
#define TOLVO_SRC_AGENT_VISION_SCALE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::agent::vision_scale {

inline constexpr uint32_t kMaxSide = 1568;
inline constexpr int kJpegQuality = 85;
inline constexpr uint64_t kDecodeBudget = uint64_t{512} << 20;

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

// The width and height of a PNG or JPEG image that decodes; none otherwise.
std::optional<Size> dims_from_image_bytes(std::string_view bytes);

// The image re-encoded at scaled_size; none when it already fits or cannot
// be decoded or encoded (GIF, WebP and every other format included).
std::optional<Downscaled> downscale_image_bytes_for_vision(std::string_view bytes);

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
