/*
 * Exercises the file lock, the atomic write and the optional read against a real file system, with
 * a fresh TempDir for each test. Where a leftover temporary would matter, the whole directory
 * listing is compared, not just the target. Lock contention and a write that fails midway run in
 * forked children, which end with _exit and report through a pipe byte or their exit status,
 * because a gtest failure recorded in a child would not reach the parent.
 */
#include "kelmo/core/persistence.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace kelmo {
namespace {

using testing::dir_entries;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits: st_mode 0100600 of a regular file becomes 0600. After a
  // failed stat the zeroed st gives 0, so the caller's comparison fails too.
  return st.st_mode & 07777;
}

TEST(FileLockTest, CreatesMissingDirectoriesAndKeepsTheLockFile) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "workspace.zuvo";
  {
    // The inner scope destroys this lock, so the listing shows what a released lock leaves behind
    // and the second exclusive() meets no holder.
    auto lock = FileLock::exclusive(target);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->lock_path(), dir / "a" / "b" / "workspace.zuvo.lock");
  }
  EXPECT_EQ(dir_entries(dir / "a" / "b"), std::set<std::string>{"workspace.zuvo.lock"});
  // The lock file's content is never touched, and its presence alone blocks nobody.
  write_file(dir / "a" / "b" / "workspace.zuvo.lock", "keep");
  auto again = FileLock::exclusive(target);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(dir / "a" / "b" / "workspace.zuvo.lock"), "keep");
}

TEST(FileLockTest, FailsWithIoWhenTheDirectoryCannotBeCreated) {
  TempDir dir;
  write_file(dir / "file", "x");
  // "file" is a regular file, so it cannot serve as the parent directory of the target or of its
  // lock file.
  auto lock = FileLock::exclusive(dir / "file" / "settings.json");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), KelmoErrorKind::Io);
}

// Reads one byte from fd, waiting at most timeout_ms; -1 when nothing arrived.
int read_byte(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  char c;
  // End of file also wakes poll, and read then returns 0, so a child that died without writing
  // gives -1 as well.
  return ::read(fd, &c, 1) == 1 ? c : -1;
}

TEST(FileLockTest, SecondProcessWaitsUntilTheFirstReleases) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  // An optional lets the lock outlive the block that acquires it and be released at a chosen
  // moment by reset().
  std::optional<FileLock> held;
  {
    auto lock = FileLock::exclusive(target);
    ASSERT_TRUE(lock);
    held.emplace(std::move(lock).value());
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Forking comes after the lock is taken, so the child must find it held. The child also starts
  // with a copy of held that it never destroys; the parent's reset() has to release the lock in
  // spite of that copy.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto lock = FileLock::exclusive(target);
    // A failed attempt sends 'E', which keeps it apart from the -1 that stands for silence.
    char c = lock ? 'L' : 'E';
    (void)!::write(pipe_fds[1], &c, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Silence for 300 ms counts as waiting. The 30000 ms further down is only a ceiling, since poll
  // returns as soon as the byte arrives.
  EXPECT_EQ(read_byte(pipe_fds[0], 300), -1) << "child got the lock while the parent held it";
  held.reset();
  EXPECT_EQ(read_byte(pipe_fds[0], 30000), 'L');
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(AtomicWriteTest, WritesCreatesDirectoriesAndReplaces) {
  TempDir dir;
  const fs::path target = dir / "new" / "nested" / "settings.json";
  ASSERT_TRUE(atomic_write(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(file_mode(target), 0600u);
  // Going from 5 bytes to 100000 and then to none shows that no part of the earlier content
  // survives a replacement.
  ASSERT_TRUE(atomic_write(target, std::string(100000, 'x')));
  EXPECT_EQ(read_file(target), std::string(100000, 'x'));
  ASSERT_TRUE(atomic_write(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(dir_entries(target.parent_path()), std::set<std::string>{"settings.json"});
}

// Pieces are written one after the other, however many, however small, without being joined.
TEST(AtomicWriteTest, PiecesAreWrittenInOrder) {
  TempDir dir;
  const std::string big(3'000'000, 'b');
  std::vector<std::string> many;
  // Piece lengths vary: 0 gives "0", 1 gives "1," and 7 gives "7". If pieces are gathered with
  // writev, 2500 of them need several calls, as Linux takes at most 1024 in one.
  for (int i = 0; i < 2500; ++i) many.push_back(std::to_string(i) + (i % 7 == 0 ? "" : ","));
  many[1200].clear();
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"", "one", "", "two", ""}, {"head", big, "tail"}, many};
  // The target is shared, so from the second case on each write also replaces the previous result.
  // {} and {""} must both end as an empty file.
  for (const auto& parts : cases) {
    std::vector<std::span<const std::uint8_t>> pieces;
    std::string want;
    for (const std::string& part : parts) {
      // The spans only view the strings in parts, which therefore have to stay alive and unchanged
      // until the write returns.
      pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
      want += part;
    }
    auto written = atomic_write_kept(dir / "workspace.zuvo", ByteSpans(pieces));
    ASSERT_TRUE(written) << parts.size();
    EXPECT_EQ(read_file(dir / "workspace.zuvo"), want) << parts.size() << " pieces";
    EXPECT_EQ(file_mode(dir / "workspace.zuvo"), 0600u);
  }
  EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{"workspace.zuvo"});

  // A head finished only once the rest is written goes to the file as it is by then.
  std::string head = "HEAD?";
  const std::vector<std::string> rest = {"", "body", big};
  std::vector<std::span<const std::uint8_t>> pieces = {
      {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}};
  for (const std::string& part : rest)
    pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
  int calls = 0;
  ASSERT_TRUE(atomic_write_kept(dir / "workspace.zuvo", ByteSpans(pieces), [&] {
    ++calls;
    // Overwrites the '?' at index 4 in place. The first span views this buffer, so growing head
    // here could move the bytes away from it.
    head[4] = '!';
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_file(dir / "workspace.zuvo"), "HEAD!body" + big);
}

TEST(AtomicWriteTest, ReplacedFileBecomesOwnerOnly) {
  TempDir dir;
  write_file(dir / "settings.json", "old");
  ::chmod((dir / "settings.json").c_str(), 0644);
  ASSERT_TRUE(atomic_write(dir / "settings.json", "new"));
  EXPECT_EQ(file_mode(dir / "settings.json"), 0600u);
}

TEST(AtomicWriteTest, RelativePathWritesIntoTheCurrentDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // A bare file name has an empty parent_path(), which must be taken as the current directory.
  auto r = atomic_write("plain.json", "x");
  // The working directory belongs to the whole process, so it is restored before the first ASSERT,
  // which would return early on failure.
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "plain.json"), "x");
}

TEST(AtomicWriteTest, FailuresLeaveTheOldFileAndNoTemporary) {
  TempDir dir;
  // The rename fails: the target is a non-empty directory.
  fs::create_directories(dir / "target.json" / "inner");
  auto onto_dir = atomic_write(dir / "target.json", "data");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().kind(), KelmoErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(dir / "target.json" / "inner"));

  // Creating the temporary fails: its name is too long for the file system.
  const std::string long_name(250, 'n');
  // At 250 characters the target name still fits the usual limit of 255 bytes, so the old file can
  // exist while a longer temporary name cannot.
  write_file(dir / long_name, "old");
  auto too_long = atomic_write(dir / long_name, "new");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), KelmoErrorKind::Io);
  EXPECT_EQ(read_file(dir / long_name), "old");

  EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"target.json", long_name}));
}

TEST(AtomicWriteTest, FailedWriteRemovesTheTemporaryFile) {
  // A file size limit makes write() itself fail after the temporary exists. Run in a child so
  // the limit does not leak into the test process.
  TempDir dir;
  write_file(dir / "workspace.zuvo", "previous");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Exceeding the limit raises SIGXFSZ, which kills a process by default. With the signal ignored,
  // write() returns an error that atomic_write can report.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The first write may store 16 of the 4096 bytes and only the next one fail, so a short write
    // must not pass for success.
    auto r = atomic_write(dir / "workspace.zuvo", std::string(4096, 'z'));
    ::_exit(!r && r.error().kind() == KelmoErrorKind::Io ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "write past the size limit did not fail with Io";
  EXPECT_EQ(read_file(dir / "workspace.zuvo"), "previous");
  EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{"workspace.zuvo"});
}

TEST(ReadOptionalFileTest, MissingIsAbsentOtherFailuresAreIo) {
  TempDir dir;
  // The result has two layers: the outer one says whether the read worked, the inner optional
  // whether there was a file.
  auto missing = read_optional_file(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // The explicit length 3 keeps the bytes after the NUL, where a plain C string would stop at "a".
  write_file(dir / "f", std::string("a\0b", 3));
  auto present = read_optional_file(dir / "f");
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ(**present, (std::vector<std::uint8_t>{'a', 0, 'b'}));

  auto is_dir = read_optional_file(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().kind(), KelmoErrorKind::Io);
  // A path below a regular file fails with ENOTDIR, not ENOENT, so it must not be reported as a
  // missing file.
  auto under_file = read_optional_file(dir / "f" / "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), KelmoErrorKind::Io);

  // A pipe with no writer would block a plain read forever, and a device may never end.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const fs::path& odd : {dir / "pipe", fs::path("/dev/zero")}) {
    auto read = read_optional_file(odd);
    ASSERT_FALSE(read) << odd;
    EXPECT_EQ(read.error().kind(), KelmoErrorKind::Io);
    // The exact message shows that the file type caused the refusal, not some later read error.
    EXPECT_EQ(read.error().message(), "not a regular file") << odd;
  }
}

}  // namespace
}  // namespace kelmo
