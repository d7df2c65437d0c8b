// The connection of the capture helpers (qv-hotkey and qv-tap) to the PulseAudio sound
// server, or any server that speaks its protocol: a main loop on a thread of its own, one
// context connected to the server, and the record streams opened on it. Only the
// programs that capture link it (target helper-io-pulse), not the rest of helper-io.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "helper-io/pulse-loop.h"

namespace helper_io {

// A main loop on a thread of its own and one context connected to the server.
//
// The loop runs under one mutex, which it releases only while it waits for events, like
// libpulse's threaded main loop; other threads take it (Lock) to use the context or its
// streams and wait for results, which the loop's callbacks announce with signalAll().
// Callbacks run on the loop's thread with the lock held already. A connection made
// with a bound gives up every wait that takes longer (the server does not answer);
// without one it waits as long as the server takes.
class PulseConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds the loop's lock from a thread other than the loop's own. The loop releases
  // the lock while it waits; what the holder then asks of the context wakes the loop
  // itself (the loop wakes up when its events change).
  class Lock {
   public:
    explicit Lock(PulseConnection& connection);

    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    std::unique_lock<std::mutex> lock_;
  };

  explicit PulseConnection(std::optional<Clock::duration> bound = std::nullopt) : bound_(bound) {}
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects to the running server as the client `name` (never starting a server of
  // its own) and waits until the context is ready: true, or false with `error` set.
  bool connect(const char* name, std::string& error);

  // Callers hold the loop lock.
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  std::string lastError() const { return pa_strerror(pa_context_errno(context_)); }
  pa_context* context() const { return context_; }

  // Waits (the loop lock held, through `lock`) until `done` returns true, woken by the
  // loop's signals; false when the connection's bound passes first.
  template <typename Done>
  bool waitUntil(Lock& lock, Done done) {
    if (!bound_) {
      changed_.wait(lock.lock(), done);
      return true;
    }
    return changed_.wait_until(lock.lock(), Clock::now() + *bound_, done);
  }

  // Waits for `op` to finish (the loop lock held) and releases it; false when it did not
  // complete (failed, or cancelled once the bound passed). False for no operation.
  bool wait(Lock& lock, pa_operation* op);

  // Wakes the threads waiting in waitUntil() and wait(); called on the loop's thread.
  void signalAll() { changed_.notify_all(); }
  // signalAll() as a context, stream or success callback, with the connection as data.
  static void signal(pa_context*, void* self) { static_cast<PulseConnection*>(self)->signalAll(); }
  static void signalStream(pa_stream*, void* self) { static_cast<PulseConnection*>(self)->signalAll(); }
  static void signalSuccess(pa_stream*, int, void* self) { static_cast<PulseConnection*>(self)->signalAll(); }

 private:
  void run();

  const std::optional<Clock::duration> bound_;
  std::unique_ptr<PulseLoop> loop_;
  pa_context* context_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// What a record stream is opened with.
struct PulseRecordSettings {
  const char* name = nullptr;    // the stream's name on the server
  pa_sample_spec spec{};         // samples as the stream delivers them
  const char* source = nullptr;  // the source to record; null for the server's default
  std::uint32_t fragmentBytes = 0;  // size of the pieces the server is asked to send
  pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
  // Called on the loop's thread, with `data`, when data can be read and when the
  // stream's state changes. `onState` must wake the connection's waiters (signalAll);
  // without one, the stream's state changes only wake them.
  pa_stream_request_cb_t onRead = nullptr;
  pa_stream_notify_cb_t onState = nullptr;
  void* data = nullptr;
};

// Opens a record stream on `connection` (the loop lock held, through `lock`) and waits
// until it records: the stream, or null with `error` set (a stream that fails is
// released).
pa_stream* openRecordStream(PulseConnection& connection, PulseConnection::Lock& lock,
                            const PulseRecordSettings& settings, std::string& error);

// Reads the `readable` bytes a record stream holds (on the loop's thread, from its read
// callback, which is told how many): each piece of data as onPiece(data, bytes), and each
// hole (audio the server lost) as onPiece(nullptr, bytes). Stops once they are read (a
// further look would find nothing, and libpulse checks for a fork, a system call, on
// every call on a stream), at the end of the data or at an error.
template <typename OnPiece>
void readRecordStream(pa_stream* stream, std::size_t readable, OnPiece&& onPiece) {
  while (readable > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    onPiece(data, bytes);
    pa_stream_drop(stream);
    readable -= bytes < readable ? bytes : readable;
  }
}

// Releases a record stream (the loop lock held) and sets it to null: no callback of it
// runs afterwards. Nothing for null.
void closeRecordStream(pa_stream*& stream);

}  // namespace helper_io
