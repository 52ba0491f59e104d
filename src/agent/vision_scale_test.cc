/*
 * Checks the vision scaler against images built in memory, so no sample files are needed. Helpers
 * encode a gradient with libspng or TurboJPEG, and others forge or cut headers so that a few bytes
 * claim a huge picture. Each image goes through downscale_image_bytes_for_vision, and the outcome
 * is one of three: a smaller image, a success holding nothing, or an error whose text names the
 * cause. The tables of fitting and of refused images also ask dims_from_image_bytes for the size,
 * which shows that reading a header does not depend on the pixels decoding.
 */
#include "src/agent/vision_scale.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::agent::vision_scale {
namespace {

// A width x height RGB gradient.
std::vector<unsigned char> gradient(uint32_t w, uint32_t h) {
  // Widening w first makes the whole product size_t, so it is not computed in 32 bits. Rows are
  // packed without padding, which is what the pitch of 0 in the TurboJPEG calls stands for.
  std::vector<unsigned char> px(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* p = &px[(size_t{y} * w + x) * 3];
      // The max keeps a one-pixel side from dividing by zero: in jpeg(4000, 1), h - 1 is 0, so the
      // divisor becomes 1 and the single row gets 0.
      p[0] = static_cast<unsigned char>(x * 255 / std::max(1u, w - 1));
      p[1] = static_cast<unsigned char>(y * 255 / std::max(1u, h - 1));
      p[2] = 128;
    }
  }
  return px;
}

// Encodes into a buffer that libspng grows itself. The header has to be set before the encode,
// because SPNG_FMT_PNG says the pixels are already laid out as that header describes.
std::string png(uint32_t w, uint32_t h) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  const auto px = gradient(w, h);
  EXPECT_EQ(spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t len = 0;
  int err = 0;
  // The buffer now belongs to the caller and came from malloc, so it is copied and then released
  // with free; freeing the context does not release it.
  void* buf = spng_get_png_buffer(ctx, &len, &err);
  std::string out(static_cast<char*>(buf), len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

std::string jpeg(uint32_t w, uint32_t h) {
  tjhandle tj = tjInitCompress();
  const auto px = gradient(w, h);
  // A null buffer with length 0 makes TurboJPEG allocate the output, which must go back through
  // tjFree.
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &len, TJSAMP_444, 95, 0), 0);
  std::string out(reinterpret_cast<char*>(buf), len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// A CMYK JPEG in Adobe's inverted form: left half white, right half black.
std::string cmyk_jpeg(uint32_t w, uint32_t h) {
  // In the inverted form 255 means no ink, so the fill is white. Setting only K to 0 is full black
  // ink: at 3200 wide, columns 1600 to 3199 turn black.
  std::vector<unsigned char> px(size_t{w} * h * 4, 255);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = w / 2; x < w; ++x) px[(size_t{y} * w + x) * 4 + 3] = 0;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, TJPF_CMYK, &buf, &len, TJSAMP_444, 95, 0), 0);
  std::string out(reinterpret_cast<char*>(buf), len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// Decodes at full size. The header is read first because w and h, which also go back to the
// caller, size the pixel buffer.
std::vector<unsigned char> rgb_of(const std::string& jpg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(), &w, &h, &sub, &cs);
  std::vector<unsigned char> px(size_t(w) * h * 3);
  tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(), px.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(tj);
  return px;
}

// The CRC that PNG chunks carry, worked out bit by bit. The term 0u - (crc & 1u) is all ones when
// the low bit is set and 0 otherwise, so it applies the polynomial without a branch.
uint32_t crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, the order PNG uses: 3000 is written as 00 00 0B B8.
void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// A PNG whose header claims width x height at `depth` bits of `color_type`,
// with valid CRCs and no image data.
std::string png_header_only(uint32_t w, uint32_t h, char depth = 8, char color_type = 2) {
  std::string body = "IHDR";
  put32(body, w);
  put32(body, h);
  body += std::string{depth, color_type, 0, 0, 0};
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length counts the 13 data bytes alone (two sizes of 4 and five single bytes), while the
  // CRC also covers the four letters of the chunk type.
  put32(out, 13);
  out += body;
  put32(out, crc32(body));
  put32(out, 0);
  out += "IEND";
  put32(out, crc32("IEND"));
  return out;
}

// `jpg` (a small image) claiming width x height in its frame header, cut
// `scan_bytes` after the start of its first scan.
std::string jpeg_claiming(std::string jpg, uint16_t w, uint16_t h, size_t scan_bytes) {
  size_t sof = std::string::npos;
  // Baseline and progressive frames have different markers and a file holds one of them. A failed
  // find gives npos, the largest value, so min keeps the marker that exists. The search starts at
  // 2 to pass the start-of-image marker.
  for (const char* marker : {"\xFF\xC0", "\xFF\xC2"}) sof = std::min(sof, jpg.find(marker, 2));
  const size_t sos = jpg.find("\xFF\xDA");
  EXPECT_NE(sof, std::string::npos);
  EXPECT_NE(sos, std::string::npos);
  // Marker, segment length and precision take five bytes, then come height and width, high byte
  // first: 13000 is stored as 32 C8.
  jpg[sof + 5] = static_cast<char>(h >> 8);
  jpg[sof + 6] = static_cast<char>(h & 0xFF);
  jpg[sof + 7] = static_cast<char>(w >> 8);
  jpg[sof + 8] = static_cast<char>(w & 0xFF);
  // The count starts at the scan marker itself, so 20 bytes include the scan header and leave
  // hardly any coded data.
  return jpg.substr(0, sos + scan_bytes);
}

std::string progressive_jpeg(uint32_t w, uint32_t h) {
  tjhandle tj = tjInitCompress();
  const auto px = gradient(w, h);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &len, TJSAMP_444, 95, TJFLAG_PROGRESSIVE), 0);
  std::string out(reinterpret_cast<char*>(buf), len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// The downscaled image; none when it fits or is unsupported, and a failed
// test when it is refused.
std::optional<Downscaled> shrunk(std::string_view bytes) {
  auto r = downscale_image_bytes_for_vision(bytes);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return std::nullopt;
  }
  return std::move(*r);
}

// The first value of the first quantisation table (5 for libjpeg quality 85).
int first_quant_value(std::string_view jpg) {
  // Marker, length and table id fill five bytes, so the first value sits at offset 5. Quality 85
  // scales the standard table by 30 per cent: (16 * 30 + 50) / 100 is 5. The quality 95 of the
  // source images would give 2, so a 5 shows that the image was encoded again.
  const size_t dqt = jpg.find("\xFF\xDB");
  if (dqt == std::string_view::npos || dqt + 5 >= jpg.size()) return -1;
  return static_cast<unsigned char>(jpg[dqt + 5]);
}

TEST(VisionScale, DownscalesLargePngAndJpeg) {
  const auto wide_png = shrunk(png(3136, 1000));
  ASSERT_TRUE(wide_png);
  EXPECT_EQ(wide_png->scaled, (Size{1568, 500}));
  EXPECT_EQ(wide_png->source, (Size{3136, 1000}));
  EXPECT_TRUE(wide_png->bytes.starts_with("\x89PNG"));
  EXPECT_EQ(dims_from_image_bytes(wide_png->bytes), (Size{1568, 500}));

  const auto line = shrunk(jpeg(4000, 1));
  ASSERT_TRUE(line);
  // 1 * 1568 / 4000 is about 0.39 and would round to 0; the lower bound of 1 keeps the row.
  EXPECT_EQ(line->scaled, (Size{1568, 1}));
  EXPECT_TRUE(line->bytes.starts_with("\xFF\xD8\xFF"));
  EXPECT_EQ(first_quant_value(line->bytes), 5);
  EXPECT_EQ(dims_from_image_bytes(line->bytes), (Size{1568, 1}));
}

// Float rounding in the resizer's weights made it abort the process on
// some ratios; the sum is renormalised, so these must simply shrink.
TEST(VisionScale, RatiosWhoseWeightsRoundBadlyStillShrink) {
  for (Size source : {Size{2000, 100}, Size{100, 2000}, Size{2000, 2000}}) {
    const auto scaled = shrunk(png(source.width, source.height));
    ASSERT_TRUE(scaled) << source.width << "x" << source.height;
    EXPECT_EQ(scaled->scaled, scaled_size(source));
  }
}

TEST(VisionScale, CmykJpegBecomesRgb) {
  const auto scaled = shrunk(cmyk_jpeg(3200, 16));
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->scaled, (Size{1568, 8}));
  int w = 0, h = 0;
  const auto px = rgb_of(scaled->bytes, w, h);
  ASSERT_EQ(w, 1568);
  // The edge between the halves falls at column 784 of 1568. Columns 100 and 1500 lie far from it,
  // so blur from resampling and JPEG ringing there cannot reach them; the margins allow for lossy
  // coding.
  EXPECT_GT(px[(size_t(4) * w + 100) * 3], 240);   // white on the left
  EXPECT_LT(px[(size_t(4) * w + 1500) * 3], 15);   // black on the right
}

// An image that needs no work and one that is not supported both give a success holding nothing,
// not an error. The strings with zero bytes inside pass their length, since a plain literal would
// end at the first zero.
TEST(VisionScale, LeavesFittingAndUnsupportedImagesAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Size> dims;
  } cases[] = {
      {"1568 x 20", png(1568, 20), Size{1568, 20}},
      {"1000 x 1000 jpeg", jpeg(1000, 1000), Size{1000, 1000}},
      {"gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13), std::nullopt},
      {"webp", std::string("RIFF\x1a\x00\x00\x00WEBPVP8 ", 16), std::nullopt},
      {"empty", "", std::nullopt},
      {"png signature only", "\x89PNG\r\n\x1a\n", std::nullopt},
      {"jpeg without a frame", std::string("\xFF\xD8\xFF\xD9", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = downscale_image_bytes_for_vision(c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, std::nullopt) << c.name;
    EXPECT_EQ(dims_from_image_bytes(c.bytes), c.dims) << c.name;
  }
}

// Hostile or broken images are refused with the limit or fault named, before
// the decoder holds what their headers ask for; the size still comes from
// the header.
TEST(VisionScale, RefusesImagesPastTheLimitsOrBroken) {
  // The claimed sizes choose which limit answers. 13000 x 13000 is 169 million pixels, over the
  // pixel limit. 7000 x 7000 is 49 million and passes it, but three components of two-byte
  // coefficients need 294,000,000 bytes, more than the 268,435,456 of the budget. The truncated
  // images of modest size pass both limits, so there the decoder reports the fault.
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view error;
    std::optional<Size> dims;
  } cases[] = {
      {"truncated progressive jpeg claiming 13000 x 13000", jpeg_claiming(progressive_jpeg(16, 16), 13000, 13000, 20),
       "over the limit of 50000000 pixels", Size{13000, 13000}},
      {"cmyk jpeg claiming 13000 x 13000", jpeg_claiming(cmyk_jpeg(16, 16), 13000, 13000, 20),
       "over the limit of 50000000 pixels", Size{13000, 13000}},
      {"progressive jpeg whose coefficients pass the budget", jpeg_claiming(progressive_jpeg(16, 16), 7000, 7000, 20),
       "decode budget of 256 MiB", Size{7000, 7000}},
      {"truncated progressive jpeg", progressive_jpeg(2000, 1000).substr(0, 2000), "JPEG does not decode",
       Size{2000, 1000}},
      {"1-bit png claiming 20000 x 20000", png_header_only(20000, 20000, 1, 0), "over the limit of 50000000 pixels",
       Size{20000, 20000}},
      {"header claims 100000 x 100000", png_header_only(100000, 100000), "over the limit of 50000000 pixels",
       Size{100000, 100000}},
      {"truncated png", png(3136, 1000).substr(0, 200), "PNG does not decode", Size{3136, 1000}},
      {"png header only", png_header_only(3000, 2000), "PNG does not decode", Size{3000, 2000}},
  };
  for (const Case& c : cases) {
    const auto r = downscale_image_bytes_for_vision(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_EQ(dims_from_image_bytes(c.bytes), c.dims) << c.name;
  }
}

TEST(VisionScale, ScaledSizeRule) {
  struct Case {
    Size in, want;
  } cases[] = {
      {{3136, 1000}, {1568, 500}}, {{1000, 3136}, {500, 1568}}, {{4000, 1}, {1568, 1}},
      {{1568, 1568}, {1568, 1568}}, {{4032, 3024}, {1568, 1176}}, {{3137, 1}, {1568, 1}},
      {{3136, 3}, {1568, 2}},  // 1.5 rounds away from zero
  };
  for (const Case& c : cases) EXPECT_EQ(scaled_size(c.in), c.want) << c.in.width << "x" << c.in.height;
}

// Halving gives a ratio of exactly 2, so the doubles can be compared for equality. The third case
// has a scaled width of 0, which cannot be divided by; the fourth differs by 0.4 pixels, inside
// the half-pixel tolerance. Both return the point unchanged.
TEST(VisionDims, ToNative) {
  struct Case {
    VisionDims dims;
    std::pair<double, double> want;
  } cases[] = {
      {{3136, 1000, 1568, 500}, {200, 100}},
      {{1568, 500, 1568, 500}, {100, 50}},
      {{3136, 1000, 0, 500}, {100, 50}},
      {{1568.4, 500.4, 1568, 500}, {100, 50}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.dims.to_native(100, 50), c.want);
}

}  // namespace
}  // namespace tolvo::agent::vision_scale
