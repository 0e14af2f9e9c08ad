/*
 * Checks the JSON lines sent to the host process, from their exact text to their delivery. Events
 * enter through an EventSender, wait in a MessageQueue as finished lines, and leave either by
 * being popped in the test or through a writer that puts them on a pipe. The queue ties both ends
 * together: closing it ends the popping, and once the writer has stopped it refuses further
 * messages.
 */
#include "kelmo/bridge/host_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "kelmo/bridge/host_events.h"

namespace kelmo::bridge {
namespace {

// Blocks until at least the wanted number of bytes has come, and may return more, since each read
// takes up to 256. End of file or an error ends it early with what was read so far.
std::string read_available(int fd, size_t want) {
  std::string out;
  char buffer[256];
  while (out.size() < want) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(HostChannel, LinesAreCompactWithEnvelopeKeyOrder) {
  EXPECT_EQ(ready_message_line("http://127.0.0.1:3999"),
            "{\"type\":\"ready\",\"url\":\"http://127.0.0.1:3999\"}\n");
  // The payload is given as b, a and comes out as a, b because nlohmann::json sorts object keys.
  // The envelope order type, name, payload is not alphabetical, so it has to be produced another
  // way.
  auto line = event_message_line("n", nlohmann::json{{"b", 1}, {"a", {1, 2}}});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "{\"type\":\"event\",\"name\":\"n\",\"payload\":{\"a\":[1,2],\"b\":1}}\n");
  // A payload that cannot be written (not UTF-8) is refused, not written half.
  EXPECT_FALSE(event_message_line("n", nlohmann::json{{"data", "\xff"}}).has_value());
}

TEST(HostChannel, EventPayloadShapes) {
  auto queue = std::make_shared<MessageQueue>();
  RuntimeState runtime;
  runtime.events = EventSender(queue);
  emit_workspace_changed(runtime, "page_updated", std::string("p1"), 4u);
  emit_workspace_changed(runtime, "settings_updated", std::nullopt, std::nullopt);
  emit_workspace_changed_from_source(runtime, kLocalCacheSource, "local_snapshot_changed",
                                     std::nullopt, std::nullopt);
  emit_sync_connection_state(runtime, "local");
  emit_event(runtime, kSyncServerChangedEvent, "{\"raw\":true}");
  emit_event(runtime, kSyncServerChangedEvent, "\xff");  // dropped, not fatal
  // Closing lets the loop below end: pop hands out the lines still queued and then an empty
  // result. Six events were emitted and one was dropped, which leaves five.
  queue->close();
  std::vector<std::string> lines;
  while (auto line = queue->pop()) lines.push_back(*line);
  ASSERT_EQ(lines.size(), 5u);
  // Window id 4 becomes the label electron-4; without a window id the next line carries the
  // bridge's own label.
  EXPECT_EQ(lines[0],
            R"({"type":"event","name":"kelmo-workspace-changed","payload":{"kind":"page_updated","pageId":"p1","sourceWindowId":4,"sourceWindowLabel":"electron-4"}})"
            "\n");
  EXPECT_EQ(lines[1],
            R"({"type":"event","name":"kelmo-workspace-changed","payload":{"kind":"settings_updated","pageId":null,"sourceWindowId":null,"sourceWindowLabel":"__kelmo_bridge__"}})"
            "\n");
  EXPECT_NE(lines[2].find(R"("sourceWindowLabel":"__kelmo_local_cache__")"), std::string::npos);
  EXPECT_EQ(lines[3],
            R"({"type":"event","name":"kelmo-sync-connection-changed","payload":{"state":"local"}})"
            "\n");
  // Raw text travels as a string under data, so JSON inside it stays escaped and is not nested.
  EXPECT_EQ(lines[4],
            R"({"type":"event","name":"kelmo-sync-server-changed","payload":{"data":"{\"raw\":true}"}})"
            "\n");
}

TEST(HostChannel, WriterKeepsOrderAndStopsWhenOutputCloses) {
  // By default, writing to a pipe without a reader kills the process. Ignored, the signal turns
  // into a failed write that the writer can act on.
  std::signal(SIGPIPE, SIG_IGN);  // as the bridge's main does
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto queue = std::make_shared<MessageQueue>();
  EventSender sender(queue);
  start_message_writer(queue, pipe_fds[1]);
  ASSERT_TRUE(sender.send_ready("http://x"));
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&sender, p] {
      for (int i = 0; i < 50; ++i) sender.emit_event("e", nlohmann::json{{"p", p}, {"i", i}});
    });
  }
  for (auto& producer : producers) producer.join();
  std::string first = read_available(pipe_fds[0], 1);
  // Each producer's events arrive in its own order, every line whole.
  std::string all = first;
  // One ready line plus 4 producers times 50 events.
  size_t expected_lines = 201;
  // A read can stop in the middle of a line, so newlines are counted, not reads or bytes.
  while (static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) < expected_lines) {
    all += read_available(pipe_fds[0], 1);
  }
  EXPECT_EQ(all.rfind("{\"type\":\"ready\"", 0), 0u);
  // Starting at -1 makes each producer's first event, number 0, fit the "one more than the last"
  // check. Producers may interleave freely.
  int last[4] = {-1, -1, -1, -1};
  // Skips the ready line, which has no payload.
  size_t start = all.find('\n') + 1;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    auto message = nlohmann::json::parse(all.substr(start, end - start));
    int p = message["payload"]["p"];
    int i = message["payload"]["i"];
    EXPECT_EQ(i, last[p] + 1);
    last[p] = i;
    start = end + 1;
  }

  // Host closed its end: the writer stops, later messages are refused, nothing crashes.
  ::close(pipe_fds[0]);
  // Gives the writer something to write, and that write fails because the reading end is closed.
  sender.emit_event("e", nlohmann::json::object());
  // Waiting for the writer to finish first keeps the refusal checked next from racing with it.
  EXPECT_TRUE(queue->wait_writer_finished(std::chrono::seconds(5)));
  EXPECT_FALSE(sender.send_ready("http://y"));
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace kelmo::bridge
