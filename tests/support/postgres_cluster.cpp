/*
 * Runs a private PostgreSQL server for tests in a temporary folder that holds its data, its logs
 * and its socket. Starting goes through initdb, then the server, then a wait until it answers; a
 * failure on the way comes back as text in the result, not as an exception. The cluster object
 * owns the folder from the moment it exists and the server from its launch, so an early return
 * cleans up through the destructor.
 */
#include "postgres_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kelmo::test_support {

namespace {

namespace fs = std::filesystem;

// Created by initdb as the superuser and used again by conninfo to connect.
constexpr const char* kUser = "kelmo";
constexpr int kPort = 5432;  // only names the socket file inside the cluster's own folder

// The user a child runs as; uid and gid count only when switch_user is set.
struct Identity {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The end of a log for an error message: a file of 5000 bytes gives "..." and its last 4000. A
// file that cannot be opened gives an empty string.
std::string tail_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
  return text;
}

// Starts `argv` as `who` in `cwd` with output to `log_fd`. With `die_with_parent` the child
// is sent SIGQUIT (immediate shutdown for the server) if the test process goes away.
pid_t spawn(const std::vector<std::string>& args, const Identity& who, const fs::path& cwd,
            int log_fd, bool die_with_parent) {
  // Everything that allocates is built before the fork, since the child may not allocate memory.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string cwd_text = cwd.string();
  char env_path[] = "PATH=/usr/bin:/bin";
  char env_lc[] = "LC_ALL=C";
  char env_tz[] = "TZ=UTC";
  // The child gets these three variables only, so settings in the test's own environment, such as
  // PGDATA, do not reach the server.
  char* envp[] = {env_path, env_lc, env_tz, nullptr};
  // Read before the fork, so the child can tell whether its parent has already gone.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  if (::chdir(cwd_text.c_str()) != 0) ::_exit(126);
  // The order matters: after setuid the process no longer has the right to change its groups.
  if (who.switch_user) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)
      ::_exit(126);
  }
  // Linux ties this signal to the thread that forked, so that thread has to outlive the child.
  if (die_with_parent) {
    // Set after the user switch, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // A parent that died before prctl would send no signal, so the child checks for that and
    // leaves.
    if (::getppid() != parent) ::_exit(125);
  }
  ::dup2(log_fd, 1);
  ::dup2(log_fd, 2);
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  ::execve(argv[0], argv.data(), envp);
  ::_exit(127);
}

int wait_exit(pid_t pid) {
  int status = 0;
  // Retried when a signal interrupts the wait; otherwise status would be read before the child has
  // ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Gives a reference in both cases, to the static empty string when the start succeeded.
const std::string& TestPostgresCluster::Started::error() const {
  static const std::string none;
  return std::holds_alternative<std::string>(v_) ? std::get<std::string>(v_) : none;
}

fs::path TestPostgresCluster::bin_dir() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("KELMO_PG_BIN"); dir && *dir) return dir;
  return "/usr/lib/postgresql/15/bin";
}

TestPostgresCluster::Started TestPostgresCluster::start(Options options) {
  Started out;
  auto fail = [&](std::string why) {
    out.v_ = std::move(why);
    return std::move(out);
  };
  const fs::path bin = bin_dir();
  for (const char* tool : {"initdb", "postgres"})
    if (::access((bin / tool).c_str(), X_OK) != 0)
      return fail("PostgreSQL server binary " + (bin / tool).string() +
                  " is missing: run scripts/setup.sh (it installs the postgresql package)");

  Identity who;
  // PostgreSQL refuses to run as root, so both programs run as nobody in that case.
  if (::geteuid() == 0) {
    struct passwd* pw = ::getpwnam("nobody");
    if (!pw) return fail("running as root and there is no user nobody to run PostgreSQL as");
    who = {true, pw->pw_uid, pw->pw_gid};
  }

  // /tmp rather than $TMPDIR: the socket path must stay short.
  std::string pattern = "/tmp/kelmo-pg-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp failed");
  std::unique_ptr<TestPostgresCluster> cluster(new TestPostgresCluster);
  cluster->dir_ = pattern;
  const fs::path dir = cluster->dir_;
  // mkdtemp makes the folder accessible to its owner alone, so the other user could not enter it
  // without this.
  if (who.switch_user && ::chown(dir.c_str(), who.uid, who.gid) != 0)
    return fail("chown of " + dir.string() + " failed");

  const fs::path initdb_log = dir / "initdb.log";
  int log_fd = ::open(initdb_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return fail("cannot create " + initdb_log.string());
  pid_t initdb = spawn({(bin / "initdb").string(), "-D", (dir / "data").string(), "-U", kUser,
                        "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"},
                       who, dir, log_fd, true);
  ::close(log_fd);
  if (initdb < 0) return fail("fork failed");
  // The message, log text included, is built before the cluster is destroyed and its folder
  // removed.
  if (int code = wait_exit(initdb); code != 0)
    return fail("initdb failed with status " + std::to_string(code) + ":\n" + tail_of(initdb_log));

  const fs::path server_log = dir / "server.log";
  log_fd = ::open(server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return fail("cannot create " + server_log.string());
  // One option drives both fsync and full_page_writes.
  const std::string fsync = options.fsync ? "on" : "off";
  // With no listen address the server is reached only through the socket in its folder, so several
  // clusters can use the same port number at once.
  cluster->server_ = spawn({(bin / "postgres").string(),
                            "-D",
                            (dir / "data").string(),
                            "-k",
                            dir.string(),
                            "-p",
                            std::to_string(kPort),
                            "-c",
                            "listen_addresses=",
                            "-c",
                            "fsync=" + fsync,
                            "-c",
                            "synchronous_commit=on",
                            "-c",
                            "full_page_writes=" + fsync,
                            "-c",
                            "max_connections=" + std::to_string(options.max_connections),
                            "-c",
                            "shared_buffers=64MB",
                            "-c",
                            "log_min_messages=warning"},
                           who, dir, log_fd, true);
  ::close(log_fd);
  if (cluster->server_ < 0) return fail("fork failed");

  const std::string conninfo = cluster->conninfo();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms until the server accepts connections, it exits, or 60 seconds have passed.
  while (PQping(conninfo.c_str()) != PQPING_OK) {
    int status = 0;
    if (::waitpid(cluster->server_, &status, WNOHANG) == cluster->server_) {
      // The process has been reaped, so stop must not signal or wait for this id again.
      cluster->server_ = -1;
      return fail("postgres exited while starting:\n" + tail_of(server_log));
    }
    if (std::chrono::steady_clock::now() > deadline)
      return fail("postgres did not accept connections within 60 s:\n" + tail_of(server_log));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out.v_ = std::move(cluster);
  return out;
}

// libpq takes a host that begins with a slash as the folder of a Unix socket.
std::string TestPostgresCluster::conninfo(const std::string& database) const {
  return "host=" + dir_.string() + " port=" + std::to_string(kPort) + " user=" + kUser +
         " dbname=" + database;
}

std::string TestPostgresCluster::server_log() const { return tail_of(dir_ / "server.log"); }

// Waits until the server has exited. A second call does nothing, so the destructor may follow an
// explicit stop.
void TestPostgresCluster::stop() {
  if (server_ > 0) {
    ::kill(server_, SIGINT);  // fast shutdown
    wait_exit(server_);
    server_ = -1;
  }
}

TestPostgresCluster::~TestPostgresCluster() {
  // The server must be gone before its folder is removed, or it could still be writing there.
  stop();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace kelmo::test_support
