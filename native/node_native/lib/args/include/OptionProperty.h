#pragma once
// One property of an options object as JavaScript sees it (`key in options`, then `options[key]`:
// getters and proxies run). Inline, so that it compiles in each addon's own node-addon-api error mode.

#include <optional>

#include <napi.h>

namespace norva_meetings {

struct OptionProperty {
  bool present = false;
  Napi::Value value;  // empty when absent
};

// nullopt when the lookup failed: a getter or proxy threw (its exception is pending), or the
// environment is going away (nothing can run there, and nothing is pending). Either way the caller
// gives up without a word: the value it would go on with was never read.
inline std::optional<OptionProperty> ReadOptionProperty(Napi::Object options, const char* key) {
  const napi_env env = options.Env();
  bool present = false;
  if (napi_has_named_property(env, options, key, &present) != napi_ok) return std::nullopt;
  if (!present) return OptionProperty{};
  napi_value value = nullptr;
  if (napi_get_named_property(env, options, key, &value) != napi_ok || value == nullptr) return std::nullopt;
  return OptionProperty{true, Napi::Value(env, value)};
}

}  // namespace norva_meetings
