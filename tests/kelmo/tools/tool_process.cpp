/*
 * Runs the tool binary as a child process and collects its output, and makes the files and blocks
 * that tests feed to it. Arguments and environment become null-terminated pointer arrays before
 * the fork, so the child only has to redirect its descriptors and execute. The parent then drains
 * both pipes to end of file before it reaps the child for its status.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kelmo::tools::testing {

ToolRun run_tool(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  const char* bin_dir = std::getenv("KELMO_BIN_DIR");
  std::string binary = std::string(bin_dir ? bin_dir : ".") + "/kelmo-workspace";
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Only the first '=' splits, so "A=b=c" gives key A and value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied last, so a caller's value replaces an inherited one.
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : all) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into entries, which must not grow or change from here on.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child at execve, while the copies that dup2
  // puts on 1 and 2 stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ToolRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  // Both pipes are read together: a child blocked on a full stderr pipe would never finish its
  // stdout if they were read in turn.
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe stops waking the loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by signal 11 gives 139.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

KelmoWorkspace open_workspace(const std::filesystem::path& data_dir) {
  auto config = KelmoConfig::for_data_dir(data_dir, "default");
  if (!config) throw std::runtime_error(config.error().message());
  auto ws = KelmoWorkspace::open(std::move(*config));
  if (!ws) throw std::runtime_error(ws.error().message());
  return std::move(*ws);
}

BlockInput block(std::string kind, std::string text, std::vector<InlineMarkInput> marks) {
  BlockInput b;
  b.kind = std::move(kind);
  // Copied, because the span below may take text by move.
  b.text = text;
  if (!marks.empty()) b.rich_text.push_back(RichTextSpanInput{std::move(text), std::move(marks)});
  return b;
}

}  // namespace kelmo::tools::testing
