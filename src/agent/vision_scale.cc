#include "src/agent/vision_scale.h"

#include <spng.h>
#include <turbojpeg.h>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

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

// Decoded pixels. The buffer is not zeroed: the pages of a large one are
// committed only as the decoder writes rows, so a stream that ends early
// costs what it decoded.
struct Pixels {
  std::unique_ptr<unsigned char[]> data;
  size_t bytes = 0;
  Size size;
  int channels = 0;  // 3 (RGB) or 4 (RGBA, or CMYK while a JPEG decodes)
};

Pixels allocate(Size size, int channels) {
  Pixels p;
  p.size = size;
  p.channels = channels;
  p.bytes = size_t{size.width} * size.height * static_cast<size_t>(channels);
  p.data = std::make_unique_for_overwrite<unsigned char[]>(p.bytes);
  return p;
}

Error too_many_pixels(Size s) {
  return Error::msg(fmt::format("image of {}x{} pixels is over the limit of {} pixels per decoded image", s.width,
                                s.height, kMaxDecodePixels));
}

Error over_budget(Size s) {
  return Error::msg(fmt::format("decoding the {}x{} image needs more than the decode budget of {} MiB", s.width,
                                s.height, kDecodeBudget >> 20));
}

uint64_t pixel_count(Size s) { return uint64_t{s.width} * s.height; }

struct SpngCtx {
  spng_ctx* ctx;
  ~SpngCtx() { spng_ctx_free(ctx); }
};

// Opens a PNG and reads its header; an error text when either fails.
std::optional<std::string> open_png(const SpngCtx& c, std::string_view bytes, spng_ihdr& ihdr) {
  if (c.ctx == nullptr) return "out of memory";
  int rc = spng_set_image_limits(c.ctx, kSpngSideLimit, kSpngSideLimit);
  if (rc == 0) rc = spng_set_chunk_limits(c.ctx, kSpngChunkLimit, kSpngCacheLimit);
  if (rc == 0) rc = spng_set_png_buffer(c.ctx, bytes.data(), bytes.size());
  if (rc == 0) rc = spng_get_ihdr(c.ctx, &ihdr);
  if (rc != 0) return spng_strerror(rc);
  return std::nullopt;
}

Result<Pixels> decode_png(std::string_view bytes) {
  const SpngCtx c{spng_ctx_new(0)};
  spng_ihdr ihdr{};
  if (auto bad = open_png(c, bytes, ihdr)) return std::unexpected(Error::msg("PNG does not decode: " + *bad));
  const Size size{ihdr.width, ihdr.height};
  if (pixel_count(size) > kMaxDecodePixels) return std::unexpected(too_many_pixels(size));
  spng_trns trns{};
  const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(c.ctx, &trns) == 0;
  const int fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  size_t len = 0;
  // The chunk cache lives beside the output; both count against the budget.
  if (const int rc = spng_decoded_image_size(c.ctx, fmt, &len); rc != 0) {
    return std::unexpected(Error::msg(std::string("PNG does not decode: ") + spng_strerror(rc)));
  }
  if (len > kDecodeBudget - kSpngCacheLimit) return std::unexpected(over_budget(size));
  Pixels out = allocate(size, alpha ? 4 : 3);
  if (out.bytes != len) return std::unexpected(Error::msg("PNG does not decode: unexpected row layout"));
  if (const int rc = spng_decode_image(c.ctx, out.data.get(), len, fmt, SPNG_DECODE_TRNS); rc != 0) {
    return std::unexpected(Error::msg(std::string("PNG does not decode: ") + spng_strerror(rc)));
  }
  return out;
}

// libjpeg reports errors through a callback that must not return; it jumps
// back to the setjmp in run_jpeg. A premature end of the data, which libjpeg
// only warns about (and fills with grey), is an error too.
struct JpegErrors {
  jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  int code = 0;
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  e->code = c->err->msg_code;
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

void jpeg_note(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

// One decode's state, kept outside the function that calls setjmp so that
// nothing it changes is a local of that function.
struct JpegJob {
  std::string_view bytes;
  bool header_only = false;
  jpeg_decompress_struct cinfo{};
  JpegErrors errors;
  Size source;
  bool cmyk = false;
  Pixels out;
  std::optional<Error> refused;  // a limit, set without a jump
};

// The DCT scale (m / 8) that keeps at least kMaxSide pixels on the longer side.
unsigned jpeg_scale(Size s) {
  const uint64_t longer = std::max(s.width, s.height);
  for (unsigned m = 1; m < 8; ++m) {
    if ((longer * m + 7) / 8 >= kMaxSide) return m;
  }
  return 8;
}

bool run_jpeg(JpegJob& job) {
  j_decompress_ptr cinfo = &job.cinfo;
  cinfo->err = jpeg_std_error(&job.errors.mgr);
  job.errors.mgr.error_exit = jpeg_fail;
  job.errors.mgr.emit_message = jpeg_note;
  if (setjmp(job.errors.jump) != 0) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(job.bytes.data()), job.bytes.size());
  jpeg_read_header(cinfo, TRUE);
  job.source = {cinfo->image_width, cinfo->image_height};
  if (job.header_only || job.source.width == 0 || job.source.height == 0) {
    jpeg_destroy_decompress(cinfo);
    return true;
  }
  if (pixel_count(job.source) > kMaxDecodePixels) {
    job.refused = too_many_pixels(job.source);
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  // CMYK is read as CMYK and converted by the caller, with the inverted
  // values that Adobe's writers store.
  job.cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = job.cmyk ? JCS_CMYK : JCS_RGB;
  cinfo->scale_num = jpeg_scale(job.source);
  cinfo->scale_denom = 8;
  jpeg_calc_output_dimensions(cinfo);
  const Size out{cinfo->output_width, cinfo->output_height};
  const uint64_t out_bytes = pixel_count(out) * static_cast<uint64_t>(cinfo->output_components);
  if (out_bytes >= kDecodeBudget) {
    job.refused = over_budget(job.source);
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  // libjpeg's own buffers (a progressive or multi-scan image keeps every
  // coefficient of the whole image) share the budget with the output.
  cinfo->mem->max_memory_to_use = static_cast<long>(kDecodeBudget - out_bytes);
  jpeg_start_decompress(cinfo);
  job.out = allocate(out, cinfo->output_components);
  const size_t stride = size_t{out.width} * static_cast<size_t>(cinfo->output_components);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = job.out.data.get() + size_t{cinfo->output_scanline} * stride;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_destroy_decompress(cinfo);
  return true;
}

Error jpeg_error(const JpegJob& job) {
  if (job.refused) return *job.refused;
  const int code = job.errors.code;
  if (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY) return over_budget(job.source);
  return Error::msg(std::string("JPEG does not decode: ") + job.errors.message);
}

std::optional<Size> jpeg_size(std::string_view bytes) {
  auto job = std::make_unique<JpegJob>();
  job->bytes = bytes;
  job->header_only = true;
  if (!run_jpeg(*job) || job->source.width == 0 || job->source.height == 0) return std::nullopt;
  return job->source;
}

Result<Pixels> decode_jpeg(std::string_view bytes) {
  auto job = std::make_unique<JpegJob>();
  job->bytes = bytes;
  if (!run_jpeg(*job)) return std::unexpected(jpeg_error(*job));
  Pixels out = std::move(job->out);
  if (out.data == nullptr) return std::unexpected(Error::msg("JPEG does not decode: empty image"));
  if (job->cmyk) {
    unsigned char* d = out.data.get();
    const size_t pixels = pixel_count(out.size);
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
    out.bytes = pixels * 3;
    out.channels = 3;
  }
  return out;
}

Result<Pixels> decode(std::string_view bytes, Format format) {
  return format == Format::kPng ? decode_png(bytes) : decode_jpeg(bytes);
}

std::optional<Size> header_size(std::string_view bytes, Format format) {
  if (format == Format::kJpeg) return jpeg_size(bytes);
  const SpngCtx c{spng_ctx_new(0)};
  spng_ihdr ihdr{};
  if (open_png(c, bytes, ihdr)) return std::nullopt;
  return Size{ihdr.width, ihdr.height};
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
  if (spng_encode_image(c.ctx, p.data.get(), p.bytes, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    return std::nullopt;
  }
  size_t len = 0;
  int error = 0;
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(c.ctx, &len, &error), &std::free);
  if (buffer == nullptr || error != 0) return std::nullopt;
  return std::string(static_cast<const char*>(buffer.get()), len);
}

struct TjHandle {
  tjhandle h;
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
};

std::optional<std::string> encode_jpeg(const Pixels& p) {
  const TjHandle tj{tjInitCompress()};
  if (tj.h == nullptr) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long len = 0;
  const int rc = tjCompress2(tj.h, p.data.get(), static_cast<int>(p.size.width), 0, static_cast<int>(p.size.height),
                             TJPF_RGB, &out, &len, TJSAMP_420, kJpegQuality, 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (rc != 0 || out == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::optional<Pixels> resize(const Pixels& in, Size to) {
  Pixels out = allocate(to, in.channels);
  const int alpha = in.channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  if (stbir_resize_uint8_generic(in.data.get(), static_cast<int>(in.size.width), static_cast<int>(in.size.height), 0,
                                 out.data.get(), static_cast<int>(to.width), static_cast<int>(to.height), 0,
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
  return header_size(bytes, *format);
}

Result<std::optional<Downscaled>> downscale_image_bytes_for_vision(std::string_view bytes) {
  const auto format = detect(bytes);
  if (!format) return std::nullopt;
  const std::optional<Size> declared = header_size(bytes, *format);
  // Without a sound header nothing is decoded; the bytes go on as they are.
  if (!declared || std::max(declared->width, declared->height) <= kMaxSide) return std::nullopt;
  Result<Pixels> pixels = decode(bytes, *format);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const Size scaled = scaled_size(*declared);
  // A JPEG source is decoded as RGB already; PNG keeps its alpha.
  std::optional<Pixels> resized = resize(*pixels, scaled);
  pixels->data.reset();
  if (!resized) return std::unexpected(Error::msg("image could not be resized"));
  auto encoded = *format == Format::kJpeg ? encode_jpeg(*resized) : encode_png(*resized);
  if (!encoded) return std::unexpected(Error::msg("resized image could not be encoded"));
  return Downscaled{std::move(*encoded), scaled, *declared};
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
