/*
 * Runs a libpulse context on a private loop thread and lets other threads use it as if its calls
 * were synchronous: they take the lock, start an operation and sleep on a condition variable until
 * a callback signals. connect() must succeed before streams are opened, and streams must be closed
 * before the connection is destroyed, since closing one needs its lock.
 */
#include "helper-io/pulse-connection.h"

#include <new>
#include <system_error>

namespace helper_io {

PulseConnection::Lock::Lock(PulseConnection& connection) : lock_(connection.mutex_) {}

// The thread goes first: once it is joined nothing else runs callbacks, so the context can be torn
// down without the lock. The loop goes last, because the context frees its events through the
// loop's function table.
PulseConnection::~PulseConnection() {
  if (thread_.joinable()) {
    {
      // Released before join(), since the loop needs the mutex to come back from its wait and see
      // the quit.
      Lock lock(*this);
      loop_->quit();
    }
    thread_.join();
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  loop_.reset();  // frees the events the context left
}

bool PulseConnection::connect(const char* name, std::string& error) {
  loop_.reset(new (std::nothrow) PulseLoop());
  if (!loop_ || !loop_->valid()) {
    error = "cannot create the sound server's main loop";
    return false;
  }
  context_ = pa_context_new(loop_->api(), name);
  if (context_ == nullptr) {
    error = "cannot create a sound server context";
    return false;
  }
  pa_context_set_state_callback(context_, &PulseConnection::signal, this);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    error = "cannot start the sound server's main loop";
    return false;
  }
  Lock lock(*this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = lastError();
    return false;
  }
  // A failed or terminated context also ends the wait, so a refused connection returns at once
  // instead of using up the bound.
  const bool settled = waitUntil(lock, [this] {
    const pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (settled && ready()) return true;
  error = settled ? lastError() : "the sound server did not answer";
  return false;
}

// The operation's own callback must signal the connection, or its end goes unnoticed until some
// other signal or the bound. A cancelled operation is not DONE, so a timeout returns false.
bool PulseConnection::wait(Lock& lock, pa_operation* op) {
  if (op == nullptr) return false;
  const bool ended = waitUntil(lock, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!ended) pa_operation_cancel(op);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

void PulseConnection::run() {
  std::unique_lock<std::mutex> hold(mutex_);
  loop_->run(hold);
}

pa_stream* openRecordStream(PulseConnection& connection, PulseConnection::Lock& lock,
                            const PulseRecordSettings& settings, std::string& error) {
  pa_stream* stream = pa_stream_new(connection.context(), settings.name, &settings.spec, nullptr);
  if (stream == nullptr) {
    error = connection.lastError();
    return nullptr;
  }
  if (settings.onState != nullptr) {
    pa_stream_set_state_callback(stream, settings.onState, settings.data);
  } else {
    pa_stream_set_state_callback(stream, &PulseConnection::signalStream, &connection);
  }
  pa_stream_set_read_callback(stream, settings.onRead, settings.data);
  pa_buffer_attr attr;
  // The value -1 leaves the choice to the server.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = settings.fragmentBytes;
  if (pa_stream_connect_record(stream, settings.source, &attr, settings.flags) < 0) {
    error = connection.lastError();
    closeRecordStream(stream);
    return nullptr;
  }
  const bool settled = connection.waitUntil(lock, [stream] {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (settled && pa_stream_get_state(stream) == PA_STREAM_READY) return stream;
  error = settled ? connection.lastError() : "the sound server did not answer";
  closeRecordStream(stream);
  return nullptr;
}

void closeRecordStream(pa_stream*& stream) {
  if (stream == nullptr) return;
  // Callbacks are removed before disconnecting, so the state change this causes does not reach
  // data that may be going away.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

}  // namespace helper_io
