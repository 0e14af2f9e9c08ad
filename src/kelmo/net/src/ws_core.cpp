/*
 * Carries out the reads, writes, pings, closes and aborts of one WebSocket connection. The ws_
 * functions start run_read or run_write on the core's strand; these pick the plain or the TLS
 * stream and pass it to read_on or write_on. Writers take turns through `writing` and
 * `write_done`, while a read does not wait for them. An abort sets abort_state and then interrupts
 * whatever is pending, and each operation checks that state when it resumes.
 */
#include "ws_core.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "error_text.h"

namespace kelmo::net::detail {

namespace http = boost::beast::http;

WsCore::WsCore(Strand strand)
    : strand(strand), resolver(strand), write_done(strand, asio::steady_timer::time_point::max()) {}

// Members are destroyed in reverse order of declaration, which would free `tls` before `secure`.
// Resetting the streams here lets them go while the context still exists.
WsCore::~WsCore() {
  plain.reset();
  secure.reset();
}

// Needs one of the two streams to exist; with neither, it would dereference a null pointer.
beast::tcp_stream& WsCore::lowest() {
  return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure);
}

void WsCore::abort(std::string reason) {
  // Set before anything is cancelled, so the operations woken below find the reason when they
  // resume.
  abort_state.set(std::move(reason));
  resolver.cancel();
  // Closing the socket ends a pending connect, handshake, read or write. A core whose stream has
  // not been created yet has nothing to close.
  if (plain || secure) lowest().close();
  write_done.cancel();
}

void WsCore::request_abort(std::string reason) {
  // Of several callers, on whatever threads, only the first posts an abort, and its reason is the
  // one kept.
  if (abort_requested.exchange(true)) return;
  asio::post(strand,
             [self = shared_from_this(), reason = std::move(reason)] { self->abort(reason); });
}

std::function<void()> WsCore::closer(std::string reason) {
  // The weak reference means that a stored closer does not prolong the life of the connection.
  return [weak = weak_from_this(), reason = std::move(reason)] {
    if (auto self = weak.lock()) self->request_abort(reason);
  };
}

namespace {

// Reads one whole message. Reads are not queued the way writes are, and Beast permits one at a
// time, so a caller has to wait for each read before starting the next.
template <class Ws>
asio::awaitable<zuvo::Result<WsMessage, NetError>> read_on(WsCore& core, Ws& ws) {
  const AbortState& abort = core.abort_state;
  if (abort.aborted) co_return abort.error();
  beast::flat_buffer buffer;
  // Pings are answered with a pong of the same payload and pongs dropped, inside async_read.
  auto [ec, bytes] = co_await ws.async_read(buffer, kNothrow);
  if (abort.aborted) co_return abort.error();
  // The peer's close frame is returned as a kClose message carrying its reason text, not as an
  // error.
  if (ec == websocket::error::closed) {
    co_return WsMessage{WsMessage::kClose, std::string(ws.reason().reason.c_str())};
  }
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated) {
    // A connection that ended without a close frame looks the same to the caller, but with empty
    // text.
    co_return WsMessage{WsMessage::kClose, {}};
  }
  if (ec) co_return NetError{"websocket read failed: " + describe(ec)};
  co_return WsMessage{ws.got_text() ? WsMessage::kText : WsMessage::kBinary,
                      beast::buffers_to_string(buffer.data())};
}

enum class FrameKind { kText, kPing, kClose };

// Waits for its turn, sends one message, ping or close, and releases the turn. `payload` lives in
// the coroutine frame, so the buffers given to Beast stay valid until the operation completes.
// `code` matters only for a close.
template <class Ws>
asio::awaitable<zuvo::Result<void, NetError>> write_on(WsCore& core, Ws& ws, FrameKind kind,
                                                       std::string payload, uint16_t code) {
  const AbortState& abort = core.abort_state;
  while (core.writing && !abort.aborted) co_await core.write_done.async_wait(kNothrow);
  if (abort.aborted) co_return abort.error();
  // Nothing suspends between the test of `writing` and this line, so on the strand just one writer
  // gets through. Cancelling the timer wakes all waiters; with two waiting, the first to resume
  // sets the flag and the other goes back to sleep.
  core.writing = true;
  boost::system::error_code ec;
  const char* what = "websocket write failed: ";
  switch (kind) {
    case FrameKind::kText: {
      ws.text(true);
      auto [write_error, bytes] = co_await ws.async_write(asio::buffer(payload), kNothrow);
      ec = write_error;
      break;
    }
    case FrameKind::kPing: {
      what = "websocket ping failed: ";
      if (payload.size() > 125) payload.resize(125);  // a control frame's limit
      auto [ping_error] = co_await ws.async_ping(websocket::ping_data(payload), kNothrow);
      ec = ping_error;
      break;
    }
    case FrameKind::kClose: {
      what = "websocket close failed: ";
      // The two-byte status code shares the 125 bytes of a control frame, which leaves 123 for the
      // reason.
      if (payload.size() > 123) payload.resize(123);
      websocket::close_reason reason(static_cast<websocket::close_code>(code), payload);
      auto [close_error] = co_await ws.async_close(reason, kNothrow);
      ec = close_error;
      break;
    }
  }
  // Released before `ec` is examined, so a failed write does not block the writers behind it.
  core.writing = false;
  core.write_done.cancel();  // wakes the next writer
  if (abort.aborted) co_return abort.error();
  // Closing a connection the peer already closed is not a failure.
  if (kind == FrameKind::kClose && (ec == websocket::error::closed || ec == asio::error::eof)) {
    co_return zuvo::Result<void, NetError>{};
  }
  if (ec) co_return NetError{what + describe(ec)};
  co_return zuvo::Result<void, NetError>{};
}

// if/else rather than ?: around co_await: g++ 12 miscompiles co_await in a conditional.
asio::awaitable<zuvo::Result<WsMessage, NetError>> run_read(std::shared_ptr<WsCore> core) {
  try {
    if (core->plain) co_return co_await read_on(*core, *core->plain);
    co_return co_await read_on(*core, *core->secure);
  } catch (const std::exception& error) {
    co_return NetError{"websocket read failed: " + lower_first(error.what())};
  }
}

asio::awaitable<zuvo::Result<void, NetError>> run_write(std::shared_ptr<WsCore> core,
                                                        FrameKind kind, std::string payload,
                                                        uint16_t code) {
  try {
    if (core->plain)
      co_return co_await write_on(*core, *core->plain, kind, std::move(payload), code);
    co_return co_await write_on(*core, *core->secure, kind, std::move(payload), code);
  } catch (const std::exception& error) {
    co_return NetError{"websocket write failed: " + lower_first(error.what())};
  }
}

}  // namespace

// Plain functions handing their arguments to coroutines: g++ 12 mishandles temporaries passed
// straight into a coroutine's by-value parameters.
asio::awaitable<zuvo::Result<WsMessage, NetError>> ws_read(std::shared_ptr<WsCore> core) {
  // Copied first because the next line moves `core` away, and the order in which arguments are
  // evaluated is not fixed.
  auto strand = core->strand;
  return run_on(strand, run_read(std::move(core)));
}

asio::awaitable<zuvo::Result<void, NetError>> ws_write_text(std::shared_ptr<WsCore> core,
                                                            std::string text) {
  auto strand = core->strand;
  return run_on(strand, run_write(std::move(core), FrameKind::kText, std::move(text), 0));
}

asio::awaitable<zuvo::Result<void, NetError>> ws_ping(std::shared_ptr<WsCore> core,
                                                      std::string payload) {
  auto strand = core->strand;
  return run_on(strand, run_write(std::move(core), FrameKind::kPing, std::move(payload), 0));
}

asio::awaitable<zuvo::Result<void, NetError>> ws_close(std::shared_ptr<WsCore> core, uint16_t code,
                                                       std::string reason) {
  auto strand = core->strand;
  // A close waits its turn like any other writer, so it cannot cut into a message that is being
  // sent.
  return run_on(strand, run_write(std::move(core), FrameKind::kClose, std::move(reason), code));
}

}  // namespace kelmo::net::detail
