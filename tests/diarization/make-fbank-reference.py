#!/usr/bin/python3
"""Log-mel filter banks of a 16-bit mono WAV file, for the filter-bank tests.

A plain NumPy/SciPy transcription of Kaldi's filter-bank computation (frames
of 25 ms every 10 ms, whole frames only, DC removal, pre-emphasis 0.97,
Hamming window, power spectrum of a 512-point FFT, 80 triangular bins on the
mel scale 1127 ln(1 + f / 700) from 20 Hz to the Nyquist frequency, log
floored at the float epsilon), done twice:

- in double precision, with the triangular weights computed in single
  precision as Kaldi computes them (they are constants of the filter bank);
- in single precision throughout, step by step as Kaldi computes it (the
  window computed in double and stored in single precision, the FFT in
  single precision).

Writes a little-endian binary file: int32 frames, int32 bins, then frames x
bins float64 values of the double computation before mean removal, the same
after removing every bin's mean, then frames x bins float32 values of the
single-precision computation before mean removal.

    make-fbank-reference.py <input.wav> <output.bin>
"""
import struct
import sys
import wave

import numpy as np
import scipy.fft

F32 = np.float32


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(F32) / F32(32768.0)
    return rate, x


def mel(f):
    # The single-precision logarithm rounded from the double one: the C
    # library's is within an ulp of that, NumPy's own may be further off.
    return F32(1127.0) * np.log(np.asarray(F32(1.0) + f / F32(700.0), dtype=np.float64)).astype(F32)


def mel_banks(rate, nfft, bins, low=20.0):
    """The triangular weights, in single precision."""
    high = F32(0.5) * F32(rate)
    lo, hi = mel(F32(low)), mel(high)
    delta = (hi - lo) / F32(bins + 1)
    width = F32(rate) / F32(nfft)
    m = mel(width * np.arange(nfft // 2, dtype=F32))
    banks = np.zeros((bins, nfft // 2 + 1), dtype=F32)
    for b in range(bins):
        left, center, right = lo + F32(b) * delta, lo + F32(b + 1) * delta, lo + F32(b + 2) * delta
        up = (m - left) / (center - left)
        down = (right - m) / (right - center)
        w = np.where(m <= center, up, down)
        w[(m <= left) | (m >= right)] = 0.0
        banks[b, : nfft // 2] = w
    return banks


def fbank(rate, x, dtype, bins=80):
    """Raw filter banks with every step in `dtype` but the triangular weights."""
    x = x.astype(dtype) * dtype(32768.0)
    size, shift = int(rate * 0.025), int(rate * 0.010)
    nfft = 1
    while nfft < size:
        nfft *= 2
    frames = 1 + (len(x) - size) // shift if len(x) >= size else 0
    n = np.arange(size)
    window = (0.54 - 0.46 * np.cos(2.0 * np.pi * n / (size - 1))).astype(dtype)
    banks = mel_banks(rate, nfft, bins).astype(dtype)
    floor = dtype(np.finfo(np.float32).eps)
    preemph = dtype(0.97)
    out = np.zeros((frames, bins), dtype=dtype)
    for f in range(frames):
        w = x[f * shift: f * shift + size].copy()
        w -= w.sum(dtype=dtype) / dtype(size)
        w[1:] = w[1:] - preemph * w[:-1]
        w[0] -= preemph * w[0]
        w *= window
        spectrum = scipy.fft.rfft(w, nfft)
        assert spectrum.real.dtype == dtype
        power = spectrum.real * spectrum.real + spectrum.imag * spectrum.imag
        out[f] = np.log(np.maximum(banks @ power, floor))
    return out


def main():
    rate, x = read_wav(sys.argv[1])
    raw = fbank(rate, x, np.float64)
    centred = raw - raw.mean(axis=0, keepdims=True)
    single = fbank(rate, x, np.float32)
    with open(sys.argv[2], "wb") as f:
        f.write(struct.pack("<ii", raw.shape[0], raw.shape[1]))
        f.write(raw.astype("<f8").tobytes())
        f.write(centred.astype("<f8").tobytes())
        f.write(single.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
