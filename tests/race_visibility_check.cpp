// Races on variables of ours from a GLib callback and from a libpulse callback, with nothing ordering the two
// sides. ThreadSanitizer must report both under the project's suppressions: a suppression that hid one of them
// would hide our own races behind that library's loop as well (every libnice callback, every sound-stream
// callback). scripts/tsan runs this program and fails when either report is missing.
#include <glib.h>
#include <pulse/mainloop.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

int sharedWithGlibCallback = 0;
int sharedWithPulseCallback = 0;

// The two sides meet through relaxed atomics, which order nothing for the checker: both writes surely happen,
// one after the other, and stay unordered for it.
class Meeting {
public:
  void arrive(int stage) { stage_.store(stage, std::memory_order_relaxed); }
  void await(int stage) const {
    while (stage_.load(std::memory_order_relaxed) < stage) std::this_thread::yield();
  }

private:
  std::atomic<int> stage_{0};
};

Meeting glibMeeting;
Meeting pulseMeeting;

gboolean raceFromGlibCallback(gpointer loop) {
  sharedWithGlibCallback = 1;
  glibMeeting.arrive(1);
  glibMeeting.await(2);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void raceFromPulseCallback(pa_mainloop_api* api, pa_defer_event* event, void*) {
  sharedWithPulseCallback = 1;
  pulseMeeting.arrive(1);
  pulseMeeting.await(2);
  api->defer_free(event);
  api->quit(api, 0);
}

void raceThroughGlib() {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, raceFromGlibCallback, loop, nullptr);
  g_source_attach(idle, context);
  g_source_unref(idle);
  std::thread loopThread([loop] { g_main_loop_run(loop); });
  glibMeeting.await(1);
  sharedWithGlibCallback = 2;
  glibMeeting.arrive(2);
  loopThread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

void raceThroughPulse() {
  pa_mainloop* mainloop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(mainloop);
  api->defer_new(api, raceFromPulseCallback, nullptr);
  std::thread loopThread([mainloop] { pa_mainloop_run(mainloop, nullptr); });
  pulseMeeting.await(1);
  sharedWithPulseCallback = 2;
  pulseMeeting.arrive(2);
  loopThread.join();
  pa_mainloop_free(mainloop);
}

}  // namespace

int main() {
  raceThroughGlib();
  raceThroughPulse();
  std::printf("raced: %d %d\n", sharedWithGlibCallback, sharedWithPulseCallback);
  return 0;
}
