// Not a test: times dotenv::parse on made-up files just under the file limit
// and prints the median of several rounds per shape, with the bytes parsed
// per millisecond; the open quote is the shape that once made the parse
// quadratic, so its rate should stay near the plain file's.
//   plain        short KEY=value lines
//   open quote   one value opened by a quote on the first line, never closed
//   quoted lines one quoted value over many lines, closed at the end
//
//   dotenv_bench [ROUNDS]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/dotenv/dotenv.h"

namespace {

using Clock = std::chrono::steady_clock;

// `line` repeated between `head` and `tail` to just under the file limit.
std::string fill(const std::string& head, const std::string& line, const std::string& tail) {
  std::string out = head;
  while (out.size() + line.size() + tail.size() <= tolvo::dotenv::kMaxFileBytes) out += line;
  return out + tail;
}

double median_ms(const std::string& text, int rounds) {
  const tolvo::dotenv::Lookup none = [](std::string_view) { return std::optional<std::string>(); };
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    std::optional<tolvo::Error> error;
    const auto entries = tolvo::dotenv::parse(text, none, &error);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (entries.size() > text.size()) std::abort();  // keeps the parse
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Shape {
    const char* name;
    std::string text;
  } shapes[] = {
      {"plain", fill("", "KEY_NAME=some-value\n", "")},
      {"open quote", fill("A=\"", "a line inside the quote\n", "")},
      {"quoted lines", fill("A='", "a line inside the quote\n", "'\n")},
  };
  for (const Shape& s : shapes) {
    const double ms = median_ms(s.text, rounds);
    std::printf("%-13s %8zu bytes %9.2f ms %9.0f bytes/ms\n", s.name, s.text.size(), ms, s.text.size() / std::max(ms, 1e-3));
  }
  return 0;
}
