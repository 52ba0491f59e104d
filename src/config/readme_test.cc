// The top README's configuration table against the variables the host reads:
// Settings (var::kSettingsVariables), the proxy variables (as
// http::read_proxies looks them up) and telemetry's (telemetry::kVariables).
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/file.h"
#include "lib/http/proxies.h"
#include "src/config/variables.h"
#include "src/telemetry/init.h"

namespace tolvo::config {
namespace {

constexpr std::string_view kTableHeading = "### Configuration";

// One row of the table: the names in backticks of its first cell, and its
// other cells, trimmed.
struct Row {
  std::vector<std::string> names;
  std::vector<std::string> cells;
};

// Strips spaces only, not tabs. A blank cell gives "", which the check of meanings and defaults
// looks for.
std::string trimmed(std::string_view s) {
  const size_t begin = s.find_first_not_of(' ');
  if (begin == std::string_view::npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(' ') - begin + 1));
}

std::vector<std::string> quoted_names(std::string_view cell) {
  std::vector<std::string> names;
  // Takes backticks in pairs, moving past each closing one: "`A` or `B`" gives A and B. An
  // unpaired last backtick ends the loop.
  for (size_t open = cell.find('`'); open != std::string_view::npos; open = cell.find('`', open)) {
    const size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) break;
    names.emplace_back(cell.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return names;
}

// The rows of the table under kTableHeading, up to the next heading; the
// header row and the separator are left out.
std::vector<Row> table_rows(std::string_view readme) {
  std::vector<Row> rows;
  // The newline is part of the search, so a longer heading that starts alike does not match.
  const size_t heading = readme.find(std::string(kTableHeading) + "\n");
  if (heading == std::string_view::npos) return rows;
  bool header_seen = false;
  size_t pos = readme.find('\n', heading) + 1;
  while (pos < readme.size()) {
    size_t end = readme.find('\n', pos);
    if (end == std::string_view::npos) end = readme.size();
    const std::string_view line = readme.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with('#')) break;
    if (!line.starts_with('|')) continue;
    // The first line with a bar is taken as the header whatever it says; separators are known by
    // their "| ---" start.
    if (!header_seen || line.starts_with("| ---")) {
      header_seen = true;
      continue;
    }
    Row row;
    std::string_view rest = line.substr(1);
    // A cell counts only once its closing bar is found: "| `A` | b | c |" gives three cells, and
    // text after the last bar is dropped.
    for (size_t bar = rest.find('|'); bar != std::string_view::npos; bar = rest.find('|')) {
      row.cells.push_back(trimmed(rest.substr(0, bar)));
      rest.remove_prefix(bar + 1);
    }
    if (!row.cells.empty()) row.names = quoted_names(row.cells.front());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Row> readme_rows() {
  const std::filesystem::path path = std::filesystem::path(TOLVO_SOURCE_DIR) / "README.md";
  Result<std::string> text = read_file(path);
  // The streamed message, and with it text.error(), is evaluated only when the check fails. An
  // unreadable file is reported here and yields no rows.
  EXPECT_TRUE(text) << path.native() << ": " << text.error().chain();
  return text ? table_rows(*text) : std::vector<Row>{};
}

std::set<std::string> variables_read() {
  std::set<std::string> names(var::kSettingsVariables.begin(), var::kSettingsVariables.end());
  // Runs the real proxy lookup with a recorder in place of the environment. Answering unset each
  // time lets a fallback, as from https_proxy to HTTPS_PROXY, ask for its second name too.
  http::read_proxies([&names](const char* name) {
    names.insert(name);
    return std::optional<std::string>();
  });
  names.insert(telemetry::kVariables.begin(), telemetry::kVariables.end());
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Compares the two sets both ways: a variable the code reads without a row fails, and so does a
// row whose variable is no longer read.
TEST(ReadmeConfiguration, TheTableListsExactlyTheVariablesTheHostReads) {
  std::set<std::string> listed;
  std::set<std::string> twice;
  for (const Row& row : readme_rows()) {
    for (const std::string& name : row.names) {
      // insert reports false for a name already listed, in this row or an earlier one.
      if (!listed.insert(name).second) twice.insert(name);
    }
  }
  const std::set<std::string> read = variables_read();
  std::set<std::string> missing;
  std::set<std::string> extra;
  for (const std::string& n : read) {
    if (!listed.contains(n)) missing.insert(n);
  }
  for (const std::string& n : listed) {
    if (!read.contains(n)) extra.insert(n);
  }
  EXPECT_TRUE(missing.empty()) << "read but not in README.md's table: " << joined(missing);
  EXPECT_TRUE(extra.empty()) << "in README.md's table but not read: " << joined(extra);
  EXPECT_TRUE(twice.empty()) << "in more than one row of README.md's table: " << joined(twice);
}

TEST(ReadmeConfiguration, EveryVariableRowSaysItsMeaningAndDefault) {
  const std::vector<Row> rows = readme_rows();
  // Stops on an empty table, as the loop below would otherwise pass without checking anything.
  ASSERT_FALSE(rows.empty()) << "no table under " << kTableHeading << " in README.md";
  for (const Row& row : rows) {
    if (row.names.empty()) continue;  // a group's heading
    // Fatal, because the next two lines index cells 1 and 2.
    ASSERT_EQ(row.cells.size(), 3u) << row.names.front();
    EXPECT_FALSE(row.cells[1].empty()) << row.names.front() << ": no meaning";
    EXPECT_FALSE(row.cells[2].empty()) << row.names.front() << ": no default";
  }
}

}  // namespace
}  // namespace tolvo::config
