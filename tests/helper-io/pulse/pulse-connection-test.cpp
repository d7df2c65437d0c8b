// The capture helpers' sound server connection against the private PulseAudio server of
// scripts/services.sh (its default sink is the null sink "qv_null", whose monitor is the
// default source), and against servers that are not there or do not answer.
#include "helper-io/pulse-connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/qv-hotkey/sink-player.h"
#include "tests/support/temp-dir.h"

namespace {

using helper_io::PulseConnection;
using namespace std::chrono_literals;

// Points the client library at another server for the life of the object.
class ServerOverride {
 public:
  explicit ServerOverride(const std::string& server) {
    if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
    setenv("PULSE_SERVER", server.c_str(), 1);
  }
  ~ServerOverride() {
    if (old_) {
      setenv("PULSE_SERVER", old_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }

 private:
  std::optional<std::string> old_;
};

bool havePulse() { return std::getenv("PULSE_SERVER") != nullptr; }

TEST(PulseConnection, ConnectsAndWaitsForOperations) {
  if (!havePulse()) GTEST_SKIP() << "no private PulseAudio server";
  PulseConnection connection;
  std::string error;
  ASSERT_TRUE(connection.connect("qv-test", error)) << error;
  struct Query {
    PulseConnection* connection;
    std::string sink;
  } query{&connection, {}};
  PulseConnection::Lock lock(connection);
  EXPECT_TRUE(connection.ready());
  pa_operation* op = pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query*>(data);
        if (info != nullptr && info->default_sink_name != nullptr) q->sink = info->default_sink_name;
        q->connection->signalAll();
      },
      &query);
  EXPECT_TRUE(connection.wait(lock, op));
  EXPECT_EQ(query.sink, "qv_null");  // the callback ran before the wait ended
  EXPECT_FALSE(connection.wait(lock, nullptr));
}

TEST(PulseConnection, AServerThatIsNotThereFailsTheConnect) {
  qvtest::TempDir dir;
  ServerOverride server("unix:" + dir.file("none"));
  PulseConnection connection;  // unbounded: the failure itself ends the wait
  std::string error;
  EXPECT_FALSE(connection.connect("qv-test", error));
  EXPECT_FALSE(error.empty());
}

TEST(PulseConnection, ABoundedConnectGivesUpOnAServerThatDoesNotAnswer) {
  // A socket that takes the connection and never says a word.
  qvtest::TempDir dir;
  const std::string path = dir.file("native");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  {
    ServerOverride server("unix:" + path);
    PulseConnection connection(200ms);
    std::string error;
    EXPECT_FALSE(connection.connect("qv-test", error));
    EXPECT_EQ(error, "the sound server did not answer");
  }
  ::close(listener);
}

TEST(PulseConnection, ARecordStreamOfAMissingSourceIsRefused) {
  if (!havePulse()) GTEST_SKIP() << "no private PulseAudio server";
  PulseConnection connection;
  std::string error;
  ASSERT_TRUE(connection.connect("qv-test", error)) << error;
  helper_io::PulseRecordSettings settings;
  settings.name = "missing";
  settings.spec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
  settings.source = "qv-no-such-source";
  settings.fragmentBytes = 3840;
  PulseConnection::Lock lock(connection);
  EXPECT_EQ(helper_io::openRecordStream(connection, lock, settings, error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(connection.ready());  // the connection itself goes on
}

struct Reader {
  PulseConnection* connection;
  std::size_t bytes = 0;
  int states = 0;
};

TEST(PulseConnection, ARecordStreamReadsWhatPlaysAndNothingOnceClosed) {
  if (!havePulse()) GTEST_SKIP() << "no private PulseAudio server";
  PulseConnection connection(10s);
  std::string error;
  ASSERT_TRUE(connection.connect("qv-test", error)) << error;
  const auto player = qvtest::playIntoSink(QV_SAMPLE_JFK);
  ASSERT_TRUE(player);
  Reader reader{&connection};
  helper_io::PulseRecordSettings settings;
  settings.name = "reader";
  settings.spec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
  settings.fragmentBytes = 3840;  // 10 ms
  settings.flags = PA_STREAM_ADJUST_LATENCY;
  settings.onRead = [](pa_stream* s, std::size_t, void* data) {
    auto* r = static_cast<Reader*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_peek(s, &bytes, &size) == 0 && size > 0) {
      r->bytes += size;
      pa_stream_drop(s);
    }
    r->connection->signalAll();
  };
  settings.onState = [](pa_stream*, void* data) {
    auto* r = static_cast<Reader*>(data);
    ++r->states;
    r->connection->signalAll();
  };
  settings.data = &reader;
  PulseConnection::Lock lock(connection);
  pa_stream* stream = helper_io::openRecordStream(connection, lock, settings, error);
  ASSERT_NE(stream, nullptr) << error;
  EXPECT_EQ(pa_stream_get_state(stream), PA_STREAM_READY);
  EXPECT_GE(reader.states, 1);  // the stream's own state callback saw it become ready
  ASSERT_TRUE(connection.waitUntil(lock, [&] { return reader.bytes > 0; }));
  helper_io::closeRecordStream(stream);
  EXPECT_EQ(stream, nullptr);
  const std::size_t read = reader.bytes;
  const int states = reader.states;
  // A round trip to the server: whatever it sent before answering has been handled.
  ASSERT_TRUE(connection.wait(lock, pa_context_get_server_info(
                                        connection.context(),
                                        [](pa_context*, const pa_server_info*, void* c) {
                                          static_cast<PulseConnection*>(c)->signalAll();
                                        },
                                        &connection)));
  EXPECT_EQ(reader.bytes, read);
  EXPECT_EQ(reader.states, states);  // nor did closing it call back
  helper_io::closeRecordStream(stream);  // nothing for null
}

}  // namespace
