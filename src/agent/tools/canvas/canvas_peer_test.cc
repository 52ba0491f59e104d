// The canvas pieces against real peers: Debian's python3 (json, yaml) and
// esbuild, which scripts/setup installs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/agent/tools/canvas/canvas.h"
#include "src/agent/tools/canvas/canvas_workspace.h"
#include "src/agent/tools/tool_test_support.h"
#include "tests/support/run_process.h"

namespace tolvo::agent::tools::canvas {
namespace {

using test_support::ProcessResult;
using test_support::ProcessSpec;

// Moves its by-value parameters into the spec, so callers can pass temporaries; a program that
// reads no input leaves stdin_text empty.
ProcessResult run(std::string program, std::vector<std::string> args, std::string stdin_text = "") {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.stdin_text = std::move(stdin_text);
  return test_support::run_process(spec);
}

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kEsbuild = "/usr/bin/esbuild";

// The body of the first fenced block of `lang` after `heading`.
std::string fenced_block(const std::string& body, const std::string& heading, const std::string& lang) {
  // Searching from the heading skips blocks of the same language earlier in the document. A
  // missing heading or block gives an empty string, which the caller has to check.
  const size_t at = body.find(heading);
  if (at == std::string::npos) return "";
  const std::string open = "```" + lang + "\n";
  const size_t start = body.find(open, at);
  if (start == std::string::npos) return "";
  // The closing fence is matched together with the newline before it, and the +1 below keeps that
  // newline as the end of the body.
  const size_t end = body.find("\n```", start + open.size());
  return body.substr(start + open.size(), end - start - open.size() + 1);
}

TEST(CanvasPeer, MetadataBytesAreThoseOfPythonsCompactJson) {
  canvas_workspace::Checkout c;
  c.canvas_id = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é \u2028 \U0001F600";
  c.version = -7;
  c.entry = "index.html";
  // Key z stands before a because Python keeps the order it read, so the manifest's key order has
  // to survive too.
  c.manifest = json::OrderedJson::parse(R"({"z":{"k":[1,-2,true,null,"é/"]},"a":"\u0000"})");
  c.paths = {"App.tsx", "lib/é.ts"};
  const std::string ours = canvas_workspace::metadata_json(c);
  // Python parses our own output and writes it again, so this compares escaping, spacing and
  // number form, not which fields are present.
  const ProcessResult py =
      run(kPython,
          {"-c", "import json,sys; v=json.loads(sys.stdin.buffer.read().decode('utf-8')); "
                 "sys.stdout.buffer.write(json.dumps(v, ensure_ascii=False, separators=(',',':')).encode('utf-8'))"},
          ours);
  ASSERT_EQ(py.exit_status, 0) << py.err;
  EXPECT_EQ(py.out, ours);
}

TEST(CanvasPeer, ExampleAppBundlesWithTheFiveModulesExternal) {
  const std::string app = fenced_block(canvas::canvas_skill().body, "## Example", "tsx");
  // An empty App.tsx would bundle without error, so this stops the test from passing on a block
  // that was not found.
  ASSERT_NE(app.find("export default function App"), std::string::npos);
  testing::TempRoot dir("canvas_peer");
  dir.file("App.tsx", app);
  // An import outside the external list fails the build, as nothing is installed beside App.tsx.
  // The automatic JSX mode adds react/jsx-runtime by itself, hence its own flag.
  const ProcessResult built = run(
      kEsbuild,
       {(dir.path() / "App.tsx").string(), "--bundle", "--format=esm", "--jsx=automatic", "--external:react",
        "--external:react/jsx-runtime", "--external:react-dom", "--external:@tolvo/canvas", "--external:recharts",
        "--external:lucide-react", "--outfile=" + (dir.path() / "out.js").string()});
  EXPECT_EQ(built.exit_status, 0) << built.err;
}

TEST(CanvasPeer, PythonYamlReadsTheFrontMatterAsOurReader) {
  const agent::skills::Skill skill = canvas::canvas_skill();
  // Element 1 of the split is the text between the first two --- lines. A key other than name and
  // description trips the Python assert, which shows as a nonzero exit.
  const ProcessResult py =
      run(kPython,
          {"-c", "import sys,yaml; t=sys.stdin.read(); fm=t.split('---\\n')[1]; d=yaml.safe_load(fm); "
                 "assert sorted(d)==['description','name'], d; sys.stdout.write(d['name']+'\\n'+d['description'])"},
          std::string(canvas::skill_markdown()));
  ASSERT_EQ(py.exit_status, 0) << py.err;
  EXPECT_EQ(py.out, skill.name + "\n" + skill.description);
}

}  // namespace
}  // namespace tolvo::agent::tools::canvas
