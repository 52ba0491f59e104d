/*
 * Exercises the reads and the atomic writers on real files, in a new temporary folder for each
 * test. Tables pin down the bytes or errno for each kind of file, the edges of the cap, links at
 * the destination and at the temporary name, and what a failed write leaves behind. Two tests use
 * threads: in one a reader drains a pipe while write_all waits on it, in the other two writers and
 * a reader share one path.
 */
#include "lib/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/unique_fd.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "file_test.XXXXXX").string();
    // mkdtemp fills in the X's in place, so `tmpl` holds the real name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }

  void put(const std::string& rel, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so the bytes are in the file when
    // put returns.
    std::ofstream(dir_ / rel, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string get(const std::string& rel) const {
    auto text = read_file(dir_ / rel);
    // An error comes back as text in angle brackets, so a comparison with the expected content
    // fails and shows the cause.
    return text ? *text : "<" + text.error().chain() + ">";
  }
  // Names in the folder other than `keep`.
  std::vector<std::string> others(const std::vector<std::string>& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(FileTest, ReadFileCases) {
  put("four", "abcd");
  put("empty", "");
  fs::create_directory(dir_ / "folder");
  // Nothing opens this FIFO for writing, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("four", dir_ / "link");
  struct Case {
    std::string rel;
    // The cap is inclusive: four bytes pass a cap of 4 and fail a cap of 3, and an empty file
    // passes a cap of 0.
    std::optional<size_t> cap;
    std::string want;  // the bytes, when `code` is 0
    int code;
  } cases[] = {
      {"four", std::nullopt, "abcd", 0},
      {"four", 4, "abcd", 0},
      {"four", 3, "", EFBIG},
      {"empty", 0, "", 0},
      {"link", std::nullopt, "abcd", 0},
      {"missing", std::nullopt, "", ENOENT},
      {"folder", std::nullopt, "", EISDIR},
      {"fifo", std::nullopt, "", EINVAL},  // refused at once, not waited on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = read_file(dir_ / c.rel, c.cap);
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_errno(got.error()), c.code);
    }
  }
  EXPECT_TRUE(is_not_found(read_file(dir_ / "missing").error()));
  // A missing folder on the way gives ENOENT just as a missing file does.
  EXPECT_TRUE(is_not_found(read_file(dir_ / "nowhere" / "x").error()));
}

// The shared guarded read, opened as its callers open: following links or
// refusing them. The status reaches the caller once the file is open.
TEST_F(FileTest, ReadRegularCases) {
  put("four", "abcd");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("four", dir_ / "link");
  // The device opens without error, so only the check of its kind after the open can refuse it.
  fs::create_symlink("/dev/null", dir_ / "device");
  struct Case {
    std::string rel;
    bool follow;  // links in the name are followed
    std::optional<size_t> cap;
    std::string want;  // the bytes, when `code` is 0
    int code;
    // False where the open itself fails, as fstat is then never reached.
    bool status;  // the status was given back
  } cases[] = {
      {"four", true, std::nullopt, "abcd", 0, true},
      {"four", false, 4, "abcd", 0, true},
      {"four", false, 3, "", EFBIG, true},
      {"link", true, std::nullopt, "abcd", 0, true},
      {"link", false, std::nullopt, "", ELOOP, false},
      {"folder", false, std::nullopt, "", EISDIR, true},
      {"fifo", false, std::nullopt, "", EINVAL, true},  // refused at once, not waited on
      {"device", true, std::nullopt, "", EINVAL, true},
      {"missing", true, std::nullopt, "", ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel + (c.follow ? " followed" : " not followed"));
    const fs::path path = dir_ / c.rel;
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link; the other
    // kinds are not affected.
    const int extra = c.follow ? 0 : O_NOFOLLOW;
    int flags = 0;
    // Zeroed so that st_mode stays 0 unless read_regular fills it in; a real file's mode has type
    // bits and is never 0.
    struct stat st {};
    auto got = read_regular(
        [&](int f) {
          flags = f;
          return open_path(path, f | extra);
        },
        c.cap, &st);
    // Holds for the failing rows too, since the opener is called before anything can be refused.
    EXPECT_EQ(flags, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(st.st_mode != 0, c.status);
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(st.st_size, 4);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_errno(got.error()), c.code);
    }
  }
}

TEST_F(FileTest, ReadFdCapCountsWhatIsRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]);
  {
    // Closing the write end with this scope lets the later uncapped read meet end of file instead
    // of waiting for more. Ten bytes fit in the pipe's buffer, so the write needs no reader.
    UniqueFd out(fds[1]);
    ASSERT_EQ(write_all(out.get(), "0123456789"), 0);
  }
  // A pipe gives no file size to check, so the cap works by counting. With a cap of 3 the read
  // takes four bytes, 0 to 3, and fails; those are consumed, which leaves 456789 for the next
  // read.
  auto capped = read_fd(in.get(), 3);
  ASSERT_FALSE(capped);
  EXPECT_EQ(error_errno(capped.error()), EFBIG);
  // A cap reads one byte past it and no further: a huge file costs no more.
  auto rest = read_fd(in.get());
  ASSERT_TRUE(rest) << rest.error().chain();
  EXPECT_EQ(*rest, "456789");
}

TEST_F(FileTest, WriteAllWaitsWhileANonBlockingPipeIsFull) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd in(fds[0]);
  UniqueFd out(fds[1]);
  const std::string data(1 << 20, 'x');  // many times a pipe's buffer
  std::string got;
  // The reader makes its own end blocking. Each end of a pipe has its own status flags, so `out`
  // stays non-blocking and its writes do meet a full pipe.
  std::thread reader([&] {
    ::fcntl(in.get(), F_SETFL, 0);
    char buf[65536];
    while (got.size() < data.size()) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(write_all(out.get(), data), 0);
  // `got` has no lock, so it may be looked at only after the join.
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  out.reset();
  in.reset();
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const UniqueFd broken(fds[1]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the process
  // before write could return EPIPE. The setting lasts for the rest of the process.
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(broken.get(), "x"), EPIPE);
}

TEST_F(FileTest, AtomicWriteCases) {
  const fs::path victim = dir_ / "victim";
  struct Case {
    std::string name;
    // Prepares the destination; null when the row starts from nothing.
    std::function<void(const fs::path& dest)> before;
    std::function<Status(const fs::path& dest)> write;
    std::string want;  // the destination's content afterwards ("" when there is none)
    int code;          // the errno of the failure, 0 when the write succeeds
  } cases[] = {
      {"new file", nullptr, [](const fs::path& p) { return write_file_atomic(p, "new"); }, "new", 0},
      {"replaces old content",
       [this](const fs::path& p) { put(p.filename(), "old"); },
       [](const fs::path& p) { return write_file_atomic(p, "new"); }, "new", 0},
      {"link at the destination is replaced, not followed",
       [&](const fs::path& p) { fs::create_symlink(victim, p); },
       [](const fs::path& p) { return write_file_atomic(p, "new"); }, "new", 0},
      {"link at the temporary name is not followed",
       [&](const fs::path& p) {
         // This must match the name that create_temp builds. The first attempt meets the link and
         // gets EEXIST, the second uses a random suffix, so the write succeeds and the victim
         // keeps its content.
         fs::create_symlink(victim, dir_ / ("." + p.filename().string() + ".planted.tolvo-tmp"));
         detail::next_temp_suffix_for_testing("planted");
       },
       [](const fs::path& p) { return write_file_atomic(p, "new"); }, "new", 0},
      {"failed fill leaves the old content",
       [this](const fs::path& p) { put(p.filename(), "old"); },
       [](const fs::path& p) {
         const UniqueFd dir(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         // The fill writes part of the content before it fails, so a write straight into the
         // destination would show up as "half".
         return replace_file_at(dir.get(), p.filename().native(), 0644, [](int fd) -> Status {
           (void)write_all(fd, "half");
           // The same errno must come out of replace_file_at, which shows that the fill's own
           // error is passed on.
           return fail(Error::from_errno(ENOSPC));
         });
       },
       "old", ENOSPC},
      {"missing folder", nullptr,
       [](const fs::path& p) { return write_file_atomic(p.parent_path() / "nowhere" / "x", "new"); },
       "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each row, so that damage done by one row cannot carry over into the next.
    put("victim", "victim");
    const fs::path dest = dir_ / "dest";
    if (c.before) c.before(dest);
    Status s = c.write(dest);
    EXPECT_EQ(s ? 0 : error_errno(s.error()), c.code) << (s ? "" : s.error().chain());
    if (c.want.empty()) {
      // symlink_status does not follow links, so even a dangling link here would count as
      // something left behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    } else {
      EXPECT_EQ(get("dest"), c.want);
      // get follows links, so the right content alone would not prove that the link itself was
      // replaced.
      EXPECT_FALSE(fs::is_symlink(dest));
    }
    EXPECT_EQ(get("victim"), "victim");
    // Nothing left behind but a link the test planted itself.
    for (const std::string& name : others({"victim", "dest"})) {
      EXPECT_TRUE(fs::is_symlink(dir_ / name)) << name;
      fs::remove(dir_ / name);
    }
    fs::remove(dest);
  }
}

TEST_F(FileTest, AtomicWriteKeepsTheModeLessUmask) {
  ASSERT_TRUE(write_file_atomic(dir_ / "f", "x", 0640));
  // The mode is not compared as a whole, because the umask may clear further bits. It cannot add
  // any, so group write, absent from 0640, must stay off.
  EXPECT_EQ(fs::status(dir_ / "f").permissions() & fs::perms::group_write, fs::perms::none);
  EXPECT_NE(fs::status(dir_ / "f").permissions() & fs::perms::owner_read, fs::perms::none);
}

TEST_F(FileTest, ConcurrentWritersEachLeaveAWholeFile) {
  const fs::path dest = dir_ / "shared";
  // The two contents differ in letter and length, so a mixture or a cut-off copy equals neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& bytes) {
    for (int i = 0; i < kRounds; ++i) {
      if (!write_file_atomic(dest, bytes)) failures.fetch_add(1);
    }
  };
  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!done.load()) {
      auto got = read_file(dest);
      // A failed read is passed over, since the file does not exist until the first rename.
      if (got && *got != a && *got != b) torn.push_back(got->substr(0, 16));
    }
  });
  std::thread one(writer, a);
  std::thread two(writer, b);
  one.join();
  two.join();
  // Set only after both writers have finished, so the reader overlaps their whole run.
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, first " << torn.front();
  const std::string last = get("shared");
  // Which writer renames last is not fixed, so either content is right.
  EXPECT_TRUE(last == a || last == b);
  EXPECT_TRUE(others({"shared"}).empty());
}

}  // namespace
}  // namespace tolvo
