/*
 * Splits a template into tokens in one forward pass. The main loop finds the next opening tag,
 * emits the text before it as data, then skips a comment or reads the tag's tokens up to its
 * closing marker. Position, line number, start-of-line flag and open brackets are shared by all
 * the steps, so one Lexer object handles one source, once. Whitespace control is settled here, and
 * the trimmed text does not reach the tokens. A failure ends the list with an error token in place
 * of the end token.
 */
#include "lib/jinja/lexer.h"

#include <algorithm>
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/jinja/value.h"

namespace tolvo::jinja {
namespace {

constexpr std::string_view kMissingCommentEnd = "missing end of comment tag";
constexpr std::string_view kUnsupportedEscape = "the escape \\N{...} is not supported";

// Longest first, so that "==" wins over "=".
constexpr std::string_view kOperators[] = {
    "//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*", "%", "~", "[",
    "]",  "(",  ")",  "{",  "}",  ">",  "<", "=", ".", ":", "|", ",", ";",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Python's str.isspace(), which Jinja2's \s and strip() follow.
bool is_py_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20)) return true;
  // Settles the rest of ASCII early, so ordinary text does not go through the longer list.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

int count_newlines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// "\r\n" and "\r" become "\n", before anything else looks at the text.
std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      // Skips the second half of a pair, so "\r\n" gives one newline while "\r\r\n" gives two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Bytes of the run of whitespace that starts at s[pos].
size_t space_run(std::string_view s, size_t pos) {
  size_t p = pos;
  while (p < s.size()) {
    // Decoding moves a trial position, and p follows only once the character proved to be a space.
    // The run therefore ends on a character boundary.
    size_t q = p;
    if (!is_py_space(utf8::decode(s, &q))) break;
    p = q;
  }
  return p - pos;
}

std::string_view rstrip(std::string_view s) {
  // Scans forwards because UTF-8 is decoded in that direction, keeping the end of the last
  // character that is not a space. For " a b  " that is 4, and for blank text it stays 0.
  size_t end = 0;
  size_t p = 0;
  while (p < s.size()) {
    if (!is_py_space(utf8::decode(s, &p))) end = p;
  }
  return s.substr(0, end);
}

bool all_space(std::string_view s) { return space_run(s, 0) == s.size(); }

class Lexer {
 public:
  // The source is copied, but the name is only a view and must outlive the object.
  Lexer(std::string_view source, std::string_view name)
      : src_(normalize_newlines(source)), name_(name) {}

  std::vector<Token> run() {
    while (pos_ < src_.size()) {
      size_t tag = find_tag();
      if (tag == std::string::npos) {
        emit(TokenType::kData, src_.substr(pos_));
        line_ += count_newlines(std::string_view(src_).substr(pos_));
        pos_ = src_.size();
        break;
      }
      char kind = src_[tag + 1];
      size_t after = tag + 2;
      char sign = 0;
      // A sign directly after the opening marker controls the text before the tag: '-' strips its
      // trailing whitespace, '+' keeps its indentation.
      if (after < src_.size() && (src_[after] == '-' || src_[after] == '+')) sign = src_[after++];
      std::string_view text = std::string_view(src_).substr(pos_, tag - pos_);
      // Counted before any trimming, because removed newlines still belong to the source and later
      // line numbers must include them.
      int text_lines = count_newlines(text);
      if (sign == '-') {
        text = rstrip(text);
      } else if (sign != '+' && kind != '{') {
        // lstrip_blocks: drop the indentation of a tag that starts its line.
        size_t l_pos = text.rfind('\n');
        l_pos = l_pos == std::string_view::npos ? 0 : l_pos + 1;
        // With "a\n  " before a block tag, l_pos is 2 and the two spaces go. When the text has no
        // newline, it counts as indentation only if the previous tag ended at a line start; in "{{
        // x }}  {% if y %}" the spaces stay.
        if ((l_pos > 0 || line_starting_) && l_pos < text.size() && all_space(text.substr(l_pos))) {
          text = text.substr(0, l_pos);
        }
      }
      // Emitted before line_ moves on, so a data token carries the line on which its text begins.
      if (!text.empty()) emit(TokenType::kData, std::string(text));
      line_ += text_lines;
      pos_ = after;
      // The position is now inside a tag. consume() sets the flag again when a closing marker
      // takes a newline with it.
      line_starting_ = false;
      Status st;
      if (kind == '#') {
        st = comment();
      } else {
        emit(kind == '%' ? TokenType::kBlockBegin : TokenType::kVariableBegin, "");
        st = tag_body(kind == '%');
      }
      if (!st) {
        out_.push_back({TokenType::kError, st.error().message(), line_});
        return std::move(out_);
      }
    }
    // Like Jinja2, the end of the template is on the line of the last token.
    out_.push_back({TokenType::kEof, "", out_.empty() ? 1 : out_.back().line});
    return std::move(out_);
  }

 private:
  size_t find_tag() const {
    // A brace that opens no tag is ordinary text, so the search goes on from the next byte.
    for (size_t p = src_.find('{', pos_); p != std::string::npos; p = src_.find('{', p + 1)) {
      if (p + 1 < src_.size() && (src_[p + 1] == '%' || src_[p + 1] == '{' || src_[p + 1] == '#')) {
        return p;
      }
    }
    return std::string::npos;
  }

  void emit(TokenType type, std::string text) { out_.push_back({type, std::move(text), line_}); }

  std::unexpected<Error> error(std::string_view message) const {
    return fail(fmt::format("{}:{}: {}", name_, line_, message));
  }

  bool at(std::string_view s) const { return std::string_view(src_).substr(pos_).starts_with(s); }

  // Consumes `n` bytes, counting lines and noting whether a line now starts.
  void consume(size_t n) {
    std::string_view taken = std::string_view(src_).substr(pos_, n);
    line_ += count_newlines(taken);
    // Taking nothing leaves the flag as it was.
    if (!taken.empty()) line_starting_ = taken.back() == '\n';
    pos_ += n;
  }

  Status comment() {
    size_t end = src_.find("#}", pos_);
    if (end == std::string::npos) return error(kMissingCommentEnd);
    size_t stop = end + 2;
    // The test on end keeps one '-' from serving both ends: in "{#-#}" it was already taken as the
    // opening sign, so end equals pos_ here.
    if (end > pos_ && src_[end - 1] == '-') {
      // '-' removes the whole run of whitespace after the comment, across lines, while a plain
      // close drops a single newline and '+' drops nothing.
      stop += space_run(src_, stop);
    } else if (!(end > pos_ && src_[end - 1] == '+') && stop < src_.size() && src_[stop] == '\n') {
      ++stop;  // trim_blocks
    }
    consume(stop - pos_);
    return {};
  }

  // Tokens up to and including the closing marker of a block or variable tag.
  // At the end of the source it stops quietly: the parser reports the open tag.
  Status tag_body(bool block) {
    while (pos_ < src_.size()) {
      // Closing markers count only outside brackets, so the "}}" that ends a nested dict does not
      // end the tag. This also means that the bracket stack is empty whenever a tag closes.
      if (balance_.empty() && end_marker(block)) return {};
      if (size_t n = space_run(src_, pos_); n > 0) {
        consume(n);
        continue;
      }
      char c = src_[pos_];
      if (is_digit(c)) {
        number();
      } else if (is_name_start(c)) {
        size_t end = pos_ + 1;
        while (end < src_.size() && is_name_char(src_[end])) ++end;
        emit(TokenType::kName, src_.substr(pos_, end - pos_));
        pos_ = end;
      } else if (c == '\'' || c == '"') {
        if (Status st = string(); !st) return st;
      } else if (Status st = op(); !st) {
        return st;
      }
    }
    return {};
  }

  bool end_marker(bool block) {
    std::string_view close = block ? "%}" : "}}";
    // This form exists for blocks only and keeps the newline after the tag. In a variable tag a
    // '+' is read as an operator.
    if (block && at("+%}")) {
      emit(TokenType::kBlockEnd, "");
      consume(3);
      return true;
    }
    // Has to be tried before the operators, or the '-' would be read as a minus sign.
    if (at(fmt::format("-{}", close))) {
      emit(block ? TokenType::kBlockEnd : TokenType::kVariableEnd, "");
      consume(3 + space_run(src_, pos_ + 3));
      return true;
    }
    if (at(close)) {
      emit(block ? TokenType::kBlockEnd : TokenType::kVariableEnd, "");
      // A block tag swallows one newline directly after it, so a tag on its own line leaves no
      // blank line. Output after a variable tag is kept as written.
      bool trim = block && pos_ + 2 < src_.size() && src_[pos_ + 2] == '\n';
      consume(trim ? 3 : 2);
      return true;
    }
    return false;
  }

  void number() {
    auto digits_end = [&](size_t p) {
      while (p < src_.size() && is_digit(src_[p])) ++p;
      return p;
    };
    auto exponent_end = [&](size_t p) -> size_t {  // 0 when there is no exponent at p
      if (p >= src_.size() || (src_[p] != 'e' && src_[p] != 'E')) return 0;
      ++p;
      if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
      if (p >= src_.size() || !is_digit(src_[p])) return 0;
      return digits_end(p);
    };
    size_t int_end = digits_end(pos_);
    size_t float_end = 0;
    // A number right after a dot is not read as a float: x.1.5 gives the integers 1 and 5 with a
    // dot between them.
    if (pos_ == 0 || src_[pos_ - 1] != '.') {
      // A fraction needs a digit after the dot, so "1." is the integer 1 followed by a dot
      // operator.
      if (int_end + 1 < src_.size() && src_[int_end] == '.' && is_digit(src_[int_end + 1])) {
        size_t frac_end = digits_end(int_end + 1);
        size_t exp_end = exponent_end(frac_end);
        float_end = exp_end ? exp_end : frac_end;
      } else {
        float_end = exponent_end(int_end);
      }
    }
    if (float_end) {
      emit(TokenType::kFloat, src_.substr(pos_, float_end - pos_));
      pos_ = float_end;
      return;
    }
    // A leading zero takes only the zeros that follow it: "007" becomes the integer "00" and then
    // the integer "7".
    if (src_[pos_] == '0') {
      int_end = pos_;
      while (int_end < src_.size() && src_[int_end] == '0') ++int_end;
    }
    emit(TokenType::kInteger, src_.substr(pos_, int_end - pos_));
    pos_ = int_end;
  }

  Status string() {
    char quote = src_[pos_];
    size_t end = pos_ + 1;
    while (end < src_.size() && src_[end] != quote) end += src_[end] == '\\' ? 2 : 1;
    // The scan steps over a backslash together with the next byte, so an escaped quote does not
    // close the string. That step can go past the end of the source, hence the comparison with >=.
    if (end >= src_.size()) return error(fmt::format("unexpected char '{}'", quote));
    std::string_view raw = std::string_view(src_).substr(pos_ + 1, end - pos_ - 1);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        value.push_back(raw[i]);
        continue;
      }
      char e = raw[++i];
      switch (e) {
        // A backslash at the end of a line joins it to the next and leaves nothing in the value.
        case '\n': break;
        case '\\': value.push_back('\\'); break;
        case '\'': value.push_back('\''); break;
        case '"': value.push_back('"'); break;
        case 'a': value.push_back('\a'); break;
        case 'b': value.push_back('\b'); break;
        case 'f': value.push_back('\f'); break;
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 't': value.push_back('\t'); break;
        case 'v': value.push_back('\v'); break;
        case 'x':
        case 'u':
        case 'U': {
          size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          char32_t c = 0;
          for (size_t k = 0; k < width; ++k) {
            // Running out of text counts as a bad digit, so both cases give the truncated error.
            // Eight hex digits fill 32 bits exactly, so c cannot overflow before the range check.
            int h = i + 1 + k < raw.size() ? hex_value(raw[i + 1 + k]) : -1;
            if (h < 0) return error(fmt::format("truncated \\{} escape", e));
            c = c * 16 + static_cast<char32_t>(h);
          }
          if (c > 0x10ffff) return error("illegal Unicode character");
          utf8::append(&value, c);
          i += width;
          break;
        }
        case 'N':
          return error(kUnsupportedEscape);
        default:
          if (e >= '0' && e <= '7') {
            char32_t c = static_cast<char32_t>(e - '0');
            // Takes at most three octal digits in all: \101 goes 1, 8, 65 and gives 'A'. The
            // result is a code point, so \377 is stored as the two UTF-8 bytes of U+00FF.
            for (int k = 0; k < 2 && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7'; ++k) {
              c = c * 8 + static_cast<char32_t>(raw[++i] - '0');
            }
            utf8::append(&value, c);
          } else {
            // An unknown escape keeps its backslash, so '\d' remains two characters.
            value.push_back('\\');
            value.push_back(e);
          }
      }
    }
    emit(TokenType::kString, std::move(value));
    // Follows the emit so that the token has the line of its opening quote, even when the string
    // spans several lines.
    consume(end + 1 - pos_);
    return {};
  }

  Status op() {
    for (std::string_view candidate : kOperators) {
      if (!at(candidate)) continue;
      char c = candidate[0];
      if (c == '(' || c == '[' || c == '{') {
        // Stores the closer that must come next, so that a mismatch such as "(]" can be reported
        // with the expected character.
        balance_.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
      } else if (c == ')' || c == ']' || c == '}') {
        if (balance_.empty()) return error(fmt::format("unexpected '{}'", c));
        char expected = balance_.back();
        balance_.pop_back();
        if (expected != c) return error(fmt::format("unexpected '{}', expected '{}'", c, expected));
      }
      emit(TokenType::kOperator, std::string(candidate));
      pos_ += candidate.size();
      return {};
    }
    // Decodes one whole character, so that the message does not show a fragment of a multi-byte
    // one.
    size_t p = pos_;
    utf8::decode(src_, &p);
    return error(fmt::format("unexpected char '{}'", std::string_view(src_).substr(pos_, p - pos_)));
  }

  std::string src_;
  std::string_view name_;
  size_t pos_ = 0;
  int line_ = 1;
  bool line_starting_ = true;
  std::vector<char> balance_;  // closers of the brackets open in the current tag
  std::vector<Token> out_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, std::string_view name) {
  return Lexer(source, name).run();
}

}  // namespace tolvo::jinja
