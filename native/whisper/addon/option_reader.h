#pragma once
// Reads an options object into a record through one of the option tables: each key that the object has
// (own or inherited) is read with the conversion its field's type names, in the table's order. A value
// of the wrong type throws the host's conversion error as a Napi::Error; a number that an integer
// field cannot hold throws OptionOutOfRange instead of wrapping.

#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <napi.h>

#include "option_tables.h"
#include "whisper_params.h"

namespace norva_whisper {

namespace option_reader_detail {

// `name` names the option in a range error.
template <typename T>
T convert(const Napi::Value& value, const std::string& name) {
  if constexpr (std::is_same_v<T, bool>) {
    return value.As<Napi::Boolean>().Value();
  } else if constexpr (std::is_same_v<T, int32_t>) {
    const Napi::Number number = value.As<Napi::Number>();
    checkInt32Option(name, number.DoubleValue());
    return number.Int32Value();
  } else if constexpr (std::is_same_v<T, float>) {
    return value.As<Napi::Number>().FloatValue();
  } else {
    static_assert(std::is_same_v<T, std::string>);
    return value.As<Napi::String>().Utf8Value();
  }
}

// Null and undefined count as absent; anything else must be an array.
template <typename T>
void readList(const Napi::Value& value, const std::string& name, std::vector<T>& out) {
  if (value.IsNull() || value.IsUndefined()) return;
  Napi::Array array = value.As<Napi::Array>();
  const uint32_t length = array.Length();
  out.reserve(out.size() + length);
  for (uint32_t i = 0; i < length; ++i) {
    out.push_back(convert<T>(array.Get(i), name + "[" + std::to_string(i) + "]"));
  }
}

}  // namespace option_reader_detail

// Reads `keys` from `options` into `record`. At the table's check entry, `check` decides whether to go
// on; returns false when it said no (it leaves its own JavaScript error pending).
template <typename Record>
bool readOptions(const Napi::Object& options, std::span<const OptionKey<Record>> keys, Record& record,
                 const std::function<bool()>& check = {}) {
  for (const OptionKey<Record>& key : keys) {
    if (std::holds_alternative<std::monostate>(key.field)) {
      if (check && !check()) return false;
      continue;
    }
    const std::string name(key.key);
    if (!options.Has(name)) continue;
    const Napi::Value value = options.Get(name);
    std::visit(
        [&](auto member) {
          if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
            using T = std::remove_reference_t<decltype(record.*member)>;
            if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<int32_t>>) {
              option_reader_detail::readList(value, name, record.*member);
            } else {
              record.*member = option_reader_detail::convert<T>(value, name);
            }
          }
        },
        key.field);
  }
  return true;
}

// A transcription's options, in the order of `entry`. Returns false, with a TypeError pending, when the
// language is "auto" and no allowed languages were given; `context` names the entry point in that report.
bool readTranscribeOptions(const Napi::Object& options, TranscribeEntry entry, const std::string& context,
                           whisper_params& params);

}  // namespace norva_whisper
