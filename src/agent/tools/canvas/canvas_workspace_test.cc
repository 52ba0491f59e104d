/*
 * Runs restore and snapshot against real folders below temporary roots and compares the results,
 * the exact error texts and what is left on disk. The round trip feeds the folder that restore
 * returns into snapshot, while the snapshot edge cases fill kDraft by hand, since snapshot does
 * not insist on a uuid as the folder name. Two tables hold the edge cases, with an empty wanted
 * text standing for success and a new root per row. The last two tests use the Linux facilities
 * /proc/self/io and renameat2 to bound how much is read and to change the folder while snapshots
 * run.
 */
#include "src/agent/tools/canvas/canvas_workspace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/agent/tools/tool_test_support.h"

namespace tolvo::agent::tools::canvas::canvas_workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

constexpr std::string_view kDraft = ".tolvo/scratch/canvas/draft";

// The manifest has "storage" before "actions", so a parser that sorts members would show up in the
// dump. The paths fit the files of the round trip only; other tests restore different files with
// this record, as restore does not compare the two.
Checkout sample_checkout() {
  Checkout c;
  c.canvas_id = "cv-1";
  c.version = 3;
  c.entry = "App.tsx";
  c.manifest = json::OrderedJson::parse(R"({"storage":{"shared":true},"actions":{}})");
  c.paths = {"App.tsx", "lib/format.ts"};
  return c;
}

std::string error_text(const ToolError& e) { return e.text(); }

// Counts direct entries of either kind, files as well as folders, and gives 0 for a missing
// folder, so a test can ask about a path that was perhaps not made.
size_t folders_below(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(CanvasWorkspaceTest, RestoreThenSnapshotGivesTheSameSourceAndRecord) {
  TempRoot root("canvas_ws");
  const SourceMap files{{"App.tsx", "export default () => null;\n"}, {"lib/format.ts", "export const é = \"/\";"}};
  const Checkout checkout = sample_checkout();
  ToolResult<std::string> dir = restore(root.path(), files, checkout);
  ASSERT_TRUE(dir) << error_text(dir.error());
  // 36 is the length of a uuid in text form with its hyphens: 21 + 1 + 36 = 58 characters.
  ASSERT_EQ(dir->size(), kScratchRoot.size() + 1 + 36);
  EXPECT_TRUE(dir->starts_with(".tolvo/scratch/canvas/"));
  EXPECT_EQ(root.content(*dir + "/.tolvo-canvas.json"), metadata_json(checkout));
  EXPECT_EQ(root.content(*dir + "/lib/format.ts"), files.at("lib/format.ts"));

  ToolResult<Snapshot> snap = snapshot(root.path(), *dir);
  ASSERT_TRUE(snap) << error_text(snap.error());
  EXPECT_EQ(snap->files, files);
  ASSERT_TRUE(snap->checkout);
  EXPECT_EQ(*snap->checkout, checkout);
  // Pins the member order as text, whatever the equality above makes of order.
  EXPECT_EQ(json::dump(snap->checkout->manifest), R"({"storage":{"shared":true},"actions":{}})");

  // The same input again must land in a folder of its own, not overwrite the first checkout.
  ToolResult<std::string> again = restore(root.path(), files, checkout);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *dir);

  // An empty map writes only the record, which a snapshot then refuses.
  Checkout empty = checkout;
  empty.paths.clear();
  ToolResult<std::string> bare = restore(root.path(), {}, empty);
  ASSERT_TRUE(bare);
  // The one entry is the record file itself.
  EXPECT_EQ(folders_below(root.path() / *bare), 1u);
  EXPECT_EQ(parse_metadata(root.content(*bare + "/.tolvo-canvas.json")), empty);
  ToolResult<Snapshot> none = snapshot(root.path(), *bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "scratch directory contains no app source files");

  // a//b.tsx lands as a/b.tsx.
  ToolResult<std::string> doubled = restore(root.path(), {{"a//b.tsx", "x"}}, checkout);
  ASSERT_TRUE(doubled);
  EXPECT_EQ(root.content(*doubled + "/a/b.tsx"), "x");
}

// Each refused row also checks that `.tolvo` does not exist, so the whole map has to be checked
// before the first folder is made.
TEST(CanvasWorkspaceTest, RestoreRefusesBeforeMakingAFolder) {
  SourceMap many;
  // 41 bytes in total, so only the file count can be the reason for the refusal.
  for (int i = 0; i < 41; ++i) many["f" + std::to_string(i) + ".ts"] = "x";
  SourceMap heavy;
  // 40 files is exactly the allowed count, which leaves the byte total as the only limit crossed.
  for (int i = 0; i < 40; ++i) heavy["f" + std::to_string(i) + ".ts"] = std::string(13'107, 'x');
  heavy["f0.ts"] += std::string(9, 'x');  // 40 * 13107 + 9 = 524,289
  // Copied while one byte over, then cut by one: `heavy` stays refused and `full` sits on both
  // limits at once, which shows that both are inclusive.
  SourceMap full = heavy;
  full["f0.ts"].pop_back();  // 524,288: accepted
  struct Case {
    std::string name;
    SourceMap files;
    std::string want;  // "" = accepted
  };
  const std::string traversal = "canvas paths must be relative without traversal";
  // The NUL row passes the length 6 because a plain literal would end at the NUL and give "a". The
  // record's name is compared after empty components are dropped, so a trailing slash does not get
  // past it; below another folder the name is an ordinary file.
  const Case cases[] = {
      {"41 files", many, "canvas source exceeds size limits"},
      {"524289 bytes", heavy, "canvas source exceeds size limits"},
      {"524288 bytes", full, ""},
      {"dot slash", {{"./App.tsx", ""}}, traversal},
      {"absolute", {{"/App.tsx", ""}}, traversal},
      {"dot dot", {{"a/../App.tsx", ""}}, traversal},
      {"colon", {{"C:App.tsx", ""}}, traversal},
      {"backslash", {{"a\\b.tsx", ""}}, traversal},
      {"nul", {{std::string("a\0b.ts", 6), ""}}, traversal},
      {"metadata", {{".tolvo-canvas.json", "{}"}}, "reserved canvas metadata path"},
      {"metadata, trailing slash", {{".tolvo-canvas.json/", "{}"}}, "reserved canvas metadata path"},
      {"deeper metadata name", {{"lib/.tolvo-canvas.json", "{}"}}, ""},
  };
  for (const Case& c : cases) {
    TempRoot root("canvas_ws");
    ToolResult<std::string> dir = restore(root.path(), c.files, sample_checkout());
    if (c.want.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(dir) << c.name << ": " << error_text(dir.error());
    } else {
      ASSERT_FALSE(dir) << c.name;
      EXPECT_EQ(dir.error().text(), c.want) << c.name;
      EXPECT_EQ(dir.error().kind(), ToolError::Kind::kMsg);
      EXPECT_FALSE(fs::exists(root.path() / ".tolvo")) << c.name;
    }
  }
}

TEST(CanvasWorkspaceTest, RestoreNeverWritesThroughALinkAndCleansUpAFailedWrite) {
  TempRoot root("canvas_ws");
  TempRoot outside("canvas_ws_out");
  // The very first component is the link, so following it would build the checkout in the other
  // root.
  fs::create_directory_symlink(outside.path(), root.path() / ".tolvo");
  ToolResult<std::string> linked = restore(root.path(), {{"App.tsx", "x"}}, sample_checkout());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "canvas scratch directory must not contain symlinks");
  EXPECT_EQ(folders_below(outside.path()), 0u);
  // Nothing exists behind the link either, yet the link is what gets reported: it is refused
  // before the next name is looked up.
  ToolResult<Snapshot> snap = snapshot(root.path(), ".tolvo/scratch/canvas/x");
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().text(), "canvas scratch directory must not contain symlinks");

  // "a.ts" is written first, then "a.ts/b.ts" needs it as a folder.
  TempRoot second("canvas_ws");
  ToolResult<std::string> clash = restore(second.path(), {{"a.ts", "x"}, {"a.ts/b.ts", "y"}}, sample_checkout());
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "canvas scratch: Not a directory (os error 20)");
  // The new checkout folder must be gone after the failed write, including the "a.ts" already in
  // it.
  EXPECT_EQ(folders_below(second.path() / kScratchRoot), 0u);
}

TEST(CanvasWorkspaceTest, SnapshotEdges) {
  struct Case {
    std::string name;
    std::function<void(const TempRoot&)> setup;  // below kDraft
    std::string source_dir;
    std::string want;  // error text; "" = success
    std::vector<std::string> paths = {};  // the collected paths on success
  };
  // Gives a row one valid source file, so that a refusal cannot come from the folder having no
  // source at all.
  auto app = [](const TempRoot& r) { r.file(std::string(kDraft) + "/App.tsx", "x"); };
  auto in_draft = [](const TempRoot& r, const std::string& rel, std::string_view bytes) {
    r.file(std::string(kDraft) + "/" + rel, bytes);
  };
  const std::string d(kDraft);
  // The draft folder plus 20 levels, equal to kMaxDepth: a file at the bottom is still read, while
  // one more folder is refused even when empty.
  std::string deep20 = d;
  for (int i = 0; i < 20; ++i) deep20 += "/d";
  // Wanted paths are in byte order, so "App.tsx" comes before the lower-case names. An unsupported
  // name is an error, not skipped. The invalid text "\xc3" is the first byte of a two-byte
  // character with its second byte missing.
  const Case cases[] = {
      {"scratch root itself", app, ".tolvo/scratch/canvas", "source_dir must be inside .tolvo/scratch/canvas/"},
      {"scratch root with slash", app, ".tolvo/scratch/canvas/", "source_dir must be inside .tolvo/scratch/canvas/"},
      {"elsewhere", app, "src/app", "source_dir must be inside .tolvo/scratch/canvas/"},
      {"leading dot slash", app, "./" + d, "canvas paths must be relative without traversal"},
      {"a file", app, d + "/App.tsx", "source_dir must be the scratch directory, not a file path"},
      {"missing", app, d + "/nope", "canvas scratch: No such file or directory (os error 2)"},
      {"plain", app, d, "", {"App.tsx"}},
      {"nested kinds",
       [&](const TempRoot& r) {
         app(r);
         in_draft(r, "styles/main.css", "a{}");
         in_draft(r, "data/seed.json", "[]");
         // Only the name at the top of the checkout is the record; here it counts as source and is
         // listed.
         in_draft(r, "lib/.tolvo-canvas.json", "{}");
         in_draft(r, "index.html", "<p>");
       },
       d, "", {"App.tsx", "data/seed.json", "index.html", "lib/.tolvo-canvas.json", "styles/main.css"}},
      {"readme", [&](const TempRoot& r) { app(r); in_draft(r, "README.md", "x"); }, d,
       "unsupported canvas source file: README.md"},
      {"upper-case extension", [&](const TempRoot& r) { in_draft(r, "lib/App.TSX", "x"); }, d,
       "unsupported canvas source file: lib/App.TSX"},
      {"only an extension", [&](const TempRoot& r) { in_draft(r, ".ts", "x"); }, d,
       "unsupported canvas source file: .ts"},
      {"colon in a name", [&](const TempRoot& r) { in_draft(r, "a:b.ts", "x"); }, d,
       "canvas paths must be relative without traversal"},
      {"twenty levels", [&](const TempRoot& r) { r.file(deep20 + "/x.ts", "x"); }, d, "",
       {"d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/x.ts"}},
      {"twenty-one levels", [&](const TempRoot& r) { app(r); fs::create_directories(r.path() / deep20 / "e"); }, d,
       "canvas source directories are too deeply nested"},
      {"no record", app, d, "", {"App.tsx"}},
      {"malformed record", [&](const TempRoot& r) { app(r); in_draft(r, ".tolvo-canvas.json", "{"); }, d,
       "invalid canvas checkout metadata; call canvas get again"},
      {"record missing a member",
       [&](const TempRoot& r) {
         app(r);
         // "paths" is the member left out.
         in_draft(r, ".tolvo-canvas.json", R"({"canvas_id":"a","version":1,"entry":"","manifest":null})");
       },
       d, "invalid canvas checkout metadata; call canvas get again"},
      {"version beyond 32 bits",
       [&](const TempRoot& r) {
         app(r);
         // One more than the largest int32, 2147483647; it must be refused, not wrapped to a
         // negative version.
         in_draft(r, ".tolvo-canvas.json",
                  R"({"canvas_id":"a","version":2147483648,"entry":"","manifest":null,"paths":[]})");
       },
       d, "invalid canvas checkout metadata; call canvas get again"},
      {"record given twice a member",
       [&](const TempRoot& r) {
         app(r);
         in_draft(r, ".tolvo-canvas.json",
                  R"({"canvas_id":"a","canvas_id":"b","version":1,"entry":"","manifest":null,"paths":[]})");
       },
       d, "invalid canvas checkout metadata; call canvas get again"},
      {"record too large",
       [&](const TempRoot& r) { app(r); in_draft(r, ".tolvo-canvas.json", std::string(524'289, ' ')); }, d,
       "invalid canvas checkout metadata file"},
      {"record is a link",
       [&](const TempRoot& r) {
         app(r);
         // The link leads to a valid file in the same folder, so it is refused for being a link
         // and not for its target.
         fs::create_symlink("App.tsx", r.path() / kDraft / ".tolvo-canvas.json");
       },
       d, "canvas source must not contain symlinks"},
      {"record is a folder",
       [&](const TempRoot& r) {
         app(r);
         fs::create_directories(r.path() / kDraft / ".tolvo-canvas.json");
       },
       d, "invalid canvas checkout metadata file"},
      {"a link", [&](const TempRoot& r) { app(r); fs::create_symlink("App.tsx", r.path() / kDraft / "b.ts"); }, d,
       "canvas source must not contain symlinks"},
      {"a fifo",
       [&](const TempRoot& r) {
         app(r);
         // A blocking open for reading would wait here for a writer and hang the test. A failed
         // ASSERT_EQ leaves only this lambda, not the test.
         ASSERT_EQ(::mkfifo((r.path() / kDraft / "pipe.ts").c_str(), 0600), 0);
       },
       d, "canvas source must contain regular files"},
      {"invalid utf-8", [&](const TempRoot& r) { in_draft(r, "App.tsx", "\xc3"); }, d,
       "canvas scratch: stream did not contain valid UTF-8"},
      {"name not utf-8", [&](const TempRoot& r) { app(r); in_draft(r, "\xff.ts", "x"); }, d,
       "canvas source paths must be UTF-8"},
      {"41 files",
       [&](const TempRoot& r) {
         for (int i = 0; i < 41; ++i) in_draft(r, "f" + std::to_string(i) + ".ts", "x");
       },
       d, "canvas source exceeds 40 files or 512 KiB"},
      {"524289 bytes",
       [&](const TempRoot& r) {
         // Each file fits alone; the allowance runs across files, and 262,144 + 262,145 = 524,289
         // is one byte over.
         in_draft(r, "a.ts", std::string(262'144, 'x'));
         in_draft(r, "b.ts", std::string(262'145, 'x'));
       },
       d, "canvas source exceeds 40 files or 512 KiB"},
      // Cut at the allowance inside a character: the size, not the encoding, is the fault.
      {"cut inside a character", [&](const TempRoot& r) { in_draft(r, "a.ts", std::string(524'288, 'x') + "é"); },
       d, "canvas source exceeds 40 files or 512 KiB"},
      {"524288 bytes", [&](const TempRoot& r) { in_draft(r, "a.ts", std::string(524'288, 'x')); }, d, "",
       {"a.ts"}},
  };
  for (const Case& c : cases) {
    TempRoot root("canvas_ws");
    fs::create_directories(root.path() / kDraft);
    c.setup(root);
    ToolResult<Snapshot> snap = snapshot(root.path(), c.source_dir);
    if (c.want.empty()) {
      ASSERT_TRUE(snap) << c.name << ": " << error_text(snap.error());
      std::vector<std::string> paths;
      for (const auto& [p, text] : snap->files) paths.push_back(p);
      EXPECT_EQ(paths, c.paths) << c.name;
    } else {
      ASSERT_FALSE(snap) << c.name;
      EXPECT_EQ(snap.error().text(), c.want) << c.name;
    }
  }
}

TEST(CanvasWorkspaceTest, MetadataIsCompactAndReadStrictly) {
  Checkout c;
  c.canvas_id = "a\"\\\b\f\n\r\t\x01\x1f/é\x7f";
  c.version = -2;
  c.entry = "App.tsx";
  c.manifest = json::OrderedJson::parse(R"({"z":1,"a":[true,null]})");
  c.paths = {};
  const std::string text = metadata_json(c);
  EXPECT_EQ(text, std::string("{\"canvas_id\":\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/é\x7f\",\"version\":-2,"
                              "\"entry\":\"App.tsx\",\"manifest\":{\"z\":1,\"a\":[true,null]},\"paths\":[]}"));
  EXPECT_EQ(parse_metadata(text), c);
  // Each text breaks one rule: a version written as a fraction, a number among the paths, a
  // version one below the int32 minimum, text after the object, and an array in place of the
  // object.
  const char* bad[] = {
      R"({"canvas_id":"a","version":1.0,"entry":"","manifest":1,"paths":[]})",
      R"({"canvas_id":"a","version":1,"entry":"","manifest":1,"paths":[1]})",
      R"({"canvas_id":"a","version":-2147483649,"entry":"","manifest":1,"paths":[]})",
      R"({"canvas_id":"a","version":1,"entry":"","manifest":1,"paths":[]} x)",
      R"([])",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_metadata(b)) << b;
  // Members in reverse order, blanks around the object, an unknown member, a null manifest and the
  // smallest int32 are all accepted.
  EXPECT_TRUE(parse_metadata(R"( {"paths":[],"manifest":null,"extra":0,"entry":"","version":-2147483648,"canvas_id":""} )"));
}

// Bytes this process has read through read(2) and friends.
uint64_t read_chars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  // Lines look like "rchar: 123", so key and value are read in pairs. Without a readable file the
  // result is 0, and so are the differences taken from it.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(CanvasWorkspaceTest, AHugeSparseFileIsRefusedAfterOneReadPastTheAllowance) {
  TempRoot root("canvas_ws");
  fs::create_directories(root.path() / kDraft);
  const fs::path big = root.path() / kDraft / "big.ts";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length to 1 GiB without writing data, so the setup costs next to nothing while a
    // full read would show clearly in the counter.
    ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
    ::close(fd);
  }
  // Reading the counter reads a file too: measure that once and take it off.
  const uint64_t first = read_chars();
  const uint64_t counter_cost = read_chars() - first;
  const uint64_t before = read_chars();
  ToolResult<Snapshot> snap = snapshot(root.path(), kDraft);
  // The value in `before` does not yet contain the cost of reading it, so the difference is the
  // snapshot plus one counter read, which is taken off.
  const uint64_t read = read_chars() - before - counter_cost;
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().text(), "canvas source exceeds 40 files or 512 KiB");
  // kMaxBytes + 1: the one extra byte is enough to tell that the file is too large.
  EXPECT_LE(read, 524'289u);
}

// A thread keeps swapping a folder for a link to an outside folder and a file
// for a FIFO while snapshots run: none reads the outside file or blocks.
TEST(CanvasWorkspaceTest, SwapsDuringSnapshotsNeverLeakOrHang) {
  TempRoot root("canvas_ws");
  TempRoot outside("canvas_ws_out");
  outside.file("secret.ts", "SECRET");
  const fs::path draft = root.path() / kDraft;
  const fs::path spare = root.path() / kScratchRoot / "spare";
  root.file(std::string(kDraft) + "/App.tsx", "app");
  // Same name as the outside file but another text, so a followed link would yield "SECRET" under
  // a path that looks normal.
  root.file(std::string(kDraft) + "/lib/secret.ts", "inside");
  root.file(std::string(kDraft) + "/data.json", "[]");
  // Placed beside the draft below the same root because a rename cannot cross file systems.
  fs::create_directories(spare);
  fs::create_directory_symlink(outside.path(), spare / "lib");
  ASSERT_EQ(::mkfifo((spare / "data.json").c_str(), 0600), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (draft / "lib").c_str(), AT_FDCWD, (spare / "lib").c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, (draft / "data.json").c_str(), AT_FDCWD, (spare / "data.json").c_str(),
                  RENAME_EXCHANGE);
    }
  });
  int ok = 0;
  for (int i = 0; i < 10'000; ++i) {
    ToolResult<Snapshot> snap = snapshot(root.path(), kDraft);
    // A refusal is a correct answer while the link or the FIFO is in place; only snapshots that
    // succeed have texts to check.
    if (!snap) continue;
    ++ok;
    for (const auto& [path, text] : snap->files) ASSERT_NE(text, "SECRET") << path;
  }
  stop.store(true);
  swapper.join();
  // Reported and not asserted, since the number of successes depends on thread timing.
  RecordProperty("clean_snapshots", ok);
}

}  // namespace
}  // namespace tolvo::agent::tools::canvas::canvas_workspace
