// The server in this process with short timers: event-stream pings and the dropping of a silent
// peer, who is told about a push, slow request heads and the per-address connection cap.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kelmo/core/base64url.h"
#include "server.h"
#include "server_process.h"
#include "temp_dir.h"

namespace kelmo::sync_server::testing {
namespace {

using test_support::SyncClient;
using test_support::TempDir;
using namespace std::chrono_literals;

constexpr const char* kPassword = "limits-pw";

// Runs a server on its own thread for the length of a test. A failed start is recorded as a test
// failure and leaves the server pointer null and the port 0.
class RunningServer {
 public:
  RunningServer(ServerConfig config, ServerTuning tuning) {
    auto started = SyncServer::start(config, tuning);
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return;
    }
    server_ = std::move(*started);
    auto colon = server_->url().rfind(':');
    port_ = std::atoi(server_->url().c_str() + colon + 1);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~RunningServer() {
    // After a failed start no thread was launched, and joining it would throw.
    if (!server_) return;
    // Has to come before the join, which waits for run() to return.
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<SyncServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// The data lives inside dir, so the tests declare the TempDir before the server, which is then
// destroyed first.
ServerConfig config_in(const TempDir& dir) {
  ServerConfig config;
  config.bind_ip = "127.0.0.1";
  config.loopback = true;
  config.data_dir = dir / "data";
  config.password = kPassword;
  return config;
}

// The password travels as an entry in the list of WebSocket subprotocols. It is encoded without
// padding because "=" is not allowed in such a name.
std::string protocols() {
  const std::string pw = kPassword;
  return "kelmo-v2, kelmo-auth." +
         base64url_nopad({reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()});
}

struct Frame {
  int opcode = -1;  // -1: nothing before the timeout; -2: the connection ended
  std::string payload;
};

// A stream socket may hand over fewer bytes than asked for, hence the loop. False covers both an
// ended connection and an error.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One frame from the server (unmasked).
Frame read_frame(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  // The timeout covers only the wait for a frame to begin, not the reads that follow.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return {};
  unsigned char head[2];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 2)) return {-2, {}};
  // The low seven bits hold the length; the top bit is the mask flag.
  std::size_t length = head[1] & 0x7F;
  // 126 is a marker: the real length follows in two bytes, high byte first, so 0x01 0x2C means
  // 300.
  if (length == 126) {
    unsigned char ext[2];
    if (!read_exact(fd, reinterpret_cast<char*>(ext), 2)) return {-2, {}};
    length = (ext[0] << 8) | ext[1];
  }
  // The low four bits of the first byte are the opcode: 0x81, a final text frame, gives 1.
  Frame frame{head[0] & 0x0F, std::string(length, '\0')};
  if (length > 0 && !read_exact(fd, frame.payload.data(), length)) return {-2, {}};
  return frame;
}

// Frames from a client must be masked, so each byte is combined with one of four key bytes in
// turn. 0x8A marks a final pong and 0x80 the mask flag. The length shares a byte with that flag,
// which suffices because control frames carry at most 125 bytes.
void send_pong(int fd, const std::string& payload) {
  std::string frame{static_cast<char>(0x8A), static_cast<char>(0x80 | payload.size())};
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

TEST(SyncServerLimits, PingsKeepAnsweringPeersAndDropSilentOnes) {
  TempDir dir;
  ServerTuning tuning;
  tuning.ping_interval = 200ms;
  RunningServer server(config_in(dir), tuning);
  const std::string target = "/api/v2/workspaces/w/events?client_instance_id=";
  auto answering = events_handshake(server.port(), target + "a", protocols());
  auto silent = events_handshake(server.port(), target + "s", protocols());
  ASSERT_EQ(answering.status, 101);
  ASSERT_EQ(silent.status, 101);

  std::atomic<int> answered_pings{0};
  std::atomic<bool> answering_dropped{false};
  // Runs beside the main thread because both peers must be read during the same period, one
  // answering and the other not.
  std::thread answerer([&] {
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      Frame frame = read_frame(answering.fd, 100ms);
      if (frame.opcode == -2 || frame.opcode == 8) {
        answering_dropped = true;
        return;
      }
      if (frame.opcode == 9) {
        ++answered_pings;
        send_pong(answering.fd, frame.payload);
      }
    }
  });

  // The silent peer is pinged, then dropped after two pings went unanswered.
  const auto start = std::chrono::steady_clock::now();
  int silent_pings = 0;
  bool dropped = false;
  while (std::chrono::steady_clock::now() - start < 3s) {
    Frame frame = read_frame(silent.fd, 100ms);
    if (frame.opcode == 9) ++silent_pings;
    if (frame.opcode == -2 || frame.opcode == 8) {
      dropped = true;
      break;
    }
  }
  const auto dropped_after = std::chrono::steady_clock::now() - start;
  // Joined before the results are compared and the sockets closed, since the thread uses both.
  answerer.join();
  EXPECT_TRUE(dropped);
  EXPECT_GE(silent_pings, 2);
  // Two unanswered pings at 200 ms apart take at least 400 ms.
  EXPECT_GE(dropped_after, 400ms);
  EXPECT_FALSE(answering_dropped);
  // About seven pings fit into 1500 ms at this interval; asking for five leaves room for a slow
  // machine.
  EXPECT_GE(answered_pings, 5);
  ::close(answering.fd);
  ::close(silent.fd);
}

TEST(SyncServerLimits, APushIsToldToEveryOtherConnectionOfItsWorkspace) {
  TempDir dir;
  RunningServer server(config_in(dir), {});
  const std::string base = "/api/v2/workspaces/team%20notes/events?client_instance_id=";
  auto pusher = events_handshake(server.port(), base + "me", protocols());
  auto peer = events_handshake(server.port(), base + "you", protocols());
  auto elsewhere = events_handshake(
      server.port(), "/api/v2/workspaces/other/events?client_instance_id=x", protocols());
  ASSERT_EQ(pusher.status, 101);
  ASSERT_EQ(peer.status, 101);
  ASSERT_EQ(elsewhere.status, 101);
  std::this_thread::sleep_for(50ms);  // the sessions register after the handshake is written

  SyncClient client;
  client.type("news");
  ASSERT_EQ(
      sync_exchange(server.port(), "team%20notes", kPassword, client, true, "me").reply.status,
      200);
  Frame told = read_frame(peer.fd, 2s);
  EXPECT_EQ(told.opcode, 1);
  // The id arrives decoded: "team%20notes" in the path is "team notes" here.
  EXPECT_EQ(told.payload, R"({"type":"workspace_changed","workspace_id":"team notes"})");
  // The push was sent under this connection's own instance id, so it is not told. -1 means silence
  // on an open connection, where -2 would mean it had ended.
  EXPECT_EQ(read_frame(pusher.fd, 300ms).opcode, -1);
  // A short wait will do, as the 300 ms before it already gave a stray notice time to arrive.
  EXPECT_EQ(read_frame(elsewhere.fd, 10ms).opcode, -1);

  // A push with nothing new tells nobody.
  ASSERT_EQ(
      sync_exchange(server.port(), "team%20notes", kPassword, client, true, "other").reply.status,
      200);
  // Sent as "other", so the silence cannot come from peer being taken for the sender.
  EXPECT_EQ(read_frame(peer.fd, 300ms).opcode, -1);
  for (int fd : {pusher.fd, peer.fd, elsewhere.fd}) ::close(fd);
}

TEST(SyncServerLimits, SlowHeadsAndOneAddressCannotStarveOthers) {
  TempDir dir;
  ServerConfig config = config_in(dir);
  config.max_connections_per_ip = 4;
  ServerTuning tuning;
  tuning.head_timeout = 500ms;
  RunningServer server(config, tuning);

  std::vector<int> slow;
  // Four unfinished request lines use up the whole allowance of this address.
  for (int i = 0; i < 4; ++i) {
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /hea", 8, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Long enough for the four to be accepted, yet well short of the 500 ms after which they are cut
  // off and free their places. The request that follows carries no password and still expects 503,
  // the answer for the cap.
  std::this_thread::sleep_for(50ms);
  // The address is at its cap; another address is served as usual.
  EXPECT_EQ(http_request(server.port(), "GET", "/health", "").status, 503);
  int other = connect_loopback(server.port(), "127.0.0.2");
  ASSERT_GE(other, 0);
  const std::string health =
      "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer " +
      std::string(kPassword) + "\r\n\r\n";
  ::send(other, health.data(), health.size(), MSG_NOSIGNAL);
  auto reply = bridge::testing::read_reply(other);
  ::close(other);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // Heads that never end are cut off, and the address may connect again.
  for (int fd : slow) {
    char sink[256];
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 3000), 1);
    // 0 is an orderly close and -1 a reset; either way no bytes were sent in answer.
    EXPECT_LE(::recv(fd, sink, sizeof sink, 0), 0);
    ::close(fd);
  }
  // Gives the server time to take the ended connections off the address's count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(http_request(server.port(), "GET", "/health",
                         "authorization: Bearer " + std::string(kPassword) + "\r\n")
                .status,
            200);
}

}  // namespace
}  // namespace kelmo::sync_server::testing
