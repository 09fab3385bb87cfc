/* libfvad's interface over the WebRTC detector core. The core keeps its own mode; the rate is
 * ours, checked when it is set so that a frame never reaches the core at a rate it lacks. */
#include "fvad.h"

#include <stdlib.h>

#include "webrtc/common_audio/signal_processing/include/signal_processing_library.h"
#include "webrtc/common_audio/vad/include/webrtc_vad.h"
#include "webrtc/common_audio/vad/vad_core.h"

struct Fvad {
  VadInstT core;
  int rate;
};

static int valid_rate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

Fvad* fvad_new(void) {
  Fvad* inst = malloc(sizeof *inst);
  if (inst == NULL) return NULL;
  WebRtcSpl_Init();
  fvad_reset(inst);
  return inst;
}

void fvad_free(Fvad* inst) { free(inst); }

void fvad_reset(Fvad* inst) {
  if (inst == NULL) return;
  /* Cannot fail for a valid pointer: it sets the default mode, which exists. */
  WebRtcVad_InitCore(&inst->core);
  inst->rate = 8000;
}

int fvad_set_mode(Fvad* inst, int mode) {
  if (inst == NULL || mode < 0 || mode > 3) return -1;
  return WebRtcVad_set_mode_core(&inst->core, mode) == 0 ? 0 : -1;
}

int fvad_set_sample_rate(Fvad* inst, int sample_rate) {
  if (inst == NULL || !valid_rate(sample_rate)) return -1;
  inst->rate = sample_rate;
  return 0;
}

int fvad_process(Fvad* inst, const int16_t* frame, size_t length) {
  if (inst == NULL || frame == NULL) return -1;
  if (WebRtcVad_ValidRateAndFrameLength(inst->rate, length) != 0) return -1;
  int vad = -1;
  switch (inst->rate) {
    case 8000:
      vad = WebRtcVad_CalcVad8khz(&inst->core, frame, length);
      break;
    case 16000:
      vad = WebRtcVad_CalcVad16khz(&inst->core, frame, length);
      break;
    case 32000:
      vad = WebRtcVad_CalcVad32khz(&inst->core, frame, length);
      break;
    case 48000:
      vad = WebRtcVad_CalcVad48khz(&inst->core, frame, length);
      break;
  }
  if (vad < 0) return -1;
  return vad > 0 ? 1 : 0;
}
