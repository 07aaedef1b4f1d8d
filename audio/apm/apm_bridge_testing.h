// A test seam of the audio-processing bridge: runs a function each time a module is about to be built
// (at create and at every reset), so that a test can see which locks a build holds.
#pragma once

#include <functional>

namespace brevanta {

// An empty function removes the hook.
void apmTestingOnModuleBuild(std::function<void()> hook);

}  // namespace brevanta
