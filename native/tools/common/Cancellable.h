// A subscription (a timer, an observer) that ends when cancelled or destroyed.
#pragma once

#include <functional>
#include <utility>

namespace norva_tools {

class Cancellable {
 public:
  Cancellable() = default;
  explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Cancellable(Cancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  // Move assignment first ends this object's own subscription, then takes the other's; the
  // self-check keeps a self-move from cancelling the subscription and losing it.
  Cancellable& operator=(Cancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  ~Cancellable() { cancel(); }

  void cancel() {
    // The callback is taken out before it runs, so a second cancel, the destructor after cancel,
    // or a moved-from object calls nothing.
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

}  // namespace norva_tools
