// Side-by-side measurements, in one run:
//  - downscaling a 4032x3024 JPEG and a 3136x2352 PNG to 1568 pixels against
//    `vipsthumbnail` and ImageMagick's `convert -filter Triangle -resize`,
//    with the PSNR of our output against ImageMagick's;
//  - the byte bound of a 300-message, 1.5 MB request against `jq -c . | wc -c`
//    on the same JSON, and against one full serialization.
// The JPEG is photo-like, the PNG screenshot-like, as the tools produce them.
// Usage: vision_bench WORK_DIR (bench/vision/run builds and calls it).
#include <spng.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/llm/serialize.h"
#include "src/agent/vision_scale.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolvo::agent::vision_scale::downscale_image_bytes_for_vision;

// Pixels are packed RGB, three bytes each, with no padding between rows: pixel (x, y) starts at (y
// * w + x) * 3. The encoders, decode and psnr all rely on this layout.
struct Image {
  std::vector<unsigned char> rgb;
  int w = 0, h = 0;
};

// A screenshot-like picture: flat panels, rows of "text" and a few icons.
Image screenshot(int w, int h) {
  Image img{std::vector<unsigned char>(size_t(w) * h * 3), w, h};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &img.rgb[(size_t(y) * w + x) * 3];
      const bool sidebar = x < w / 5;
      const bool title = y < h / 20;
      const bool text_row = !title && (y % 28) < 14 && (x % 9) < 6 && ((x / 9 + y / 28) % 11) != 0;
      // At w = 3136 the sidebar is 627 pixels wide and an icon covers x 21 to 67, in the first 48
      // rows of each 120.
      const bool icon = sidebar && (y % 120) < 48 && (x % (w / 5)) > 20 && (x % (w / 5)) < 68;
      unsigned char v[3] = {250, 250, 250};
      // The order of these tests is the painting order: the title bar covers the sidebar, text
      // stays out of the sidebar, and an icon covers whatever is below it.
      if (sidebar) v[0] = 236, v[1] = 238, v[2] = 242;
      if (title) v[0] = 52, v[1] = 58, v[2] = 72;
      if (text_row && !sidebar) v[0] = v[1] = v[2] = 40;
      if (icon) v[0] = 66, v[1] = 133, v[2] = 244;
      p[0] = v[0], p[1] = v[1], p[2] = v[2];
    }
  }
  return img;
}

// A photo-like test picture: smooth gradients, a few shapes and noise.
Image picture(int w, int h) {
  Image img{std::vector<unsigned char>(size_t(w) * h * 3), w, h};
  // A fixed seed gives the same noise, and so the same input image, on each run.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &img.rgb[(size_t(y) * w + x) * 3];
      const double fx = double(x) / w, fy = double(y) / h;
      // Measured in fractions of the width and height, so on a picture that is not square the disc
      // is an ellipse.
      const bool disc = std::hypot(fx - 0.6, fy - 0.4) < 0.2;
      // Blocks of 37x53 pixels whose column and row numbers add up to a multiple of 7, which form
      // diagonal bands.
      const bool stripe = (x / 37 + y / 53) % 7 == 0;
      int v[3] = {int(255 * fx), int(255 * fy), int(128 + 100 * std::sin(fx * 20) * std::cos(fy * 13))};
      if (disc) v[0] = 240, v[1] = 60, v[2] = 40;
      if (stripe) v[2] = 20;
      // Noise can push a channel out of range: 250 + 12 = 262 is held at 255, where the bare cast
      // would wrap it to 6.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(std::clamp(v[c] + noise(rng), 0, 255));
    }
  }
  return img;
}

std::string encode_jpeg(const Image& img) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // A pitch of 0 means tightly packed rows, as Image stores them. With a null buffer and no flags
  // the library allocates the output itself, so it has to be released with tjFree after the copy.
  tjCompress2(tj, img.rgb.data(), img.w, 0, img.h, TJPF_RGB, &buf, &len, TJSAMP_420, 92, 0);
  std::string out(reinterpret_cast<char*>(buf), len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string encode_png(const Image& img) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Has to be set before encoding: the encoder then collects the PNG in its own memory instead of
  // needing a stream or file.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = img.w;
  ihdr.height = img.h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  // SPNG_FMT_PNG says the pixels already have the layout given in the header, here 8-bit RGB.
  // FINALIZE also writes the closing chunk, without which the PNG would be incomplete.
  spng_encode_image(ctx, img.rgb.data(), img.rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx, &len, &err);
  std::string out(static_cast<char*>(buf), len);
  // spng_get_png_buffer hands ownership to the caller, so the buffer is freed here and not by
  // spng_ctx_free.
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

// Decoded RGB of a PNG or JPEG file's bytes.
Image decode(const std::string& bytes) {
  Image img;
  // The format is chosen by the PNG signature and not by a file name; all other input goes to the
  // JPEG decoder.
  if (bytes.starts_with("\x89PNG")) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    spng_get_ihdr(ctx, &ihdr);
    size_t len = 0;
    // The size is asked for RGB8 output, whatever pixel format the file has, so that both branches
    // return the same three-byte layout.
    spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &len);
    img.rgb.resize(len);
    spng_decode_image(ctx, img.rgb.data(), len, SPNG_FMT_RGB8, 0);
    img.w = ihdr.width;
    img.h = ihdr.height;
    spng_ctx_free(ctx);
  } else {
    tjhandle tj = tjInitDecompress();
    int sub = 0, cs = 0;
    // The header is read first because its width and height set the size of the output buffer.
    tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &img.w, &img.h, &sub,
                        &cs);
    img.rgb.resize(size_t(img.w) * img.h * 3);
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), img.rgb.data(), img.w, 0,
                  img.h, TJPF_RGB, 0);
    tjDestroy(tj);
  }
  return img;
}

// Peak signal-to-noise ratio over all channel samples, higher being closer. If each sample is off
// by 1, the mean squared error is 1 and the result is about 48.1 dB. Images of different size give
// -1, and identical ones give 99 instead of a division by zero.
double psnr(const Image& a, const Image& b) {
  if (a.w != b.w || a.h != b.h) return -1;
  double se = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    se += d * d;
  }
  const double mse = se / double(a.rgb.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A file that can't be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so a command started next sees the
// whole file.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Best wall time of `runs` calls, in milliseconds.
double best_ms(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void image_case(const fs::path& work, const char* name, const std::string& bytes, const char* ext) {
  const fs::path in = work / (std::string(name) + "." + ext);
  const fs::path vips_out = work / (std::string(name) + "-vips." + ext);
  const fs::path im_out = work / (std::string(name) + "-im." + ext);
  write(in, bytes);
  std::string ours;
  // Works from bytes in memory, while the two commands below also pay for starting a process and
  // for reading and writing files. The last run's output is kept for the PSNR.
  const double t_ours = best_ms(5, [&] { ours = downscale_image_bytes_for_vision(bytes).value()->bytes; });
  const double t_vips = best_ms(5, [&] {
    // The size is a box the image must fit in with its proportions kept: 4032x3024 becomes
    // 1568x1176. The brackets after the output name carry save options.
    shell("vipsthumbnail " + in.string() + " --size 1568x1568 -o " + vips_out.string() + "[Q=85] >/dev/null 2>&1");
  });
  const std::string quality = std::string(ext) == "jpg" ? " -quality 85" : "";
  const double t_im = best_ms(3, [&] {
    shell("/usr/bin/convert " + in.string() + " -filter Triangle -resize 1568x1568" + quality + " " +
          im_out.string() + " >/dev/null 2>&1");
  });
  const Image mine = decode(ours);
  const Image theirs = decode(read(im_out));
  // The ratios are their time over ours, so 200 ms against 50 ms prints 4.00x and above 1 means
  // ours is faster. A PSNR of -1 means that the two outputs differ in size.
  std::printf("%-18s %9.1f %9.1f %9.1f %8.2fx %8.2fx   %dx%d  PSNR vs ImageMagick %.1f dB\n", name, t_ours, t_vips,
              t_im, t_vips / t_ours, t_im / t_ours, mine.w, mine.h, psnr(mine, theirs));
}

void byte_bound_case(const fs::path& work) {
  std::vector<tolvo::llm::Message> messages;
  std::mt19937 rng(7);
  // Prose and code: a line feed every few words, now and then a quote, a
  // tab or a non-ASCII letter.
  const char* words[] = {"build", "module", "header", "returns", "the", "and", "of", "function", "value", "tests",
                         "\"quoted\"", "naïve", "\n", "\n", "tab\t", "x;\n"};
  for (int i = 0; i < 300; ++i) {
    std::string text;
    while (text.size() < 7000) {
      const unsigned pick = rng() % 64;
      // Of the 64 draws, 58 give one of the ten plain words and six give each of the last six
      // entries once. Characters that JSON must escape therefore stay a small share of the text.
      text += std::string(words[pick < 10 ? pick : pick < 58 ? pick % 10 : 10 + pick % 6]) + " ";
    }
    // Messages repeat in threes: user text, an assistant tool call, then the result for that call,
    // so message 2 answers call_1. The call keeps only 200 bytes of text; the 200 other messages
    // hold at least 7000 bytes each, about 1.4 MB together.
    if (i % 3 == 1) {
      messages.push_back({tolvo::llm::Role::kAssistant,
                          {tolvo::llm::TextPart{text.substr(0, 200)},
                           tolvo::llm::ToolCall{"call_" + std::to_string(i), "read", R"({"path":"src/a.cc"})"}}});
    } else if (i % 3 == 2) {
      messages.push_back({tolvo::llm::Role::kUser,
                          {tolvo::llm::ToolResultPart{"call_" + std::to_string(i - 1), {tolvo::llm::TextPart{text}}, "read"}}});
    } else {
      messages.push_back(tolvo::llm::Message::user(text));
    }
  }
  std::string json = "[";
  for (size_t i = 0; i < messages.size(); ++i) json += (i ? "," : "") + tolvo::llm::serialize_message(messages[i]);
  json += "]";
  const fs::path file = work / "request.json";
  write(file, json);

  size_t len = 0;
  const int reps = 200;
  const double t_len = best_ms(5, [&] {
    // One call may be too short to time well, so 200 are timed together and the result is divided
    // by 200. Adding up the lengths keeps the calls from being optimised away.
    for (int r = 0; r < reps; ++r) len += tolvo::llm::messages_json_len(messages);
  }) / reps;
  // Sets the length again, since the timed runs left the sum of 1000 calls in it.
  len = tolvo::llm::messages_json_len(messages);
  std::string serialized;
  const double t_ser = best_ms(5, [&] {
    for (int r = 0; r < 20; ++r) {
      // clear() keeps the capacity, so later rounds measure serializing and not the growth of the
      // outer string.
      serialized.clear();
      serialized += "[";
      for (size_t i = 0; i < messages.size(); ++i) serialized += (i ? "," : "") + tolvo::llm::serialize_message(messages[i]);
      serialized += "]";
    }
  }) / 20;
  const fs::path count = work / "jq-count.txt";
  const double t_jq = best_ms(3, [&] { shell("jq -c . " + file.string() + " | wc -c > " + count.string()); });
  const long jq_bytes = std::atol(read(count).c_str()) - 1;  // jq ends its output with a line feed
  std::printf("\nbyte bound of %zu messages, %zu bytes (jq -c counts %ld)\n", messages.size(), len, jq_bytes);
  std::printf("  messages_json_len %.3f ms   one serialization %.3f ms   jq -c . | wc -c %.1f ms\n", t_len, t_ser,
              t_jq);
  std::printf("  ratios: serialization / bound %.1fx   jq / bound %.0fx\n", t_ser / t_len, t_jq / t_len);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vision_bench WORK_DIR\n");
    return 2;
  }
  const fs::path work = argv[1];
  fs::create_directories(work);
  std::printf("%-18s %9s %9s %9s %9s %9s\n", "image (ms)", "ours", "vips", "magick", "vips/us", "magick/us");
  // The picture is made and encoded before image_case starts, so neither step is part of a timing.
  image_case(work, "jpeg-4032x3024", encode_jpeg(picture(4032, 3024)), "jpg");
  image_case(work, "png-3136x2352", encode_png(screenshot(3136, 2352)), "png");
  byte_bound_case(work);
  return 0;
}
