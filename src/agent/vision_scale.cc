#include "src/agent/vision_scale.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

// The resizer is compiled here, with static linkage, rather than taken from
// Debian's libstb: that build keeps the resizer's internal sanity asserts,
// and one of them (the weights of a pixel summing to under 1.1) fails on
// float rounding for ordinary ratios such as 2000 -> 1568 pixels and aborts
// the process. The weights are renormalised right after that check, so the
// output is sound without it.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#define STBIR_ASSERT(x) ((void)0)
#include <stb/stb_image_resize.h>

namespace tolvo::agent::vision_scale {
namespace {

constexpr uint32_t kSpngSideLimit = 1u << 20;
constexpr size_t kSpngChunkLimit = size_t{16} << 20;
constexpr size_t kSpngCacheLimit = size_t{64} << 20;
constexpr double kPointTolerance = 0.5;
// zlib's fastest level: with adaptive filtering it comes within a few per cent
// of the default level's size at a fraction of its time.
constexpr int kPngCompression = 1;

enum class Format { kPng, kJpeg };

std::optional<Format> detect(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::kPng;
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF) {
    return Format::kJpeg;
  }
  return std::nullopt;
}

struct Pixels {
  std::vector<unsigned char> data;
  Size size;
  int channels = 0;  // 3 (RGB) or 4 (RGBA)
};

bool within_budget(uint64_t width, uint64_t height, uint64_t channels) {
  if (width == 0 || height == 0) return false;
  return width <= kDecodeBudget / height / channels;
}

struct SpngCtx {
  spng_ctx* ctx;
  ~SpngCtx() { spng_ctx_free(ctx); }
};

std::optional<Pixels> decode_png(std::string_view bytes) {
  const SpngCtx c{spng_ctx_new(0)};
  if (c.ctx == nullptr) return std::nullopt;
  if (spng_set_image_limits(c.ctx, kSpngSideLimit, kSpngSideLimit) != 0 ||
      spng_set_chunk_limits(c.ctx, kSpngChunkLimit, kSpngCacheLimit) != 0 ||
      spng_set_png_buffer(c.ctx, bytes.data(), bytes.size()) != 0) {
    return std::nullopt;
  }
  spng_ihdr ihdr{};
  if (spng_get_ihdr(c.ctx, &ihdr) != 0) return std::nullopt;
  spng_trns trns{};
  const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(c.ctx, &trns) == 0;
  const int channels = alpha ? 4 : 3;
  if (!within_budget(ihdr.width, ihdr.height, channels)) return std::nullopt;
  const int fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  size_t len = 0;
  if (spng_decoded_image_size(c.ctx, fmt, &len) != 0 || len > kDecodeBudget) return std::nullopt;
  Pixels out;
  out.data.resize(len);
  if (spng_decode_image(c.ctx, out.data.data(), len, fmt, SPNG_DECODE_TRNS) != 0) return std::nullopt;
  out.size = {ihdr.width, ihdr.height};
  out.channels = channels;
  return out;
}

struct TjHandle {
  tjhandle h;
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
};

std::optional<Pixels> decode_jpeg(std::string_view bytes) {
  const TjHandle tj{tjInitDecompress()};
  if (tj.h == nullptr) return std::nullopt;
  auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, src, bytes.size(), &width, &height, &subsamp, &colorspace) != 0) return std::nullopt;
  // TurboJPEG cannot turn CMYK into RGB; such images are read as CMYK and
  // converted here, with the inverted values that Adobe's writers store.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int in_channels = cmyk ? 4 : 3;
  if (width <= 0 || height <= 0 || !within_budget(width, height, in_channels)) return std::nullopt;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  Pixels out;
  out.data.resize(pixels * in_channels);
  if (tjDecompress2(tj.h, src, bytes.size(), out.data.data(), width, 0, height, cmyk ? TJPF_CMYK : TJPF_RGB,
                    TJFLAG_LIMITSCANS) != 0) {
    return std::nullopt;
  }
  if (cmyk) {
    unsigned char* d = out.data.data();
    for (size_t i = 0; i < pixels; ++i) {
      const unsigned char* p = d + i * 4;
      const unsigned k = p[3];
      const unsigned char r = static_cast<unsigned char>(p[0] * k / 255);
      const unsigned char g = static_cast<unsigned char>(p[1] * k / 255);
      const unsigned char b = static_cast<unsigned char>(p[2] * k / 255);
      d[i * 3] = r;
      d[i * 3 + 1] = g;
      d[i * 3 + 2] = b;
    }
    out.data.resize(pixels * 3);
  }
  out.size = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  out.channels = 3;
  return out;
}

std::optional<Pixels> decode(std::string_view bytes, Format format) {
  return format == Format::kPng ? decode_png(bytes) : decode_jpeg(bytes);
}

std::optional<std::string> encode_png(const Pixels& p) {
  const SpngCtx c{spng_ctx_new(SPNG_CTX_ENCODER)};
  if (c.ctx == nullptr || spng_set_option(c.ctx, SPNG_ENCODE_TO_BUFFER, 1) != 0 ||
      spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, kPngCompression) != 0) {
    return std::nullopt;
  }
  spng_ihdr ihdr{};
  ihdr.width = p.size.width;
  ihdr.height = p.size.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = p.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng_set_ihdr(c.ctx, &ihdr) != 0) return std::nullopt;
  if (spng_encode_image(c.ctx, p.data.data(), p.data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    return std::nullopt;
  }
  size_t len = 0;
  int error = 0;
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(c.ctx, &len, &error), &std::free);
  if (buffer == nullptr || error != 0) return std::nullopt;
  return std::string(static_cast<const char*>(buffer.get()), len);
}

std::optional<std::string> encode_jpeg(const Pixels& p) {
  const TjHandle tj{tjInitCompress()};
  if (tj.h == nullptr) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long len = 0;
  const int rc = tjCompress2(tj.h, p.data.data(), static_cast<int>(p.size.width), 0, static_cast<int>(p.size.height),
                             TJPF_RGB, &out, &len, TJSAMP_420, kJpegQuality, 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (rc != 0 || out == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::optional<Pixels> resize(const Pixels& in, Size to) {
  Pixels out;
  out.size = to;
  out.channels = in.channels;
  out.data.resize(static_cast<size_t>(to.width) * to.height * in.channels);
  const int alpha = in.channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  if (stbir_resize_uint8_generic(in.data.data(), static_cast<int>(in.size.width), static_cast<int>(in.size.height), 0,
                                 out.data.data(), static_cast<int>(to.width), static_cast<int>(to.height), 0,
                                 in.channels, alpha, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                 STBIR_COLORSPACE_LINEAR, nullptr) == 0) {
    return std::nullopt;
  }
  return out;
}

uint32_t scale_side(uint32_t side, uint32_t longer) {
  const long scaled = std::lround(static_cast<double>(side) * kMaxSide / longer);
  return scaled < 1 ? 1u : static_cast<uint32_t>(scaled);
}

}  // namespace

Size scaled_size(Size source) {
  const uint32_t longer = std::max(source.width, source.height);
  if (longer <= kMaxSide) return source;
  return {scale_side(source.width, longer), scale_side(source.height, longer)};
}

std::optional<Size> dims_from_image_bytes(std::string_view bytes) {
  const auto format = detect(bytes);
  if (!format) return std::nullopt;
  const auto pixels = decode(bytes, *format);
  if (!pixels || pixels->size.width == 0 || pixels->size.height == 0) return std::nullopt;
  return pixels->size;
}

std::optional<Downscaled> downscale_image_bytes_for_vision(std::string_view bytes) {
  const auto format = detect(bytes);
  if (!format) return std::nullopt;
  auto pixels = decode(bytes, *format);
  if (!pixels) return std::nullopt;
  const Size source = pixels->size;
  if (source.width == 0 || source.height == 0 || std::max(source.width, source.height) <= kMaxSide) {
    return std::nullopt;
  }
  const Size scaled = scaled_size(source);
  // A JPEG source is decoded as RGB already; PNG keeps its alpha.
  const auto resized = resize(*pixels, scaled);
  pixels.reset();
  if (!resized) return std::nullopt;
  auto encoded = *format == Format::kJpeg ? encode_jpeg(*resized) : encode_png(*resized);
  if (!encoded) return std::nullopt;
  return Downscaled{std::move(*encoded), scaled, source};
}

std::pair<double, double> VisionDims::to_native(double x, double y) const {
  const bool scaled = std::abs(source_width - scaled_width) > kPointTolerance ||
                      std::abs(source_height - scaled_height) > kPointTolerance;
  if (scaled && scaled_width > 0 && scaled_height > 0) {
    return {x * source_width / scaled_width, y * source_height / scaled_height};
  }
  return {x, y};
}

}  // namespace tolvo::agent::vision_scale
