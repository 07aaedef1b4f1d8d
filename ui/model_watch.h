// Observes a GuestClientModel for as long as a widget lives: the widget's refresh runs on every change.
#pragma once

#include "session/guest_client_model.h"

#include <functional>

namespace brevanta {

class ModelWatch {
public:
  ModelWatch(GuestClientModel& model, std::function<void()> onChange)
      : model_(model), token_(model.addObserver(std::move(onChange))) {}
  ~ModelWatch() { model_.removeObserver(token_); }
  ModelWatch(const ModelWatch&) = delete;
  ModelWatch& operator=(const ModelWatch&) = delete;

private:
  GuestClientModel& model_;
  int token_;
};

}  // namespace brevanta
