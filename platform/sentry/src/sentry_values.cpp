// Value handles of the stand-in: reference-counted trees serialised to JSON.
#include <execinfo.h>

#include <cstdio>
#include <cstring>

#include "sentry_internal.h"

using sentry_sim::detail::Node;
using sentry_sim::detail::node;
using sentry_sim::detail::wrap;

namespace {

// Fixed size of the stack buffer that sentry_value_set_stacktrace fills with backtrace when its
// caller passes no addresses; deeper stacks are cut to this many frames.
constexpr int kMaxRecordedFrames = 64;

// Drops one reference; only when fetch_sub reports the count was 1 (this was the last holder) are
// the children released, each in turn, and the node deleted, so freeing a root frees every subtree
// nobody else holds. A null node is ignored, which lets JSON null members and list entries pass
// through.
void release(Node* n) {
  if (n == nullptr || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (auto& m : n->members) release(m.second);
  for (Node* item : n->items) release(item);
  delete n;
}

// Recursively serialises the tree as compact JSON with no spaces; a null pointer prints null.
// Objects print their members in stored order, so keys come out in the order they were first set.
void appendJson(std::string& out, const Node* n) {
  if (n == nullptr) {
    out += "null";
    return;
  }
  switch (n->kind) {
    case Node::Kind::String:
      out += sentry_sim::detail::jsonQuote(n->text);
      break;
    case Node::Kind::Int:
      out += std::to_string(n->number);
      break;
    case Node::Kind::List:
      out += '[';
      for (size_t i = 0; i < n->items.size(); ++i) {
        if (i) out += ',';
        appendJson(out, n->items[i]);
      }
      out += ']';
      break;
    case Node::Kind::Object:
      out += '{';
      for (size_t i = 0; i < n->members.size(); ++i) {
        if (i) out += ',';
        out += sentry_sim::detail::jsonQuote(n->members[i].first);
        out += ':';
        appendJson(out, n->members[i].second);
      }
      out += '}';
      break;
  }
}

}  // namespace

namespace sentry_sim::detail {

std::string jsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string toJson(const Node* n) {
  std::string out;
  appendJson(out, n);
  return out;
}

}  // namespace sentry_sim::detail

extern "C" {

// A null value has no node, so it needs no decref and every accessor below treats it as empty.
sentry_value_t sentry_value_new_null(void) { return wrap(nullptr); }
sentry_value_t sentry_value_new_object(void) { return wrap(new Node(Node::Kind::Object)); }
sentry_value_t sentry_value_new_list(void) { return wrap(new Node(Node::Kind::List)); }

// A null C string is stored as an empty string instead of being read.
sentry_value_t sentry_value_new_string(const char* value) {
  auto* n = new Node(Node::Kind::String);
  n->text = value ? value : "";
  return wrap(n);
}

sentry_value_t sentry_value_new_int32(int32_t value) {
  auto* n = new Node(Node::Kind::Int);
  n->number = value;
  return wrap(n);
}

sentry_value_t sentry_value_new_event(void) { return sentry_value_new_object(); }

sentry_value_t sentry_value_new_exception(const char* type, const char* value) {
  sentry_value_t exc = sentry_value_new_object();
  sentry_value_set_by_key(exc, "type", sentry_value_new_string(type));
  sentry_value_set_by_key(exc, "value", sentry_value_new_string(value));
  return exc;
}

int sentry_value_is_null(sentry_value_t value) { return node(value) == nullptr; }

void sentry_value_incref(sentry_value_t value) {
  if (Node* n = node(value)) n->refs.fetch_add(1, std::memory_order_relaxed);
}

void sentry_value_decref(sentry_value_t value) { release(node(value)); }

// Takes over the caller's reference to value in every case: if object is not an object or key is
// null, the value is released and 1 returned. A key already present has its old child released and
// replaced where it stands, keeping its position; a new key is appended at the end.
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value) {
  Node* o = node(object);
  if (o == nullptr || o->kind != Node::Kind::Object || key == nullptr) {
    release(node(value));
    return 1;
  }
  for (auto& m : o->members) {
    if (m.first == key) {
      release(m.second);
      m.second = node(value);
      return 0;
    }
  }
  o->members.emplace_back(key, node(value));
  return 0;
}

// As with set_by_key, the list takes the value's reference, or releases it and returns 1 when list
// is not a list.
int sentry_value_append(sentry_value_t list, sentry_value_t value) {
  Node* l = node(list);
  if (l == nullptr || l->kind != Node::Kind::List) {
    release(node(value));
    return 1;
  }
  l->items.push_back(node(value));
  return 0;
}

// Returns a borrowed handle with no reference added, so the caller must not decref it, and it is
// valid only while the parent still holds the child.
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key) {
  const Node* o = node(object);
  if (o == nullptr || o->kind != Node::Kind::Object || key == nullptr) return wrap(nullptr);
  for (const auto& m : o->members)
    if (m.first == key) return wrap(m.second);
  return wrap(nullptr);
}

sentry_value_t sentry_value_get_by_index(sentry_value_t list, size_t index) {
  const Node* l = node(list);
  if (l == nullptr || l->kind != Node::Kind::List || index >= l->items.size()) return wrap(nullptr);
  return wrap(l->items[index]);
}

// Strings report their length in bytes; ints and null report 0.
size_t sentry_value_get_length(sentry_value_t value) {
  const Node* n = node(value);
  if (n == nullptr) return 0;
  switch (n->kind) {
    case Node::Kind::Object:
      return n->members.size();
    case Node::Kind::List:
      return n->items.size();
    case Node::Kind::String:
      return n->text.size();
    default:
      return 0;
  }
}

// The pointer refers into the node's own string, so it stays valid only while the node lives and
// its text is unchanged; non-strings give "".
const char* sentry_value_as_string(sentry_value_t value) {
  const Node* n = node(value);
  return (n != nullptr && n->kind == Node::Kind::String) ? n->text.c_str() : "";
}

// Adds {"stacktrace":{"frames":[...]}} to exception, each frame an object whose instruction_addr
// is the address printed with %p. When ips is null the current stack is captured here and len is
// ignored.
void sentry_value_set_stacktrace(sentry_value_t exception, void** ips, size_t len) {
  void* recorded[kMaxRecordedFrames];
  if (ips == nullptr) {
    const int got = backtrace(recorded, kMaxRecordedFrames);
    // Drop this function's own frame: the stack starts at the caller.
    ips = got > 1 ? recorded + 1 : nullptr;
    len = got > 1 ? static_cast<size_t>(got - 1) : 0;
  }
  sentry_value_t frames = sentry_value_new_list();
  // The service lists frames outermost first.
  for (size_t i = len; i-- > 0;) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", ips[i]);
    sentry_value_t frame = sentry_value_new_object();
    sentry_value_set_by_key(frame, "instruction_addr", sentry_value_new_string(addr));
    sentry_value_append(frames, frame);
  }
  sentry_value_t stacktrace = sentry_value_new_object();
  sentry_value_set_by_key(stacktrace, "frames", frames);
  sentry_value_set_by_key(exception, "stacktrace", stacktrace);
}

// Creates {"exception":{"values":[]}} on an event's first exception, then appends. Fetching the
// container again after storing it matters when event is not an object: set_by_key has then
// released the new container, the lookup yields null, and the append releases exception instead of
// touching the freed node.
void sentry_event_add_exception(sentry_value_t event, sentry_value_t exception) {
  sentry_value_t container = sentry_value_get_by_key(event, "exception");
  if (sentry_value_is_null(container)) {
    container = sentry_value_new_object();
    sentry_value_set_by_key(container, "values", sentry_value_new_list());
    sentry_value_set_by_key(event, "exception", container);
    container = sentry_value_get_by_key(event, "exception");
  }
  sentry_value_append(sentry_value_get_by_key(container, "values"), exception);
}

}  // extern "C"
