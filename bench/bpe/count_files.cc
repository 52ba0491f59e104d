// Counts the o200k_base tokens of files and reports the time taken, for
// bench/bpe/run. Usage: bpe_count_files [--repeat N] FILE...
// Prints one line per file: bytes, tokens, best seconds of N runs, path. The
// time is the counting thread's CPU time, little affected by other load.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/bpe/o200k.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bpe_count_files: cannot read %s\n", path);
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Best thread CPU time of `repeat` counts of `text`.
double best_seconds(const std::string& text, int repeat, uint64_t* count) {
  double best = 1e30;
  for (int i = 0; i < repeat; ++i) {
    const double t0 = thread_cpu_seconds();
    *count = tolvo::bpe::count_tokens(text);
    best = std::min(best, thread_cpu_seconds() - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else {
      files.push_back(argv[i]);
    }
  }
  tolvo::bpe::count_tokens("warm up");  // builds the table outside the timings
  for (const char* path : files) {
    const std::string text = read_file(path);
    uint64_t count = 0;
    const double seconds = best_seconds(text, repeat, &count);
    std::printf("%zu\t%llu\t%.6f\t%s\n", text.size(), static_cast<unsigned long long>(count), seconds,
                path);
  }
  return 0;
}
