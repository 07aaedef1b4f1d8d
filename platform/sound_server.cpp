/*
 * Turns libpulse's asynchronous answers into blocking calls and change events. A query keeps a
 * call record on its own stack, sends its request through Impl::run and reads the record after the
 * callback on the loop thread has filled it and called finish. Watching instead answers
 * subscription events with a chain of server, sink and source requests, and compares the finished
 * snapshot with the last one. The mutex m guards the connection state, while the snapshot being
 * built belongs to the loop. User callbacks are posted to the event queue.
 */
#include "platform/sound_server.h"

#include <thread>

#include "platform/sound_server_impl.h"
#include "platform/thread_reaper.h"

namespace brevanta {

namespace {

// libpulse can leave a string null, and a std::string cannot be made from null. The copy matters
// too, as the info structures last only for the callback.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

std::string property(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return text(v);
}

// The fields that sinks and sources share.
template <class Info>
SoundDevice fromDevice(const Info* i, uint32_t networkFlag) {
  SoundDevice d;
  d.index = i->index;
  d.name = text(i->name);
  d.description = text(i->description);
  d.rate = i->sample_spec.rate;
  d.channels = i->sample_spec.channels;
  d.network = (i->flags & networkFlag) != 0;
  d.bus = property(i->proplist, PA_PROP_DEVICE_BUS);
  d.formFactor = property(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
  d.driver = text(i->driver);
  d.ownerModule = i->owner_module;
  if (i->active_port) {
    d.activePort = text(i->active_port->name);
    d.activePortDescription = text(i->active_port->description);
    // SoundPortType has libpulse's numbers and a fixed uint32_t base, so the cast is defined even
    // for a number that has no name in the enum.
    d.activePortType = static_cast<SoundPortType>(i->active_port->type);
  }
  return d;
}

SoundDevice fromSink(const pa_sink_info* i) {
  SoundDevice d = fromDevice(i, PA_SINK_NETWORK);
  d.monitorSource = text(i->monitor_source_name);
  return d;
}

SoundDevice fromSource(const pa_source_info* i) {
  SoundDevice d = fromDevice(i, PA_SOURCE_NETWORK);
  d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  return d;
}

SoundServerInfo fromServer(const pa_server_info* i) {
  SoundServerInfo s;
  s.serverName = text(i->server_name);
  s.serverVersion = text(i->server_version);
  s.defaultSink = text(i->default_sink_name);
  s.defaultSource = text(i->default_source_name);
  s.rate = i->sample_spec.rate;
  return s;
}

using Impl = SoundServer::Impl;

// The snapshot that watching keeps up to date is built on the loop thread by a chain of requests.
void buildSnapshot(Impl* impl);

void snapshotSources(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* impl = static_cast<Impl*>(userdata);
  if (!impl->building) return;
  if (eol == 0 && i) {
    impl->building->sources.push_back(fromSource(i));
    return;
  }
  // Here the entries have ended (eol > 0) or the request has failed (eol < 0). The snapshot is
  // taken out first because buildSnapshot treats a set `building` as a running chain and would
  // merely note the request.
  SoundSnapshot now = std::move(*impl->building);
  impl->building.reset();
  if (eol > 0) {
    std::vector<SoundChange> diff;
    // The first snapshot has nothing to be compared with and just becomes the baseline. After a
    // failed list `last` stays as it was, so the next complete snapshot is compared with the last
    // good one.
    if (impl->haveLast) diff = diffSoundSnapshots(impl->last, now);
    impl->last = now;
    impl->haveLast = true;
    if (!diff.empty() && impl->changes) {
      impl->post([cb = impl->changes, diff = std::move(diff), now = std::move(now)] { cb(diff, now); });
    }
  }
  if (impl->buildAgain) buildSnapshot(impl);
}

void snapshotSinks(pa_context* c, const pa_sink_info* i, int eol, void* userdata) {
  auto* impl = static_cast<Impl*>(userdata);
  if (!impl->building) return;
  if (eol == 0 && i) {
    impl->building->sinks.push_back(fromSink(i));
    return;
  }
  pa_operation* op = eol > 0 ? pa_context_get_source_info_list(c, snapshotSources, impl) : nullptr;
  // Releasing the operation gives up our reference, not the request: the callback still comes. A
  // null operation means no callback will come, so `building` is cleared; left set, it would keep
  // later chains from starting.
  if (op) {
    pa_operation_unref(op);
  } else {
    impl->building.reset();
  }
}

void snapshotServer(pa_context* c, const pa_server_info* i, void* userdata) {
  auto* impl = static_cast<Impl*>(userdata);
  if (!impl->building) return;
  pa_operation* op = nullptr;
  if (i) {
    impl->building->server = fromServer(i);
    op = pa_context_get_sink_info_list(c, snapshotSinks, impl);
  }
  if (op) {
    pa_operation_unref(op);
  } else {
    impl->building.reset();
  }
}

// Asks for server info, sinks and sources one after another, each callback sending the next
// request. `building` doubles as the busy flag: if three events arrive during a chain, the first
// sets buildAgain, the other two change nothing, and snapshotSources starts one further chain.
void buildSnapshot(Impl* impl) {
  // One chain at a time; events during a chain ask for one more afterwards.
  if (impl->building) {
    impl->buildAgain = true;
    return;
  }
  impl->buildAgain = false;
  impl->building = std::make_unique<SoundSnapshot>();
  pa_operation* op = pa_context_get_server_info(impl->context, snapshotServer, impl);
  if (op) {
    pa_operation_unref(op);
  } else {
    impl->building.reset();
  }
}

// The event's type and index are ignored: any event asks for a full new snapshot, and the
// comparison decides whether something relevant changed.
void onSubscription(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
  buildSnapshot(static_cast<Impl*>(userdata));
}

// Runs on the loop thread. States on the way to ready set no flag but still wake connect, which
// checks its condition again. A loss before ready is not posted here, since connect returns the
// reason; a later one is posted once, because setOnLost checks the same lostReported flag under m.
void onContextState(pa_context* c, void* userdata) {
  auto* impl = static_cast<Impl*>(userdata);
  const pa_context_state_t state = pa_context_get_state(c);
  std::function<void(const std::string&)> report;
  std::string reason;
  {
    std::lock_guard<std::mutex> l(impl->m);
    if (state == PA_CONTEXT_READY) {
      impl->ready = true;
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      impl->lost = true;
      impl->lostReason = pa_strerror(pa_context_errno(c));
      if (impl->ready && !impl->lostReported && impl->onLost) {
        impl->lostReported = true;
        report = impl->onLost;
        reason = impl->lostReason;
      }
    }
    impl->cv.notify_all();
  }
  if (report) impl->post([report = std::move(report), reason] { report(reason); });
}

// The record a callback fills for a waiting query. userdata is a void pointer, so a callback has
// to cast it back to the very type the query passed. `done` goes to both run and finish; `ok`
// tells whether the answer was a success.
struct InfoCall {
  explicit InfoCall(Impl* i) : impl(i) {}
  Impl* impl;
  bool done = false;
  bool ok = false;
};

struct ServerCall : InfoCall {
  using InfoCall::InfoCall;
  SoundServerInfo info;
};

struct DeviceListCall : InfoCall {
  using InfoCall::InfoCall;
  std::vector<SoundDevice> devices;
};

struct ModuleListCall : InfoCall {
  using InfoCall::InfoCall;
  std::vector<SoundServer::Module> modules;
};

struct IndexCall : InfoCall {
  using InfoCall::InfoCall;
  uint32_t index = PA_INVALID_INDEX;
};

// libpulse calls this once per device with eol 0, then once with eol positive for the end or
// negative for an error. The converter is a template argument, so the result is still a plain
// function that fits libpulse's C callback type.
template <class Info, SoundDevice (*convert)(const Info*)>
void deviceListCallback(pa_context*, const Info* i, int eol, void* userdata) {
  auto* call = static_cast<DeviceListCall*>(userdata);
  if (eol == 0 && i) {
    call->devices.push_back(convert(i));
    return;
  }
  call->ok = eol > 0;
  call->impl->finish(call->done);
}

void successCallback(pa_context*, int success, void* userdata) {
  auto* call = static_cast<InfoCall*>(userdata);
  call->ok = success != 0;
  call->impl->finish(call->done);
}

}  // namespace

// Within the kernel's 15 characters "brevanta.render" just fits, while the microphone's name is
// cut to "brevanta.guest.".
const char* SoundServer::threadName(SoundRole role) {
  switch (role) {
    case SoundRole::playback: return "brevanta.render";
    case SoundRole::capture: return "brevanta.input";
    case SoundRole::microphone: return "brevanta.guest.audio.mic";
    case SoundRole::monitorTap: return "brevanta.guest.echo.reference";
    case SoundRole::control: return "brevanta.sound";
  }
  return "brevanta.sound";
}

SoundServer::SoundServer(SoundRole role) : impl_(std::make_unique<Impl>()) { impl_->role = role; }

SoundServer::~SoundServer() {
  // Has to cope with a half-made connection, as connect drops the server on each of its failures:
  // the loop or the context may still be null.
  auto teardown = [](std::unique_ptr<Impl> impl) {
    if (!impl->loop) return;
    pa_threaded_mainloop_lock(impl->loop);
    if (impl->context) {
      // The callbacks are removed first, since disconnecting changes the state and would otherwise
      // look like a lost connection.
      pa_context_set_state_callback(impl->context, nullptr, nullptr);
      pa_context_set_subscribe_callback(impl->context, nullptr, nullptr);
      pa_context_disconnect(impl->context);
      pa_context_unref(impl->context);
      impl->context = nullptr;
    }
    impl->building.reset();
    pa_threaded_mainloop_unlock(impl->loop);
    // The loop has to be unlocked before it is stopped: stop waits for the loop thread, which
    // needs the lock to leave its poll.
    pa_threaded_mainloop_stop(impl->loop);
    pa_threaded_mainloop_free(impl->loop);
    impl->loop = nullptr;
  };
  if (impl_->inLoop()) {
    // The last owner let go inside one of this connection's own callbacks: its loop cannot be stopped
    // from itself, so another thread does it once the callback has returned.
    joinWhenDone(std::thread(teardown, std::move(impl_)));
  } else {
    teardown(std::move(impl_));
  }
}

std::shared_ptr<SoundServer> SoundServer::connect(SoundRole role, std::string* error,
                                                  std::chrono::milliseconds timeout) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<SoundServer> {
    if (error) *error = why;
    return nullptr;
  };
  std::shared_ptr<SoundServer> server(new SoundServer(role));
  Impl& impl = *server->impl_;
  impl.events = std::make_unique<SerialQueue>("sound.events");
  impl.loop = pa_threaded_mainloop_new();
  if (!impl.loop) return fail("cannot make a sound-server loop");
  pa_threaded_mainloop_set_name(impl.loop, threadName(role));
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Brevanta Guest");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "brevanta-guest");
  impl.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(impl.loop), "Brevanta Guest", props);
  pa_proplist_free(props);
  if (!impl.context) return fail("cannot make a sound-server context");
  pa_context_set_state_callback(impl.context, onContextState, &impl);
  if (pa_context_connect(impl.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(std::string("sound server: ") + pa_strerror(pa_context_errno(impl.context)));
  }
  if (pa_threaded_mainloop_start(impl.loop) < 0) return fail("cannot start the sound-server loop");
  // Declared after `server`, so on a failed return m is released before the destructor runs.
  // Otherwise the loop thread could wait for m in onContextState while holding the loop lock that
  // the teardown needs.
  std::unique_lock<std::mutex> l(impl.m);
  if (!impl.cv.wait_for(l, timeout, [&] { return impl.ready || impl.lost; })) {
    return fail("sound server did not answer");
  }
  if (!impl.ready) return fail("sound server: " + impl.lostReason);
  return server;
}

SoundRole SoundServer::role() const { return impl_->role; }

bool SoundServer::alive() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->ready && !impl_->lost;
}

void SoundServer::setOnLost(std::function<void(const std::string&)> onLost) {
  std::string reason;
  bool now = false;
  {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->onLost = onLost;
    // The loss may have come before the callback was set; then it is reported from here. An empty
    // callback just replaces the old one and leaves the report open for a later one.
    if (impl_->lost && !impl_->lostReported && onLost) {
      impl_->lostReported = true;
      reason = impl_->lostReason;
      now = true;
    }
  }
  if (now) impl_->post([onLost = std::move(onLost), reason] { onLost(reason); });
}

void SoundServer::setQueryTimeout(std::chrono::milliseconds timeout) { impl_->timeout = timeout; }

bool SoundServer::watch(Changes changes) {
  InfoCall call(impl_.get());
  Impl* impl = impl_.get();
  bool started = impl->run(call.done, [&](pa_context* c) {
    // The callback and the request for the first snapshot come before the subscription. On a first
    // watch that snapshot is the baseline and brings no event; the result tells only whether the
    // subscription succeeded.
    impl->changes = std::move(changes);
    pa_context_set_subscribe_callback(c, onSubscription, impl);
    buildSnapshot(impl);
    return pa_context_subscribe(
        c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                               PA_SUBSCRIPTION_MASK_SOURCE),
        successCallback, &call);
  });
  return started && call.ok;
}

std::optional<SoundServerInfo> SoundServer::serverInfo() {
  ServerCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* userdata) {
          auto* call = static_cast<ServerCall*>(userdata);
          if (i) call->info = fromServer(i);
          call->ok = i != nullptr;
          call->impl->finish(call->done);
        },
        &call);
  });
  if (!answered || !call.ok) return std::nullopt;
  return call.info;
}

std::optional<std::vector<SoundDevice>> SoundServer::sinks() {
  DeviceListCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_get_sink_info_list(c, deviceListCallback<pa_sink_info, fromSink>, &call);
  });
  if (!answered || !call.ok) return std::nullopt;
  // A plain return would copy here, because a member of a local is not moved implicitly.
  return std::move(call.devices);
}

std::optional<std::vector<SoundDevice>> SoundServer::sources() {
  DeviceListCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_get_source_info_list(c, deviceListCallback<pa_source_info, fromSource>, &call);
  });
  if (!answered || !call.ok) return std::nullopt;
  return std::move(call.devices);
}

std::optional<SoundDevice> SoundServer::sink(const std::string& name) {
  DeviceListCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_get_sink_info_by_name(c, name.c_str(), deviceListCallback<pa_sink_info, fromSink>, &call);
  });
  // An unknown name brings an error and no entry, so the empty list decides.
  if (!answered || call.devices.empty()) return std::nullopt;
  return std::move(call.devices.front());
}

std::optional<SoundDevice> SoundServer::source(const std::string& name) {
  DeviceListCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_get_source_info_by_name(c, name.c_str(), deviceListCallback<pa_source_info, fromSource>,
                                              &call);
  });
  if (!answered || call.devices.empty()) return std::nullopt;
  return std::move(call.devices.front());
}

// Three separate queries, so the parts can come from slightly different moments. The first one
// without an answer ends it, and no half-filled snapshot is returned.
std::optional<SoundSnapshot> SoundServer::snapshot() {
  SoundSnapshot s;
  auto info = serverInfo();
  if (!info) return std::nullopt;
  auto sinkList = sinks();
  if (!sinkList) return std::nullopt;
  auto sourceList = sources();
  if (!sourceList) return std::nullopt;
  s.server = std::move(*info);
  s.sinks = std::move(*sinkList);
  s.sources = std::move(*sourceList);
  return s;
}

std::optional<std::vector<SoundServer::Module>> SoundServer::modules() {
  ModuleListCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_get_module_info_list(
        c,
        [](pa_context*, const pa_module_info* i, int eol, void* userdata) {
          auto* call = static_cast<ModuleListCall*>(userdata);
          if (eol == 0 && i) {
            call->modules.push_back({i->index, text(i->name), text(i->argument)});
            return;
          }
          call->ok = eol > 0;
          call->impl->finish(call->done);
        },
        &call);
  });
  if (!answered || !call.ok) return std::nullopt;
  return std::move(call.modules);
}

std::optional<uint32_t> SoundServer::loadModule(const std::string& name, const std::string& argument,
                                                std::string* error) {
  IndexCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_load_module(
        c, name.c_str(), argument.c_str(),
        [](pa_context*, uint32_t index, void* userdata) {
          auto* call = static_cast<IndexCall*>(userdata);
          call->index = index;
          call->ok = index != PA_INVALID_INDEX;
          call->impl->finish(call->done);
        },
        &call);
  });
  if (answered && call.ok) return call.index;
  if (error) {
    // `lost` is guarded by m. Without an answer the text depends on whether the connection is
    // gone; an answer with PA_INVALID_INDEX means the module did not load.
    std::lock_guard<std::mutex> l(impl_->m);
    *error = !answered ? (impl_->lost ? "sound server lost" : "sound server did not answer")
                       : "module " + name + " did not load";
  }
  return std::nullopt;
}

// False covers both no answer and a refusal by the server; the caller cannot tell them apart.
bool SoundServer::unloadModule(uint32_t index) {
  InfoCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_unload_module(c, index, successCallback, &call);
  });
  return answered && call.ok;
}

// True means that the server accepted the request. A running watch learns of the new default from
// its own next snapshot, not from here.
bool SoundServer::setDefaultSink(const std::string& name) {
  InfoCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_set_default_sink(c, name.c_str(), successCallback, &call);
  });
  return answered && call.ok;
}

bool SoundServer::setDefaultSource(const std::string& name) {
  InfoCall call(impl_.get());
  bool answered = impl_->run(call.done, [&](pa_context* c) {
    return pa_context_set_default_source(c, name.c_str(), successCallback, &call);
  });
  return answered && call.ok;
}

}  // namespace brevanta
