#include "platform/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace brevanta {

struct RealFft::Plans {
  fftwf_plan forward;
  fftwf_plan inverse;
};

namespace {

// The FFTW planner is not thread-safe; every plan is made under this one mutex and kept for the
// life of the process, so a length is planned once however many transforms use it.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

float* allocFloats(int64_t n) {
  auto* p = static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(n)));
  if (!p) throw std::bad_alloc();
  std::fill(p, p + n, 0.0f);
  return p;
}

// ESTIMATE keeps results reproducible from run to run (MEASURE may pick different algorithms, with
// different rounding); for the short lengths used here it costs little.
const unsigned kPlanFlags = FFTW_ESTIMATE;

}  // namespace

RealFft::RealFft(unsigned log2n) : n_(int64_t{1} << log2n) {
  if (log2n < 1 || log2n > 24) throw std::invalid_argument("RealFft: length out of range");
  time_ = allocFloats(n_);
  re_ = allocFloats(n_ / 2 + 1);
  im_ = allocFloats(n_ / 2 + 1);

  std::lock_guard<std::mutex> g(plannerMutex());
  // Never destroyed: plans stay valid for transforms that run while the process exits.
  static auto* cache = new std::map<unsigned, Plans>;
  auto it = cache->find(log2n);
  if (it == cache->end()) {
    fftwf_iodim dim{static_cast<int>(n_), 1, 1};
    Plans p{};
    // Planned on this instance's buffers; every instance's buffers come from fftwf_malloc and so
    // share the alignment that new-array execution requires.
    p.forward = fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, time_, re_, im_, kPlanFlags);
    p.inverse = fftwf_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, re_, im_, time_, kPlanFlags);
    if (!p.forward || !p.inverse) {
      if (p.forward) fftwf_destroy_plan(p.forward);
      if (p.inverse) fftwf_destroy_plan(p.inverse);
      fftwf_free(time_);
      fftwf_free(re_);
      fftwf_free(im_);
      throw std::runtime_error("RealFft: no FFTW plan");
    }
    it = cache->emplace(log2n, p).first;
  }
  plans_ = &it->second;
}

RealFft::~RealFft() {
  fftwf_free(time_);
  fftwf_free(re_);
  fftwf_free(im_);
}

float RealFft::forward(const float* in, float* re, float* im) {
  std::copy(in, in + n_, time_);
  fftwf_execute_split_dft_r2c(plans_->forward, time_, re_, im_);
  const int64_t half = n_ / 2;
  std::copy(re_, re_ + half, re);
  std::copy(im_, im_ + half, im);
  im[0] = 0.0f;
  return re_[half];
}

void RealFft::inverse(const float* re, const float* im, float nyquist, float* out) {
  // c2r destroys its input, so it works on copies.
  const int64_t half = n_ / 2;
  std::copy(re, re + half, re_);
  std::copy(im, im + half, im_);
  im_[0] = 0.0f;
  re_[half] = nyquist;
  im_[half] = 0.0f;
  fftwf_execute_split_dft_c2r(plans_->inverse, re_, im_, time_);
  std::copy(time_, time_ + n_, out);
}

}  // namespace brevanta
