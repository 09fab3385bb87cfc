// Keeps a loaded model alive while transcriptions use it. The Whisper object lets go of its model
// (dispose, a reload, finalization) with RetireModelContext; the model is freed at once when no
// transcription holds it, otherwise by the last one to finish.
#pragma once

struct whisper_context;

void AcquireModelContext(whisper_context* ctx);
void ReleaseModelContext(whisper_context* ctx);
void RetireModelContext(whisper_context* ctx);

// Holds a model for the lifetime of one transcription.
class ModelLease {
public:
    explicit ModelLease(whisper_context* ctx) : ctx_(ctx) { AcquireModelContext(ctx_); }
    ~ModelLease() { ReleaseModelContext(ctx_); }
    ModelLease(const ModelLease&) = delete;
    ModelLease& operator=(const ModelLease&) = delete;

private:
    whisper_context* ctx_;
};
