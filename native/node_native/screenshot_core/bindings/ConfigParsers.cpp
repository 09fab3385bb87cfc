#include "ConfigParsers.h"

#include <cerrno>
#include <cstdlib>

namespace norva_screenshot {

namespace {

// The property's value when the object has it; empty when it does not or a JavaScript error is
// pending (`failed` then set).
std::optional<Napi::Value> Property(Napi::Env env, Napi::Object options, const char* key, bool& failed) {
  const bool has = options.Has(key);
  if (env.IsExceptionPending()) {
    failed = true;
    return std::nullopt;
  }
  if (!has) return std::nullopt;
  Napi::Value value = options.Get(key);
  if (env.IsExceptionPending()) {
    failed = true;
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<uint64_t> ParseSourceId(const std::string& text, std::string& error) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin) {
    error = "no digits in \"" + text + "\"";
    return std::nullopt;
  }
  if (errno == ERANGE) {
    error = "\"" + text + "\" does not fit in 64 bits";
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

bool ParseCaptureConfig(Napi::Env env, Napi::Object options, CaptureConfig& config) {
  bool failed = false;
  if (auto value = Property(env, options, "sourceId", failed); value && value->IsString()) {
    std::string error;
    const std::optional<uint64_t> id = ParseSourceId(value->As<Napi::String>().Utf8Value(), error);
    if (!id) {
      Napi::TypeError::New(env, "config.sourceId is not a valid integer: " + error).ThrowAsJavaScriptException();
      return false;
    }
    config.sourceId = *id;
  }
  if (failed) return false;

  if (auto value = Property(env, options, "sourceType", failed); value && value->IsString()) {
    const std::string type = value->As<Napi::String>().Utf8Value();
    if (type == "window") {
      config.sourceType = SourceType::Window;
    } else if (type == "monitor") {
      config.sourceType = SourceType::Monitor;
    } else {
      Napi::TypeError::New(env, "config.sourceType must be 'window' or 'monitor'").ThrowAsJavaScriptException();
      return false;
    }
  }
  if (failed) return false;

  const struct {
    const char* key;
    int32_t* field;
  } numbers[] = {
      {"maxWidth", &config.maxWidth}, {"maxHeight", &config.maxHeight}, {"jpegQuality", &config.jpegQuality}};
  for (const auto& number : numbers) {
    if (auto value = Property(env, options, number.key, failed); value && value->IsNumber())
      *number.field = value->As<Napi::Number>().Int32Value();
    if (failed) return false;
  }

  if (auto value = Property(env, options, "outputFile", failed); value && value->IsString())
    config.outputFile = value->As<Napi::String>().Utf8Value();
  return !failed;
}

}  // namespace norva_screenshot
