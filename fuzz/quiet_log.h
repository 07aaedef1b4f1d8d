#pragma once
// The Janus client's log lines go nowhere: a target would otherwise spend its time writing them.

#include <string>

#include "janus/log.h"

inline void silenceLog() {
  static const bool silenced = [] {
    brevanta::janus::setLog([](const std::string&) {});
    return true;
  }();
  (void)silenced;
}
