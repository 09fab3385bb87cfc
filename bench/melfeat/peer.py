"""The same log-mel features with numpy, vectorised over frames, after a warm-up call: one run for
every line read on standard input, each answered with "seconds: <s>", the process's CPU time for it
(the bench alternates these runs with ours). At the end of the input, the largest difference from
our features when their file is given."""
import sys
import time

import numpy as np

RATE, LENGTH, SHIFT, PADDED, BANKS = 16000, 400, 160, 512, 80
EPS = np.finfo(np.float32).eps


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def mel_weights():
    fft_bins = PADDED // 2
    mels = mel(np.arange(fft_bins) * RATE / PADDED)
    lo, hi = mel(20.0), mel(RATE / 2)
    delta = (hi - lo) / (BANKS + 1)
    w = np.zeros((fft_bins, BANKS), dtype=np.float32)
    for b in range(BANKS):
        left, center, right = lo + b * delta, lo + (b + 1) * delta, lo + (b + 2) * delta
        up = (mels - left) / (center - left)
        down = (right - mels) / (right - center)
        inside = (mels > left) & (mels < right)
        w[inside, b] = np.where(mels <= center, up, down)[inside]
    return w


def features(x, weights, window):
    frames = 1 + (len(x) - LENGTH) // SHIFT if len(x) >= LENGTH else 0
    out = np.empty((frames, BANKS), dtype=np.float32)
    windows = np.lib.stride_tricks.sliding_window_view(x, LENGTH)[::SHIFT]
    for start in range(0, frames, 8192):
        f = windows[start:start + 8192]
        f = f - f.mean(axis=1, keepdims=True)
        g = np.empty_like(f)
        g[:, 1:] = f[:, 1:] - 0.97 * f[:, :-1]
        g[:, 0] = f[:, 0] * (1 - 0.97)
        g *= window
        spectrum = np.fft.rfft(g, n=PADDED, axis=1)[:, :PADDED // 2]
        power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32)
        out[start:start + len(f)] = np.log(np.maximum(power @ weights, EPS))
    return out


def main():
    x = np.fromfile(sys.argv[1], dtype='<f4')
    weights = mel_weights()
    window = (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(LENGTH) / (LENGTH - 1))).astype(np.float32)
    features(x[:RATE], weights, window)
    result = None
    for _ in sys.stdin:
        result = None  # the previous run's features go before this run, as they would in a loop
        start = time.process_time()
        result = features(x, weights, window)
        print(f"seconds: {time.process_time() - start:.4f}", flush=True)
    if result is None:
        sys.exit("no run was asked for")
    if len(sys.argv) > 2:
        ours = np.fromfile(sys.argv[2], dtype='<f4').reshape(-1, BANKS)
        print(f"difference: {np.abs(ours - result).max():.3g}")

main()
