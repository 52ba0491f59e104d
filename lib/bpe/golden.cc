/*
 * Reads tab-separated reference cases (name, text in hex, count, optional tokens) into GoldenCase
 * values. An unreadable file or a line with too few fields becomes a gtest failure and loading
 * carries on, while a number that does not parse throws.
 */
#include "lib/bpe/golden.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tolvo::bpe {
namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) fields.push_back(field);
  // getline yields no empty field after a trailing separator, so it is added here: "a\t" splits
  // into "a" and "".
  if (!line.empty() && line.back() == sep) fields.push_back("");
  return fields;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

std::vector<GoldenCase> load_golden_cases() {
  const std::string path = std::string(TOLVO_SOURCE_DIR) + "/lib/bpe/testdata/expected.tsv";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<GoldenCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() < 3) {
      ADD_FAILURE() << "malformed line in " << path << ": " << line.substr(0, 80);
      continue;
    }
    GoldenCase c{f[0], from_hex(f[1]), std::stoull(f[2]), {}};
    if (f.size() > 3 && !f[3].empty()) {
      for (const std::string& t : split(f[3], ' ')) c.tokens.push_back(static_cast<uint32_t>(std::stoul(t)));
    }
    cases.push_back(std::move(c));
  }
  // Without this, tests that loop over the cases would pass on a file cut short.
  EXPECT_GT(cases.size(), 50u) << path;
  return cases;
}

}  // namespace tolvo::bpe
