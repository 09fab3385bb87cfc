/*
 * Observers live in one list guarded by one mutex. A post matches them under the lock, then calls
 * their blocks with the lock released, so a block may add or remove observers. Each observer
 * records the threads now inside its block. Removal marks the observer, drops it from the list and
 * waits on a condition variable until no other thread is still in the block.
 */
#include "Foundation/NSNotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct NSNotificationCenter::Observer {
  NSNotificationName name;
  const void* object = nullptr;
  Block block;
  // Set under the mutex by removal; a post that copied the observer before it was removed checks
  // this flag and skips the call.
  bool removed = false;
  std::vector<std::thread::id> callers;  // threads inside the block now
};

struct NSNotificationCenter::State {
  std::mutex mu;
  std::condition_variable callEnded;
  std::vector<ObserverToken> observers;
};

std::shared_ptr<NSNotificationCenter::State> NSNotificationCenter::makeState() { return std::make_shared<State>(); }

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
  static auto* center = new NSNotificationCenter;  // posters may run until the process ends
  return *center;
}

NSNotificationCenter::ObserverToken NSNotificationCenter::addObserverForName(const NSNotificationName& name,
                                                                             const void* object, Block block) {
  auto observer = std::make_shared<Observer>();
  observer->name = name;
  observer->object = object;
  observer->block = std::move(block);
  std::lock_guard lock(state_->mu);
  state_->observers.push_back(observer);
  return observer;
}

void NSNotificationCenter::removeObserver(const ObserverToken& observer) {
  if (!observer) return;
  std::unique_lock lock(state_->mu);
  observer->removed = true;
  std::erase(state_->observers, observer);
  const std::thread::id self = std::this_thread::get_id();
  // A block may remove its own observer: only calls on other threads are waited for.
  state_->callEnded.wait(lock, [&] {
    return std::all_of(observer->callers.begin(), observer->callers.end(),
                       [&](const std::thread::id& t) { return t == self; });
  });
}

void NSNotificationCenter::postNotificationName(const NSNotificationName& name, const void* object) {
  // Matches are copied out so that the lock is not held while blocks run; each copy's shared
  // pointer keeps its observer alive even if it is removed meanwhile.
  std::vector<ObserverToken> matching;
  {
    std::lock_guard lock(state_->mu);
    for (const ObserverToken& o : state_->observers)
      if (o->name == name && (o->object == nullptr || o->object == object)) matching.push_back(o);
  }
  const NSNotification notification{name, object};
  const std::thread::id self = std::this_thread::get_id();
  for (const ObserverToken& o : matching) {
    {
      std::lock_guard lock(state_->mu);
      if (o->removed) continue;
      o->callers.push_back(self);
    }
    // When the block returns or throws, this removes the thread's entry and wakes any remover that
    // is waiting.
    struct EndCall {
      State& state;
      Observer& observer;
      std::thread::id self;
      ~EndCall() {
        std::lock_guard lock(state.mu);
        observer.callers.erase(std::find(observer.callers.begin(), observer.callers.end(), self));
        state.callEnded.notify_all();
      }
    } endCall{*state_, *o, self};
    o->block(notification);
  }
}
