// The progress line: drawn on a terminal once work has gone on for a moment, never into a pipe.

#include "kelmo/tools/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kelmo::tools {
namespace {

// The descriptor is made non-blocking first, so read returns an error once nothing is waiting.
// Without that, checking that nothing was drawn would hang.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Progress, DrawsOnATerminalAfterAMomentAndErasesItself) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The stream takes over the slave descriptor, so fclose later closes both; what is written to it
  // can be read from the master.
  std::FILE* terminal = ::fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  {
    Progress progress = Progress::on_terminal(terminal);
    // After this call 30 and then 550 ms pass, so the next update comes about 580 ms after the
    // start and is drawn.
    progress.update("checking pages", 1, 10);  // too soon: nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(drain(master), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    progress.update("checking pages", 5, 10);
    progress.update("checking pages", 6, 10);  // within the redraw interval: not drawn
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The carriage return and the erase sequence come before the text, so a shorter line leaves no
    // remains of a longer one. Clearing sends the same sequence without text.
    EXPECT_EQ(drain(master), "\r\033[Kchecking pages 5/10 (50%)");
    progress.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(drain(master), "\r\033[K");
  }
  std::fclose(terminal);
  ::close(master);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::FILE* pipe = ::fdopen(pipe_fds[1], "w");
  {
    Progress progress = Progress::on_terminal(pipe);
    // Waits as long as the terminal case did, so that the silence is due to the pipe and not to
    // the initial delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    progress.update("checking pages", 5, 10);
  }
  // Closing the stream flushes its buffer, so anything that had been written would be readable in
  // the next step.
  std::fclose(pipe);
  EXPECT_EQ(drain(pipe_fds[0]), "");
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace kelmo::tools
