// Not a test: times the skills module on made-up data beside a one-thread
// tool doing the same job on the same bytes, and prints each ratio (ours /
// the tool's, medians of several rounds; the tool's process start counts):
//   load_skills of 2,000 folders     vs rg -j1 --no-ignore -l -g SKILL.md '^name: '
//   a 50,000-line index search       vs rg -j1 -i -F -c (each query word)
//   a 500-file 60 MiB skill zip      vs unzip -q
//
//   skills_bench WORK_DIR   (made and filled here; removed by bench/skills/run)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/proto.h"
#include "src/agent/skills/cache.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/search.h"

namespace {

namespace fs = std::filesystem;
namespace skills = tolvo::agent::skills;
using Clock = std::chrono::steady_clock;

// The four sizes also appear as text in the report labels, so a change here needs the labels
// changed with it.
constexpr int kFolders = 2000;
constexpr int kIndexLines = 50000;
constexpr int kZipFiles = 500;
constexpr size_t kZipBytes = 60u << 20;
constexpr int kRounds = 5;

// The words in the search queries come from this list too, so the made-up index has matches for
// them.
const std::vector<std::string> kWords = {"audit", "seo", "deploy", "invoice", "review", "report", "email", "onboarding",
                                         "release", "design", "sales", "pipeline", "customer", "support", "metrics",
                                         "budget", "hiring", "legal", "contract", "roadmap", "launch", "brand"};

// Joins `n` random words with single spaces and none at the end. Each call advances the caller's
// generator, so an added or removed call changes the text made after it.
std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out += kWords[std::uniform_int_distribution<size_t>(0, kWords.size() - 1)(rng)];
  }
  return out;
}

// Sorts its own copy. The vector must not be empty; an even count gives the upper of the two
// middle values, and five rounds give the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median wall time in milliseconds of `rounds` calls.
double time_ms(const std::function<void()>& work, int rounds = kRounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    // Only `work` lies between the two clock readings, so whatever the callable does, cleaning up
    // included, counts towards its round.
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(ms));
}

// Runs `argv` with its output discarded; false when it could not run.
bool run(const std::vector<std::string>& argv) {
  std::fflush(stdout);  // the child must not write our buffered lines again
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    // The pointers refer to the strings of `argv`, which live on in the child's copy of memory;
    // execvp needs the closing null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 127 is what the child exits with when execvp fails. Other exit codes count as having run, such
  // as rg's 1 for no match; death by a signal does not.
  return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

void report(const char* what, double ours, double theirs, double limit) {
  std::printf("%-34s ours %9.2f ms  tool %9.2f ms  ratio %5.2f (at most %.1f)\n", what, ours, theirs, ours / theirs,
              limit);
}

void bench_load(const fs::path& work, std::mt19937& rng) {
  const fs::path dir = work / "folders";
  for (int i = 0; i < kFolders; ++i) {
    const std::string name = fmt::format("skill-{:04}", i);
    fs::create_directories(dir / name / "references");
    std::ofstream(dir / name / "SKILL.md") << fmt::format(
        "---\nname: {}\ndescription: >-\n  {}\n  {}\nlicense: MIT\nmetadata:\n  version: \"{}\"\n---\n# {}\n\n{}\n", name,
        words(rng, 8), words(rng, 8), i, name, words(rng, 200));
    // A second file in each folder that is not a skill; rg passes over it because of its `-g
    // SKILL.md`.
    std::ofstream(dir / name / "references" / "notes.md") << words(rng, 100) << "\n";
  }
  size_t loaded = 0;
  const double ours = time_ms([&] { loaded = skills::file::load_skills({dir}).size(); });
  // A wrong count only prints a line; the timing of rg and the report still follow.
  if (loaded != kFolders) std::printf("load_skills found %zu of %d skills\n", loaded, kFolders);
  const double theirs = time_ms([&] {
    run({"rg", "-j1", "--no-ignore", "-l", "-g", "SKILL.md", "^name: ", dir.string()});
  });
  report("load_skills, 2,000 folders", ours, theirs, 5);
}

void bench_search(const fs::path& work, std::mt19937& rng) {
  std::vector<tolvo::proto::SkillCatalogEntry> entries;
  for (int i = 0; i < kIndexLines; ++i) {
    tolvo::proto::SkillCatalogEntry e;
    // The trailing `i` keeps every path unique: i = 50 gives words 6 and 7 of the list, so
    // "email/onboarding-50", with version "5".
    e.set_path(fmt::format("{}/{}-{}", kWords[i % kWords.size()], kWords[(i / 7) % kWords.size()], i));
    e.set_description(words(rng, 14));
    e.set_version(std::to_string(i % 9));
    entries.push_back(std::move(e));
  }
  const fs::path index = work / "index.jsonl";
  if (auto ok = skills::search::write_catalog_index(index, entries); !ok) {
    std::printf("write_catalog_index: %s\n", ok.error().chain().c_str());
    return;
  }
  const std::vector<std::string> queries = {"seo audit", "deploy release", "customer support metrics"};
  std::vector<double> ratios;
  double ours_total = 0, theirs_total = 0;
  for (const std::string& q : queries) {
    const double ours = time_ms([&] { skills::search::search_catalog_index(index, q, 15); });
    const double theirs = time_ms([&] {
      // One rg process per token, so a query with more tokens costs the tool more process starts.
      for (const std::string& w : skills::search::tokenize(q)) run({"rg", "-j1", "-i", "-F", "-c", w, index.string()});
    });
    ours_total += ours;
    theirs_total += theirs;
  }
  // Both totals are divided by the same count, so the ratio printed is that of the summed medians.
  report("index search, 50,000 lines", ours_total / queries.size(), theirs_total / queries.size(), 10);
}

void bench_zip(const fs::path& work, std::mt19937& rng) {
  const fs::path zip_path = work / "skill.zip";
  std::vector<std::string> files;
  files.push_back("---\nname: big\ndescription: A big skill\n---\nBody.\n");
  // 62,914,560 / 500 gives 125,829 bytes per file.
  const size_t each = kZipBytes / kZipFiles;
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 1; i < kZipFiles; ++i) {
    // Half random bytes, half text: deflate has work either way.
    std::string data = words(rng, static_cast<int>(each / 14));
    // 8,987 words come to about 65,800 characters, more than half a file, so this cuts the text to
    // 62,914 and does not pad it with zero bytes.
    data.resize(each / 2);
    while (data.size() < each) data.push_back(static_cast<char>(byte(rng)));
    files.push_back(std::move(data));
  }
  int err = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (int i = 0; i < kZipFiles; ++i) {
    const std::string name = i == 0 ? "SKILL.md" : fmt::format("assets/part-{:03}.bin", i);
    // The last 0 of zip_source_buffer leaves the data owned by `files`. libzip reads it only in
    // zip_close, so `files` must stay unchanged until then.
    zip_file_add(za, name.c_str(), zip_source_buffer(za, files[i].data(), files[i].size(), 0), 0);
  }
  if (zip_close(za) != 0) {
    std::printf("cannot write the zip\n");
    return;
  }
  std::ifstream in(zip_path, std::ios::binary);
  // Read before the timing starts: our side unpacks from memory, while unzip opens the archive
  // itself.
  const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path ours_dir = work / "ours", theirs_dir = work / "theirs";
  const double ours = time_ms([&] {
    fs::remove_all(ours_dir);
    fs::create_directories(ours_dir);
    if (auto ok = skills::cache::unpack_skill_zip(zip, ours_dir); !ok) std::printf("unpack: %s\n", ok.error().chain().c_str());
  });
  const double theirs = time_ms([&] {
    // Without this, unzip would ask before overwriting the files of the round before. Both sides
    // pay for the removal within their time.
    fs::remove_all(theirs_dir);
    run({"unzip", "-q", zip_path.string(), "-d", theirs_dir.string()});
  });
  report("zip of 500 files, 60 MiB", ours, theirs, 1.5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: skills_bench WORK_DIR\n");
    return 2;
  }
  const fs::path work = argv[1];
  fs::create_directories(work);
  // The fixed seed makes runs of one build repeat the same data. The three benches share the
  // generator, so their order decides what each one gets.
  std::mt19937 rng(7);
  bench_load(work, rng);
  bench_search(work, rng);
  bench_zip(work, rng);
  return 0;
}
