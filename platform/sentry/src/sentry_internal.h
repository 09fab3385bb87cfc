// Internals of the error-reporting stand-in shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sentry.h"

namespace sentry_sim::detail {

struct Node {
  enum class Kind { Object, List, String, Int };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  std::atomic<int> refs{1};
  std::string text;
  int32_t number = 0;
  std::vector<std::pair<std::string, Node*>> members;  // objects keep insertion order
  std::vector<Node*> items;                            // lists; null entries are JSON null
};

inline Node* node(sentry_value_t v) { return static_cast<Node*>(v._node); }
inline sentry_value_t wrap(Node* n) { return sentry_value_t{n}; }

std::string toJson(const Node* n);
std::string jsonQuote(const std::string& text);

}  // namespace sentry_sim::detail

namespace sentry_sim::crash_marker {

// Writes `markerPath` from a fatal-signal handler, then lets the signal take its course.
void install(const std::string& markerPath);
void uninstall();

}  // namespace sentry_sim::crash_marker
