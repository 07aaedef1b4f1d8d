// A slot for one owner callback: set and read from any thread; the reader gets a copy to call outside every
// lock of its own.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace brevanta {

template <typename Signature>
class CallbackSlot {
public:
  using Callback = std::function<Signature>;

  void set(Callback callback) {
    Callback old;
    {
      std::lock_guard lock(m_);
      old = std::exchange(callback_, std::move(callback));
    }
    // `old` is released here, outside the lock: it may hold the last reference to its owner.
  }
  Callback get() const {
    std::lock_guard lock(m_);
    return callback_;
  }
  bool installed() const {
    std::lock_guard lock(m_);
    return static_cast<bool>(callback_);
  }
  void clear() { set(nullptr); }

private:
  mutable std::mutex m_;
  Callback callback_;
};

}  // namespace brevanta
