#include "lib/bpe/pretokenize.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/error.h"
#include "lib/base/utf8.h"
#include "lib/bpe/golden.h"

namespace tolvo::bpe {
namespace {

// The o200k_base pattern as the npm package ships it, with `\s` and `\S` spelled
// out as Unicode White_Space (the reference engine's meaning; PCRE2's \s lacks U+0085).
constexpr char kWhiteSpace[] =
    R"(\t\n\x{0B}\f\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string oracle_pattern() {
  const std::string pattern =
      R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
      R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
      R"(\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && (pattern[i + 1] == 's' || pattern[i + 1] == 'S')) {
      const bool negated = pattern[i + 1] == 'S';
      // Inside a bracket `\s` joins the set; outside it becomes a set of its own.
      const bool in_set = out.rfind('[') != std::string::npos && out.rfind('[') > out.rfind(']');
      if (in_set) {
        out += kWhiteSpace;
      } else {
        out += negated ? "[^" : "[";
        out += kWhiteSpace;
        out += "]";
      }
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

class Oracle {
 public:
  Oracle() {
    const std::string pattern = oracle_pattern();
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    EXPECT_NE(code_, nullptr) << "pattern error " << error << " at " << offset;
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Oracle() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }

  // The pattern's matches in order, as the reference finds them; a gap between
  // matches would show as a piece starting with "<gap>".
  std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                                 0, data_, nullptr);
      if (rc < 0) {
        pieces.push_back("<no match>");
        break;
      }
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      if (ov[0] != pos) pieces.push_back("<gap>");
      pieces.push_back(text.substr(ov[0], ov[1] - ov[0]));
      pos = ov[1];
    }
    return pieces;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

std::string show(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view p : pieces) out += quote_escaped(p) + " ";
  return out;
}

TEST(PretokenizeTest, SplitsLikeThePattern) {
  const struct {
    std::string text;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"I'm DON'T we'Ve", {"I'm", " DON'T", " we'Ve"}},
      {"HTTPServer ABC", {"HTTPServer", " ABC"}},
      {"1234567", {"123", "456", "7"}},
      {"a   b", {"a", "  ", " b"}},
      {"a\r\n\r\n  b", {"a", "\r\n\r\n", " ", " b"}},
      {"x  \n  ", {"x", "  \n", "  "}},
      {"foo!!/\n\nbar", {"foo", "!!/\n\n", "bar"}},
      {" (x)", {" (", "x", ")"}},
      {"\t\tif", {"\t", "\tif"}},
      {"e\xcc\x81t\xc3\xa9", {"e\xcc\x81t\xc3\xa9"}},
      {"\xe4\xb8\xad" "AB ", {"\xe4\xb8\xad", "AB", " "}},
      {"it'\xc5\xbfx", {"it'\xc5\xbf", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_pieces(c.text), c.pieces) << c.text;
}

TEST(PretokenizeTest, AgreesWithPcre2OnCorpus) {
  Oracle oracle;
  for (const GoldenCase& c : load_golden_cases()) {
    const std::string text = utf8::lossy(c.text);
    EXPECT_EQ(split_pieces(text), oracle.split(text)) << c.name;
  }
}

// Random texts over characters of every class the pattern tells apart, chosen
// among those whose categories are the same in PCRE2's and utf8proc's Unicode.
TEST(PretokenizeTest, AgreesWithPcre2OnRandomText) {
  const char32_t alphabet[] = {
      'a', 'z', 'A', 'Z', 's', 'S', 't', 'r', 'e', 'v', 'm', 'l', 'L', 'd', 'D', '\'', '0', '7',
      ' ', ' ', ' ', '\t', '\n', '\r', '\v', '\f', '!', '/', '/', '.', '-', '_', '"', '<', '|',
      0x85, 0xA0, 0x2003, 0x2028, 0x3000, 0x200B, 0xFEFF,  // white space and format characters
      0xE9, 0xC9, 0xDF, 0x17F, 0x1C5, 0x2B0, 0x391, 0x3B1,  // letters of every case
      0x301, 0x308, 0x903, 0x20DD,                           // marks
      0x4E2D, 0x3042, 0x30AB, 0xAC00, 0x5D0, 0x627,          // letters without case
      0x661, 0x966, 0xB2, 0x2460, 0x216B,                    // numbers
      0x2014, 0x201C, 0x20AC, 0x1F600, 0x1F3FD, 0x200D, 0xFE0F, 0xE000,
  };
  Oracle oracle;
  std::mt19937 rng(9);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t len = 1 + rng() % 40;
    for (size_t i = 0; i < len; ++i) {
      // Runs of one character, so that long spans of one class occur too.
      const char32_t c = alphabet[rng() % std::size(alphabet)];
      for (size_t k = rng() % 4 == 0 ? 1 + rng() % 6 : 1; k > 0; --k) utf8::append(&text, c);
    }
    ASSERT_EQ(split_pieces(text), oracle.split(text)) << show(oracle.split(text));
  }
}

// ASCII runs, which the scan splits bytewise, beside the characters past ASCII
// that could continue or end them: marks and letters after a word, numbers
// after digits, white space and symbols after runs of their own kind.
TEST(PretokenizeTest, AgreesWithPcre2AtAsciiBoundaries) {
  const char32_t ascii[] = {'a', 'b', 'Z', 'S', 's', 't', 'l', 'e', '\'', '1', '9', ' ', ' ', ' ',
                            '\t', '\n', '\r', '\v', '\f', '!', '/', '.', 0, 0x1C, 0x1F, 0x7F};
  const char32_t beyond[] = {
      0x301, 0xE9, 0xC9, 0x17F, 0x2B0, 0x4E2D,  // a mark, letters, the long s
      0x661, 0xB2,                              // numbers
      0x85, 0xA0, 0x2028, 0x3000,               // white space
      0x2014, 0x20AC,                           // symbols
  };
  Oracle oracle;
  std::mt19937 rng(37);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t len = 1 + rng() % 60;
    for (size_t i = 0; i < len; ++i) {
      // Mostly ASCII, in runs, as text and code are.
      const char32_t c = rng() % 5 == 0 ? beyond[rng() % std::size(beyond)] : ascii[rng() % std::size(ascii)];
      for (size_t k = rng() % 3 == 0 ? 1 + rng() % 8 : 1; k > 0; --k) utf8::append(&text, c);
    }
    ASSERT_EQ(split_pieces(text), oracle.split(text)) << show(oracle.split(text));
  }
}

}  // namespace
}  // namespace tolvo::bpe
