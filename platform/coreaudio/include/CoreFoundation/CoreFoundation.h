// The reference-counted object types the audio code passes to and from the simulated HAL: strings,
// dictionaries, arrays, numbers and booleans. Every object made here starts with one reference and
// is freed by its last CFRelease; the machine counts the live ones so tests can check for leaks.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>

#define CORESIM_API extern "C" __attribute__((visibility("default")))

using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = UInt32;
using CFTypeRef = const void*;

struct __CFString;
struct __CFDictionary;
struct __CFArray;
struct __CFNumber;
struct __CFBoolean;
struct __CFAllocator;
struct __CFURL;

using CFStringRef = const __CFString*;
using CFMutableStringRef = __CFString*;
using CFDictionaryRef = const __CFDictionary*;
using CFMutableDictionaryRef = __CFDictionary*;
using CFArrayRef = const __CFArray*;
using CFMutableArrayRef = __CFArray*;
using CFNumberRef = const __CFNumber*;
using CFBooleanRef = const __CFBoolean*;
using CFAllocatorRef = const __CFAllocator*;
using CFURLRef = const __CFURL*;

constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;

enum CFNumberType : CFIndex {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat64Type = 6,
  kCFNumberIntType = 9,
  kCFNumberDoubleType = 13,
};

// Only the callback sets that retain and release their values exist; the tables are opaque.
struct CFDictionaryKeyCallBacks {
  int retainsValues;
};
struct CFDictionaryValueCallBacks {
  int retainsValues;
};
struct CFArrayCallBacks {
  int retainsValues;
};
extern "C" __attribute__((visibility("default"))) const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern "C" __attribute__((visibility("default"))) const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern "C" __attribute__((visibility("default"))) const CFArrayCallBacks kCFTypeArrayCallBacks;
extern "C" __attribute__((visibility("default"))) const CFBooleanRef kCFBooleanTrue;
extern "C" __attribute__((visibility("default"))) const CFBooleanRef kCFBooleanFalse;

CORESIM_API CFTypeRef CFRetain(CFTypeRef object);
CORESIM_API void CFRelease(CFTypeRef object);
CORESIM_API CFIndex CFGetRetainCount(CFTypeRef object);
CORESIM_API CFTypeID CFGetTypeID(CFTypeRef object);
CORESIM_API Boolean CFEqual(CFTypeRef a, CFTypeRef b);

CORESIM_API CFTypeID CFStringGetTypeID();
CORESIM_API CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* text, CFStringEncoding encoding);
// Number of UTF-16 code units, as on the platform.
CORESIM_API CFIndex CFStringGetLength(CFStringRef text);
CORESIM_API CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Fails (false) when the text and its terminating NUL do not fit into bufferSize bytes.
CORESIM_API Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// An immortal string for literals; CFRetain/CFRelease on it do nothing.
CORESIM_API CFStringRef __CFStringMakeConstantString(const char* text);
#define CFSTR(literal) __CFStringMakeConstantString("" literal "")

CORESIM_API CFTypeID CFDictionaryGetTypeID();
CORESIM_API CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values,
                                               CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                               const CFDictionaryValueCallBacks* valueCallBacks);
CORESIM_API CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                             const CFDictionaryKeyCallBacks* keyCallBacks,
                                                             const CFDictionaryValueCallBacks* valueCallBacks);
CORESIM_API void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
// Keys compare by CFEqual; the result is not retained for the caller.
CORESIM_API const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);
CORESIM_API CFIndex CFDictionaryGetCount(CFDictionaryRef dict);

CORESIM_API CFTypeID CFArrayGetTypeID();
CORESIM_API CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex count,
                                     const CFArrayCallBacks* callBacks);
CORESIM_API CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                   const CFArrayCallBacks* callBacks);
CORESIM_API void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CORESIM_API CFIndex CFArrayGetCount(CFArrayRef array);
CORESIM_API const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CORESIM_API CFTypeID CFNumberGetTypeID();
CORESIM_API CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* value);
CORESIM_API Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

CORESIM_API CFTypeID CFBooleanGetTypeID();
CORESIM_API Boolean CFBooleanGetValue(CFBooleanRef value);

// File URLs: a path of raw bytes (no encoding is assumed). A relative path is resolved against the
// current folder when the URL is made. A path holding a NUL byte names no file: no URL is made.
CORESIM_API CFTypeID CFURLGetTypeID();
CORESIM_API CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef alloc, const UInt8* buffer, CFIndex bufLen,
                                                             Boolean isDirectory);
// Writes the absolute path and a terminating NUL; false when they do not fit into maxBufLen bytes.
CORESIM_API Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                                     CFIndex maxBufLen);
