#pragma once
// A cancellation token shared by one or more operations. Each operation registers a closer that
// ends it at once (closes its socket, cancels its timers); cancel() runs every closer. Closers
// must be quick and must not block: they typically post the real work to the operation's strand.
//
//   auto token = std::make_shared<CancelToken>();
//   auto response = co_await client.send(request, token);   // elsewhere: token->cancel();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kelmo::net {

class CancelToken;

// Unregisters its closer when destroyed. A closer that cancel() already picked up may still be
// running on the cancelling thread at that moment, so closers hold what they touch by shared or
// weak pointer.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void reset();

 private:
  friend class CancelToken;
  CancelRegistration(std::weak_ptr<CancelToken> token, uint64_t id)
      : token_(std::move(token)), id_(id) {}
  std::weak_ptr<CancelToken> token_;
  uint64_t id_ = 0;
};

class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  // Idempotent and thread-safe; runs the registered closers on the calling thread.
  void cancel();
  bool cancelled() const;

  // Runs `closer` on cancel(), or right away when the token is already cancelled. Must be called
  // on a token owned by a shared_ptr.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> closer);

 private:
  friend class CancelRegistration;
  void remove(uint64_t id);

  mutable std::mutex mutex_;
  bool cancelled_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> closers_;
};

}  // namespace kelmo::net
