// A oneshot: hands one value from a sender to a receiver. The receiver waits
// for the value; if the sender is dropped without sending, the wait ends with
// an error carrying SenderDropped. Dropping the receiver makes send() report
// that nobody will read the value.
//
//   Oneshot<int> ch = make_oneshot<int>();
//   std::move(ch.sender).send(7);                 // any thread
//   Result<int> v = co_await ch.receiver.receive();
//
// Thread safety: the sender and the receiver may be used and dropped on
// different threads. One receive() at a time per receiver; a cancelled
// receive() leaves the value in place for the next one.
#ifndef TOLVO_LIB_RUNTIME_ONESHOT_H_
#define TOLVO_LIB_RUNTIME_ONESHOT_H_

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/runtime/wait_queue.h"

namespace tolvo::runtime {

// Cause of a receive() whose sender went away without a value.
struct SenderDropped {};

// Cause of a receive() after the value was already taken.
struct AlreadyReceived {};

inline constexpr char kSenderDroppedMessage[] = "oneshot sender dropped without a value";
inline constexpr char kAlreadyReceivedMessage[] = "oneshot value already received";

namespace detail {

template <class T>
class OneshotState : public WaitQueue {
 public:
  bool send(T value) {
    std::unique_lock lock(mu_);
    if (receiver_gone_ || closed_) return false;
    value_.emplace(std::move(value));
    closed_ = true;
    wake(std::move(lock));
    return true;
  }

  void drop_sender() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    wake(std::move(lock));
  }

  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
  }

  // The coroutine owns `self`, which keeps the state alive while it waits.
  static boost::asio::awaitable<Result<T>> receive(std::shared_ptr<OneshotState> self) {
    co_await self->wait(0);
    std::lock_guard lock(self->mu_);
    if (self->value_) {
      Result<T> out(std::in_place, std::move(*self->value_));
      self->value_.reset();
      self->taken_ = true;
      co_return out;
    }
    if (self->taken_) co_return fail(Error::with_cause(AlreadyReceived{}, kAlreadyReceivedMessage));
    co_return fail(Error::with_cause(SenderDropped{}, kSenderDroppedMessage));
  }

 private:
  bool take_locked(int) override { return closed_; }

  std::optional<T> value_;       // guarded by mu_
  bool closed_ = false;          // sent or sender dropped; guarded by mu_
  bool taken_ = false;           // guarded by mu_
  bool receiver_gone_ = false;   // guarded by mu_
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers `value`; false (and the value is dropped) if the receiver is gone
  // or this sender was used already.
  bool send(T value) && {
    if (!state_) return false;
    auto state = std::move(state_);
    return state->send(std::move(value));
  }

  // Whether the receiver is waiting in receive() now.
  bool receiver_waiting() const { return state_ && state_->waiting() > 0; }

 private:
  void close() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // Waits for the value; an error with cause SenderDropped if the sender went
  // away without one, AlreadyReceived if it was taken before. Throws
  // operation_aborted when cancelled; the value then stays.
  boost::asio::awaitable<Result<T>> receive() {
    if (!state_) return ended();
    return detail::OneshotState<T>::receive(state_);
  }

 private:
  static boost::asio::awaitable<Result<T>> ended() {
    co_return fail(Error::with_cause(AlreadyReceived{}, kAlreadyReceivedMessage));
  }
  void close() {
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

// A connected sender and receiver.
template <class T>
Oneshot<T> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return Oneshot<T>{OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_ONESHOT_H_
