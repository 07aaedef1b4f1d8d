// Threads that cannot be joined where they end, and the exit that waits for them.
#pragma once

#include <thread>

namespace brevanta {

// Joins threads that cannot be joined where they end: a worker that is tearing down its own owner, or a
// thread started only to release something away from the caller. The thread must be on its way out (told
// to stop); a reaper thread joins it once it has. At process exit, before the libraries those threads use
// shut down, the exit waits for every thread handed over so far.
void joinWhenDone(std::thread thread);

// Joins `thread`, or, when called on that very thread (its owner is ending from inside it), hands it to
// joinWhenDone. Does nothing for an empty thread.
void joinOrHandOver(std::thread thread);

// Keeps the exit waiting while it lives: held by an owner that is tearing itself down on its own thread
// and hands that thread over only once done, so that the exit cannot slip in between.
class ExitHold {
 public:
  ExitHold();
  ~ExitHold();
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;
};

// Waits until every thread handed over so far has been joined and no ExitHold is left; it is what the
// exit runs. Callable any time, from any thread but a handed-over one or one that holds an ExitHold.
void joinHandedThreads();

}  // namespace brevanta
