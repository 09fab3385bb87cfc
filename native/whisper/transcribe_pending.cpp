// Stand-ins until the transcription entry points land; the file that defines the real
// WhisperWrapper::Transcribe and WhisperWrapper::TranscribeSync replaces this one.
#include "whisper_wrapper.h"

Napi::Value WhisperWrapper::Transcribe(const Napi::CallbackInfo& info) {
    Napi::Error::New(info.Env(), "transcribe is not available in this build").ThrowAsJavaScriptException();
    return info.Env().Null();
}

Napi::Value WhisperWrapper::TranscribeSync(const Napi::CallbackInfo& info) {
    Napi::Error::New(info.Env(), "transcribeSync is not available in this build").ThrowAsJavaScriptException();
    return info.Env().Null();
}
