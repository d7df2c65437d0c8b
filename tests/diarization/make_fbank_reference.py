#!/usr/bin/python3
"""Log-mel filter banks of a 16-bit mono WAV file, for the filter-bank tests.

A plain NumPy transcription of Kaldi's filter-bank computation in double
precision (frames of 25 ms every 10 ms, whole frames only, DC removal,
pre-emphasis 0.97, Hamming window, power spectrum of a 512-point FFT, 80
triangular bins on the mel scale 1127 ln(1 + f / 700) from 20 Hz to the
Nyquist frequency, log floored at the float epsilon). Writes a little-endian
binary file: int32 frames, int32 bins, then frames x bins float64 values
before mean removal, then the same after removing every bin's mean.

    make_fbank_reference.py <input.wav> <output.bin>
"""
import struct
import sys
import wave

import numpy as np


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    return rate, x


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def mel_banks(rate, nfft, bins, low=20.0):
    high = rate / 2.0
    lo, hi = mel(low), mel(high)
    delta = (hi - lo) / (bins + 1)
    freqs = np.arange(nfft // 2) * rate / nfft
    m = mel(freqs)
    banks = np.zeros((bins, nfft // 2 + 1))
    for b in range(bins):
        left, center, right = lo + b * delta, lo + (b + 1) * delta, lo + (b + 2) * delta
        up = (m - left) / (center - left)
        down = (right - m) / (right - center)
        w = np.where(m <= center, up, down)
        w[(m <= left) | (m >= right)] = 0.0
        banks[b, : nfft // 2] = w
    return banks


def fbank(rate, x, bins=80):
    x = x * 32768.0
    size, shift = int(rate * 0.025), int(rate * 0.010)
    nfft = 1
    while nfft < size:
        nfft *= 2
    frames = 1 + (len(x) - size) // shift if len(x) >= size else 0
    n = np.arange(size)
    window = 0.54 - 0.46 * np.cos(2.0 * np.pi * n / (size - 1))
    banks = mel_banks(rate, nfft, bins)
    out = np.zeros((frames, bins))
    for f in range(frames):
        w = x[f * shift: f * shift + size].copy()
        w -= w.mean()
        w[1:] = w[1:] - 0.97 * w[:-1]
        w[0] -= 0.97 * w[0]
        w *= window
        power = np.abs(np.fft.rfft(w, nfft)) ** 2
        energies = banks @ power
        out[f] = np.log(np.maximum(energies, np.finfo(np.float32).eps))
    return out


def main():
    rate, x = read_wav(sys.argv[1])
    raw = fbank(rate, x)
    centred = raw - raw.mean(axis=0, keepdims=True)
    with open(sys.argv[2], "wb") as f:
        f.write(struct.pack("<ii", raw.shape[0], raw.shape[1]))
        f.write(raw.astype("<f8").tobytes())
        f.write(centred.astype("<f8").tobytes())


if __name__ == "__main__":
    main()
