/*
 * Hands out pictures from a free list, creating one when the list is empty, and takes them back
 * through the deleter of the reference it gave out. Reused pictures keep their old contents.
 */
#include "platform/pixel_buffer_pool.h"

#include <mutex>
#include <vector>

namespace brevanta {

struct PixelBufferPool::State {
  std::mutex m;
  std::vector<PixelBufferRef> free;
  size_t maxFree = 0;
};

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, int maxFree)
    : format_(format), width_(width), height_(height), state_(std::make_shared<State>()) {
  state_->maxFree = static_cast<size_t>(maxFree > 0 ? maxFree : 0);
}

PixelBufferPool::~PixelBufferPool() = default;

PixelBufferRef PixelBufferPool::buffer() {
  PixelBufferRef inner;
  {
    // The lock covers only the list, so a new picture is allocated outside it.
    std::lock_guard lock(state_->m);
    if (!state_->free.empty()) {
      inner = std::move(state_->free.back());
      state_->free.pop_back();
    }
  }
  if (!inner) inner = PixelBuffer::create(format_, width_, height_);
  if (!inner) return nullptr;
  // The handed-out reference aliases the inner picture; dropping it gives the picture back.
  std::weak_ptr<State> weakState = state_;
  auto holder = std::shared_ptr<PixelBufferRef>(new PixelBufferRef(inner), [weakState](PixelBufferRef* p) {
    if (auto state = weakState.lock()) {
      std::lock_guard lock(state->m);
      // Beyond maxFree the picture is not kept, and the delete below frees it.
      if (state->free.size() < state->maxFree) state->free.push_back(std::move(*p));
    }
    delete p;
  });
  // Shares the holder's count but points at the picture, so the last copy to go runs the deleter
  // above.
  return PixelBufferRef(holder, holder->get());
}

}  // namespace brevanta
