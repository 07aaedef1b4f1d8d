// Real fast Fourier transforms of a power-of-two length, on FFTW (single precision).
#pragma once

#include <cstdint>

namespace brevanta {

// Scaling, stated once for every user: neither direction scales. forward() computes
// X[k] = sum_n x[n] e^{-2 pi i k n / N}; inverse() computes x[n] = sum_k X[k] e^{+2 pi i k n / N}
// over the full Hermitian spectrum, so forward followed by inverse multiplies a signal by N.
//
// A spectrum is held split: re[k] and im[k] for the N/2 bins k = 0 ... N/2 - 1 (im[0] is always 0),
// with the real Nyquist value (bin N/2) passed beside them.
//
// Plans are made once per length for the whole process, under one process-wide mutex, because the
// FFTW planner is not thread-safe; executing them is. One RealFft instance owns aligned scratch
// buffers and must not be used by two threads at once; separate instances may.
class RealFft {
public:
  explicit RealFft(unsigned log2n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  int64_t size() const { return n_; }

  // Returns the Nyquist value. `in` is not modified; `in` may alias neither `re` nor `im`.
  float forward(const float* in, float* re, float* im);
  // im[0] is ignored (a real signal has none). The caller's spectrum is never modified.
  void inverse(const float* re, const float* im, float nyquist, float* out);

private:
  struct Plans;
  int64_t n_;
  const Plans* plans_;
  float* time_;  // n_ floats
  float* re_;    // n_/2 + 1 floats
  float* im_;    // n_/2 + 1 floats
};

}  // namespace brevanta
