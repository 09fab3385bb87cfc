// An observable value: safe to read and store from any thread; every store notifies the observers
// with the new value, on the storing thread, outside the value's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Cancellable.h"

namespace norva_tools {

template <class T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  explicit Published(T initial = T{}) : shared_(std::make_shared<Shared>()) { shared_->value = std::move(initial); }

  T get() const {
    std::lock_guard lock(shared_->mu);
    return shared_->value;
  }

  void set(T value) {
    std::vector<Observer> observers;
    {
      std::lock_guard lock(shared_->mu);
      shared_->value = value;
      for (const auto& [id, observer] : shared_->observers) observers.push_back(observer);
    }
    for (const Observer& observer : observers) observer(value);
  }

  Cancellable subscribe(Observer observer) {
    std::lock_guard lock(shared_->mu);
    const uint64_t id = shared_->nextId++;
    shared_->observers.emplace(id, std::move(observer));
    return Cancellable([weak = std::weak_ptr<Shared>(shared_), id] {
      if (auto shared = weak.lock()) {
        std::lock_guard lock(shared->mu);
        shared->observers.erase(id);
      }
    });
  }

 private:
  struct Shared {
    std::mutex mu;
    T value{};
    std::map<uint64_t, Observer> observers;
    uint64_t nextId = 0;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace norva_tools
