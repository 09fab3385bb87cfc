// Reference-counted CF objects. Every object made by a Create function counts as live until its
// last release; constant strings and the two booleans are immortal and never counted.
#include <CoreFoundation/CoreFoundation.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

namespace {

// Type codes stored in each object and returned by the GetTypeID functions below. CFEqual compares
// them before anything else, so objects of different kinds are never equal.
enum TypeId : CFTypeID { kString = 7, kDictionary = 18, kArray = 19, kNumber = 22, kBoolean = 21, kURL = 29 };

// Counts objects built without the immortal flag. Each such constructor adds one and its
// destructor subtracts one, so the count returns to its earlier value once every Create has been
// matched by its last CFRelease; liveCFObjects hands it to tests.
std::atomic<int64_t> g_liveObjects{0};

}  // namespace

// Base of every object here. refs starts at 1 so the creator owns the first reference, and
// CFRelease deletes through the virtual destructor, which is what lets arrays and dictionaries
// release their contents.
struct CFObject {
  explicit CFObject(CFTypeID t, bool immortal = false) : type(t), immortal(immortal) {
    if (!immortal) g_liveObjects.fetch_add(1);
  }
  virtual ~CFObject() {
    if (!immortal) g_liveObjects.fetch_sub(1);
  }
  CFTypeID type;
  // Immortal objects are left out of the live count, and CFRetain and CFRelease never touch their
  // refs.
  bool immortal;
  // Atomic so that retains and releases on different threads don't lose updates; only the release
  // that takes it from 1 to 0 deletes.
  std::atomic<CFIndex> refs{1};
};

struct __CFString : CFObject {
  explicit __CFString(std::string t, bool immortal = false) : CFObject(kString, immortal), text(std::move(t)) {}
  std::string text;
};

// Keeps an integer and a double form side by side, both filled by CFNumberCreate, so
// CFNumberGetValue reads whichever one the requested type needs; isFloat records which kind came
// in.
struct __CFNumber : CFObject {
  __CFNumber(bool isFloat, int64_t i, double d) : CFObject(kNumber), isFloat(isFloat), i(i), d(d) {}
  bool isFloat;
  int64_t i;
  double d;
};

struct __CFBoolean : CFObject {
  // Booleans are always built immortal, so the two shared constants never need retaining or
  // releasing.
  explicit __CFBoolean(bool v) : CFObject(kBoolean, true), value(v) {}
  bool value;
};

struct __CFURL : CFObject {
  __CFURL(std::string path, bool isDirectory) : CFObject(kURL), path(std::move(path)), isDirectory(isDirectory) {}
  std::string path;  // absolute
  bool isDirectory;
};

namespace {

// Collections may hold null values, so their retain and release skip null.
void retainValue(const void* v) {
  if (v) CFRetain(v);
}
void releaseValue(const void* v) {
  if (v) CFRelease(v);
}

}  // namespace

// The array owns one reference to each non-null value, taken in CFArrayAppendValue and given up in
// the destructor.
struct __CFArray : CFObject {
  __CFArray() : CFObject(kArray) {}
  ~__CFArray() override {
    for (auto* v : values) releaseValue(v);
  }
  std::vector<const void*> values;
};

// A vector of pairs searched linearly with CFEqual. It owns one reference to each key and to each
// non-null value, all given up in the destructor.
struct __CFDictionary : CFObject {
  __CFDictionary() : CFObject(kDictionary) {}
  ~__CFDictionary() override {
    for (auto& [k, v] : entries) {
      releaseValue(k);
      releaseValue(v);
    }
  }
  std::vector<std::pair<const void*, const void*>> entries;
};

extern "C" {

// Placeholders only: the Create functions take these pointers but ignore them and always retain
// and release what they store.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{1};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{1};
const CFArrayCallBacks kCFTypeArrayCallBacks{1};

// Static storage that must never be deleted; because the flag makes them immortal, CFRelease
// returns before reaching delete.
static __CFBoolean g_true(true);
static __CFBoolean g_false(false);
const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;

CFTypeRef CFRetain(CFTypeRef object) {
  if (!object) return nullptr;
  auto* o = static_cast<const CFObject*>(object);
  // Returns the same pointer so a call can be used inline, as in x = CFRetain(y).
  if (!o->immortal) const_cast<CFObject*>(o)->refs.fetch_add(1);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (!object) return;  // the platform crashes here; a simulated machine only refuses
  auto* o = const_cast<CFObject*>(static_cast<const CFObject*>(object));
  if (o->immortal) return;
  // fetch_sub returns the old count: with refs at 2 the first release leaves 1, and the second
  // sees 1 and deletes.
  if (o->refs.fetch_sub(1) == 1) delete o;
}

// An immortal object always reports the 1 it was built with.
CFIndex CFGetRetainCount(CFTypeRef object) { return object ? static_cast<const CFObject*>(object)->refs.load() : 0; }

CFTypeID CFGetTypeID(CFTypeRef object) { return object ? static_cast<const CFObject*>(object)->type : 0; }

// Equal when the pointers match, or the types match and the contents match. Arrays, dictionaries
// and any other type fall to the default and are equal only to themselves. Numbers must agree in
// isFloat and in both stored forms, so an integer 3 and a double 3.0 differ.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  auto* x = static_cast<const CFObject*>(a);
  auto* y = static_cast<const CFObject*>(b);
  if (x->type != y->type) return false;
  switch (x->type) {
    case kString:
      return static_cast<const __CFString*>(x)->text == static_cast<const __CFString*>(y)->text;
    case kNumber: {
      auto* n = static_cast<const __CFNumber*>(x);
      auto* m = static_cast<const __CFNumber*>(y);
      return n->isFloat == m->isFloat && n->i == m->i && n->d == m->d;
    }
    case kBoolean:
      return static_cast<const __CFBoolean*>(x)->value == static_cast<const __CFBoolean*>(y)->value;
    case kURL:
      return static_cast<const __CFURL*>(x)->path == static_cast<const __CFURL*>(y)->path;
    default:
      return false;
  }
}

CFTypeID CFStringGetTypeID() { return kString; }
CFTypeID CFDictionaryGetTypeID() { return kDictionary; }
CFTypeID CFArrayGetTypeID() { return kArray; }
CFTypeID CFNumberGetTypeID() { return kNumber; }
CFTypeID CFBooleanGetTypeID() { return kBoolean; }

// The allocator and encoding are ignored and the bytes are copied unchanged; a null text gives
// null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  if (!text) return nullptr;
  return new __CFString(text);
}

// Counts UTF-16 units from UTF-8 bytes. Continuation bytes add nothing, the lead byte of a
// four-byte sequence adds two and any other byte adds one. For example, "aé" (bytes 61 C3 A9)
// gives 2, and a single four-byte character also gives 2.
CFIndex CFStringGetLength(CFStringRef text) {
  if (!text) return 0;
  CFIndex units = 0;
  for (unsigned char c : text->text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences are surrogate pairs
  }
  return units;
}

// Allows three bytes per unit for UTF-8 and one byte per unit for every other encoding.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

// Needs room for the bytes plus the terminator, so "abc" needs bufferSize 4. With ASCII it fails
// if any byte is 0x80 or above; every other encoding gets the stored bytes unchanged.
Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (!text || !buffer || bufferSize <= 0) return false;
  const std::string& s = text->text;
  if (encoding == kCFStringEncodingASCII) {
    for (unsigned char c : s)
      if (c >= 0x80) return false;
  }
  if (static_cast<CFIndex>(s.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, s.c_str(), s.size() + 1);
  return true;
}

// Backs CFSTR. It keeps one immortal string per distinct text, so the same literal always yields
// the same pointer. The table is never freed, and the mutex guards lookups and inserts that race.
CFStringRef __CFStringMakeConstantString(const char* text) {
  static std::mutex mu;
  static auto* table = new std::map<std::string, __CFString*>();
  std::lock_guard lock(mu);
  auto it = table->find(text);
  if (it != table->end()) return it->second;
  auto* s = new __CFString(text, true);
  table->emplace(text, s);
  return s;
}

// Fills through CFDictionarySetValue, so each pair is retained and a repeated key keeps its last
// value; a count of zero or less gives an empty dictionary.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks*, const CFDictionaryValueCallBacks*) {
  auto* d = new __CFDictionary();
  for (CFIndex i = 0; i < count; ++i) CFDictionarySetValue(d, keys[i], values[i]);
  return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  return new __CFDictionary();
}

// The new value is retained before the old one is released, so setting a key to the value it
// already holds never lets that value reach zero. On a match the stored key is kept and the new
// key is not retained; otherwise both are retained and appended.
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  if (!dict || !key) return;
  retainValue(value);
  for (auto& [k, v] : dict->entries) {
    if (CFEqual(k, key)) {
      releaseValue(v);
      v = value;
      return;
    }
  }
  retainValue(key);
  dict->entries.emplace_back(key, value);
}

// Returns the stored pointer without retaining it; the dictionary keeps ownership.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  if (!dict || !key) return nullptr;
  for (auto& [k, v] : dict->entries)
    if (CFEqual(k, key)) return v;
  return nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) { return dict ? static_cast<CFIndex>(dict->entries.size()) : 0; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks*) {
  auto* a = new __CFArray();
  for (CFIndex i = 0; i < count; ++i) CFArrayAppendValue(a, values[i]);
  return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*) { return new __CFArray(); }

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  if (!array) return;
  retainValue(value);
  array->values.push_back(value);
}

CFIndex CFArrayGetCount(CFArrayRef array) { return array ? static_cast<CFIndex>(array->values.size()) : 0; }

// A negative or out-of-range index yields null; the value is not retained.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (!array || index < 0 || index >= static_cast<CFIndex>(array->values.size())) return nullptr;
  return array->values[static_cast<size_t>(index)];
}

// Integer input fills both fields. Double input stores its truncated value in i, so 2.7 keeps i =
// 2 and d = 2.7. Unsupported types and null input give null. memcpy reads the caller's bytes
// without needing them aligned.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  if (!value) return nullptr;
  switch (type) {
    case kCFNumberSInt32Type:
    case kCFNumberIntType: {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      return new __CFNumber(false, v, v);
    }
    case kCFNumberSInt64Type: {
      int64_t v;
      std::memcpy(&v, value, sizeof v);
      return new __CFNumber(false, v, static_cast<double>(v));
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      double v;
      std::memcpy(&v, value, sizeof v);
      return new __CFNumber(true, static_cast<int64_t>(v), v);
    }
  }
  return nullptr;
}

// The requested type picks the field: 32-bit reads narrow i, 64-bit reads i and double reads d, so
// a number made from 2.7 reads as 2 in SInt64. Any other type returns false and writes nothing.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  if (!number || !value) return false;
  switch (type) {
    case kCFNumberSInt32Type:
    case kCFNumberIntType: {
      auto v = static_cast<int32_t>(number->i);
      std::memcpy(value, &v, sizeof v);
      return true;
    }
    case kCFNumberSInt64Type:
      std::memcpy(value, &number->i, sizeof number->i);
      return true;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      std::memcpy(value, &number->d, sizeof number->d);
      return true;
  }
  return false;
}

// A null reference reads as false.
Boolean CFBooleanGetValue(CFBooleanRef value) { return value && value->value; }

CFTypeID CFURLGetTypeID() { return kURL; }

// Copies exactly bufLen bytes. A relative path is joined to the current directory, so "a.wav"
// under /tmp becomes "/tmp/a.wav"; "." and ".." are kept as they are.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory) {
  if (buffer == nullptr || bufLen <= 0) return nullptr;
  std::string path(reinterpret_cast<const char*>(buffer), static_cast<size_t>(bufLen));
  // A NUL would cut the path short when it is handed to the file system, naming another file.
  if (path.find('\0') != std::string::npos) return nullptr;
  if (path.front() != '/') {
    std::string cwd(256, '\0');
    // getcwd fails with ERANGE when the buffer is too short, so the size doubles from 256 until it
    // fits; any other error gives null.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return nullptr;
      cwd.resize(cwd.size() * 2);
    }
    // Cuts the string back to the terminator getcwd wrote.
    cwd.resize(std::strlen(cwd.c_str()));
    // Adds a separator unless the directory already ends with one, as "/" does, so the root gives
    // "/a.wav" rather than "//a.wav".
    path = cwd + (cwd.back() == '/' ? "" : "/") + path;
  }
  return new __CFURL(std::move(path), isDirectory != 0);
}

// The type check turns away anything that is not a URL, and the resolve flag is ignored. The
// buffer needs the path length plus one for the terminator.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  if (url == nullptr || buffer == nullptr || CFGetTypeID(url) != kURL) return false;
  const std::string& path = url->path;
  if (maxBufLen <= 0 || path.size() + 1 > static_cast<size_t>(maxBufLen)) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

}  // extern "C"

namespace coreaudio_sim::detail {

// Tests compare this before and after a scenario to find objects that were never released.
int64_t liveCFObjects() { return g_liveObjects.load(); }

// Returns a new string at one reference, which the caller owns.
CFStringRef makeCFString(const std::string& text) { return new __CFString(text); }

// Copies the text out. It returns false for null and for any non-string, so callers check the type
// and read the value in one call.
bool cfStringValue(CFTypeRef object, std::string& out) {
  if (!object || CFGetTypeID(object) != kString) return false;
  out = static_cast<const __CFString*>(object)->text;
  return true;
}

}  // namespace coreaudio_sim::detail
