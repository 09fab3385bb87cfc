/*
 * Counts, per model pointer, the transcriptions holding it, and whether its owner has retired it.
 * A model is freed either at retirement when nobody holds it, or by the release that drops the
 * last holder of a retired model. All map changes happen under one mutex, and each free happens
 * after the lock is released.
 */
#include "model_lease.h"

#include <map>
#include <mutex>

#include "whisper.h"

namespace {

struct Holders {
    int users = 0;
    bool retired = false;
};

std::mutex g_mutex;
std::map<whisper_context*, Holders> g_models;

}  // namespace

void AcquireModelContext(whisper_context* ctx) {
    if (ctx == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // operator[] creates the entry with 0 users on first acquire.
    ++g_models[ctx].users;
}

void ReleaseModelContext(whisper_context* ctx) {
    if (ctx == nullptr) return;
    bool free_now = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_models.find(ctx);
        if (it == g_models.end()) return;
        // The entry goes at zero holders. A model not yet retired stays loaded, and a later retire
        // finds no entry and frees it at once.
        if (--it->second.users == 0) {
            free_now = it->second.retired;
            g_models.erase(it);
        }
    }
    if (free_now) whisper_free(ctx);
}

void RetireModelContext(whisper_context* ctx) {
    if (ctx == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_models.find(ctx);
        if (it != g_models.end()) {
            it->second.retired = true;
            return;
        }
    }
    // No entry means no holders, so the model is freed now.
    whisper_free(ctx);
}
