// Foundation's notification centre, as the audio engine stand-in posts through it: observers by
// name and sender, called on the posting thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

using NSNotificationName = std::string;

struct NSNotification {
  NSNotificationName name;
  const void* object = nullptr;  // the sender
};

class NSNotificationCenter {
 public:
  using Block = std::function<void(const NSNotification&)>;
  struct Observer;
  using ObserverToken = std::shared_ptr<Observer>;

  static NSNotificationCenter& defaultCenter();

  // `object` null: from any sender.
  ObserverToken addObserverForName(const NSNotificationName& name, const void* object, Block block);
  // After it returns the block is never called again; a call under way on another thread is
  // waited for.
  void removeObserver(const ObserverToken& observer);
  // Calls every matching observer on this thread, in the order they were added.
  void postNotificationName(const NSNotificationName& name, const void* object);

  NSNotificationCenter() = default;
  NSNotificationCenter(const NSNotificationCenter&) = delete;
  NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_ = makeState();
  static std::shared_ptr<State> makeState();
};
