// Times canvas_workspace::restore followed by snapshot of 40 files (512 KiB
// in all, partly non-ASCII, a few folders deep) beside a plain loop that
// writes and reads the same files with open/write/read by path, in the same
// run. Prints both medians and their ratio (the figure to watch: at most 1.5).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/agent/tools/canvas/canvas_workspace.h"

namespace {

namespace fs = std::filesystem;
namespace cw = tolvo::agent::tools::canvas::canvas_workspace;
using Clock = std::chrono::steady_clock;

// Makes 40 source texts in memory and runs five passes over them below one temporary root. A pass
// times restore alone, snapshot over the folders just restored, the two as one step, and then the
// plain loop, each as the median of 41 rounds. It keeps the ratio of the last two, and deletes
// what it wrote before the next pass begins. A failed step or a wrong file count aborts, so no
// figure comes from a partial round.
cw::SourceMap make_files() {
  cw::SourceMap files;
  const std::string ascii = "export const value = 42; // plain text\n";
  const std::string wide = "const größe = \"日本語のテキスト\"; // é ü 中\n";
  for (int i = 0; i < 40; ++i) {
    // Every fourth file lies at the top, App0.tsx among them, which main names as the entry; the
    // others spread over three folders, so file 5 becomes lib/part2/file5.ts.
    const std::string path = (i % 4 == 0) ? "App" + std::to_string(i) + ".tsx"
                                          : "lib/part" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".ts";
    std::string text;
    // Rounding down keeps the sum within the limit: 512 KiB / 40 is 13107 bytes a file, 524280 in
    // all. Whole lines are added while the longer one, `wide`, still fits, and spaces fill the
    // rest, so no multi-byte character is cut.
    const size_t target = cw::kMaxBytes / 40;
    while (text.size() + wide.size() <= target) text += (text.size() / wide.size()) % 3 == 0 ? wide : ascii;
    while (text.size() < target) text += ' ';
    files[path] = std::move(text);
  }
  return files;
}

void plain_round(const fs::path& dir, const cw::SourceMap& files, size_t* sink) {
  for (const auto& [path, text] : files) {
    const fs::path p = dir / path;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }
  // The extra byte leaves room in the buffer even after a file of the full limit, so read's 0
  // means end of file and not a full buffer.
  std::string buffer(cw::kMaxBytes + 1, '\0');
  for (const auto& [path, text] : files) {
    const int fd = ::open((dir / path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    ssize_t n = 0, got = 0;
    while ((n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0) got += n;
    ::close(fd);
    *sink += static_cast<size_t>(got);
  }
}

template <class F>
double median_us(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f(i);
    // The clock is read before push_back runs, so growing the vector is not timed.
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("canvas_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  const cw::SourceMap files = make_files();
  cw::Checkout checkout;
  checkout.canvas_id = "cv-bench";
  checkout.version = 1;
  checkout.entry = "App0.tsx";
  for (const auto& [path, text] : files) checkout.paths.push_back(path);
  size_t sink = 0;
  constexpr int kRounds = 41;
  std::vector<double> ratios;
  double ours_median = 0, plain_median = 0;
  for (int pass = 0; pass < 5; ++pass) {
    std::vector<std::string> dirs;
    const double restore_us = median_us(kRounds, [&](int) {
      auto dir = cw::restore(root, files, checkout);
      if (!dir) std::abort();
      dirs.push_back(*dir);
    });
    // Round i reads the folder that restore's round i made, so both loops must use the same number
    // of rounds.
    const double snapshot_us = median_us(kRounds, [&](int i) {
      auto snap = cw::snapshot(root, dirs[i]);
      if (!snap || snap->files.size() != files.size()) std::abort();
      sink += snap->files.size();
    });
    std::printf("  restore %8.0f us  snapshot %8.0f us\n", restore_us, snapshot_us);
    const double ours = median_us(kRounds, [&](int) {
      auto dir = cw::restore(root, files, checkout);
      if (!dir) std::abort();
      auto snap = cw::snapshot(root, *dir);
      if (!snap || snap->files.size() != files.size()) std::abort();
      sink += snap->files.size();
    });
    // A folder for each pass and round, such as plain/2-7, makes every round create its files
    // rather than overwrite older ones.
    const double plain = median_us(kRounds, [&](int i) {
      plain_round(root / "plain" / (std::to_string(pass) + "-" + std::to_string(i)), files, &sink);
    });
    ratios.push_back(ours / plain);
    fs::remove_all(root / ".tolvo");
    fs::remove_all(root / "plain");
    // Overwritten by each pass: the medians printed at the end are the last pass's, while the
    // ratio is the middle one of five and may differ from their quotient.
    ours_median = ours;
    plain_median = plain;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("restore+snapshot %8.0f us  plain open/write/read %8.0f us  (40 files, %zu bytes)\n", ours_median,
              plain_median, cw::kMaxBytes);
  std::printf("median ratio (restore+snapshot / plain): %.2f  (sink %zu)\n", ratios[ratios.size() / 2], sink);
  std::error_code ec;
  // The error_code form does not throw on a filesystem error, so a failed clean-up leaves the exit
  // status at 0.
  fs::remove_all(root, ec);
  return 0;
}
