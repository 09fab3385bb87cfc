/* Voice activity detection: libfvad's interface over the WebRTC detector.
 *
 * An instance judges frames of 10, 20 or 30 ms of 16-bit mono samples at 8000, 16000, 32000 or
 * 48000 Hz. It keeps state from frame to frame, so one instance follows one stream. An instance
 * may be used from any thread, but by one thread at a time. */
#ifndef NORVA_FVAD_H
#define NORVA_FVAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Fvad Fvad;

/* A new instance in mode 0 at 8000 Hz; NULL when memory runs out. */
Fvad* fvad_new(void);

/* Frees the instance; NULL is allowed. */
void fvad_free(Fvad* inst);

/* Back to a new instance's state: mode 0, 8000 Hz, no history. */
void fvad_reset(Fvad* inst);

/* Aggressiveness 0 (least) to 3 (most likely to call a frame not speech). 0, or -1 for another mode. */
int fvad_set_mode(Fvad* inst, int mode);

/* 8000, 16000, 32000 or 48000 Hz. 0, or -1 for another rate. */
int fvad_set_sample_rate(Fvad* inst, int sample_rate);

/* 1 for speech, 0 for no speech, -1 for a frame length that is not 10, 20 or 30 ms at the rate
 * (or a NULL argument). */
int fvad_process(Fvad* inst, const int16_t* frame, size_t length);

#ifdef __cplusplus
}
#endif

#endif
