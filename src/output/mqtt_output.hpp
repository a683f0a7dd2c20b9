// Output to an MQTT broker through Mosquitto's client library: each record's JSON line (or, in
// batch mode, one JSON array per source per drain) is published on `{prefix}/{source_id}`. The
// library's own network thread talks to the broker and reconnects with backoff; this class keeps
// what the connection has not yet taken in a bounded queue of its own, dropping the oldest when
// it overflows, and a publisher thread of its own hands the queue to the library, so the drain
// only copies the lines it formatted and queues them. Owned by the drain loop: write(), flush() and finish() come from one
// thread at a time; the library's callbacks come from its network thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "output/output.hpp"

struct mosquitto;

namespace velto {

/// How to reach the broker and what to publish. The password is used for the login only.
struct MqttSettings {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string username;  ///< empty: no login
    std::string password;
    std::string ca_file;  ///< empty: the system's trust store
    std::string cert_file;
    std::string key_file;
    bool insecure = false;  ///< skip the broker's certificate and host name check
    std::string client_id;  ///< empty: the library picks one
    std::string prefix = "velto";
    int qos = 1;
    bool batch = false;
    std::size_t max_queued = 100000;  ///< messages waiting or unacknowledged, at most
    /// Payload bytes waiting or unacknowledged, at most: a bound on memory whatever the size of
    /// a message (a batch can hold thousands of lines).
    std::size_t max_queued_bytes = std::size_t{64} << 20;
    int keepalive_s = 30;
    std::chrono::milliseconds connect_timeout{10000};
};

/// Counts of what the output did with its messages (one message is one line, or one batch).
struct MqttCounters {
    std::uint64_t published = 0;     ///< handed to the connection
    std::uint64_t acknowledged = 0;  ///< QoS 1: acknowledged by the broker; QoS 0: sent
    std::uint64_t queued = 0;        ///< waiting, or handed and not yet acknowledged
    std::uint64_t queued_bytes = 0;  ///< the payload bytes of those
    std::uint64_t dropped = 0;       ///< dropped by a full queue or at the end
    bool connected = false;
};

class MqttOutput final : public Output {
public:
    /// Connects and logs in, waiting up to `connect_timeout`. Throws std::runtime_error with one
    /// line naming the cause when the name does not resolve, the broker cannot be reached, the
    /// TLS handshake fails or the login is refused.
    explicit MqttOutput(MqttSettings settings);
    ~MqttOutput() override;
    MqttOutput(const MqttOutput&) = delete;
    MqttOutput& operator=(const MqttOutput&) = delete;

    void write(const FormattedRun& run) override;
    void flush() override;
    void finish(std::chrono::milliseconds grace) override;
    OutputCounters counters() const override;
    std::vector<std::pair<std::string, std::uint64_t>> details() const override;

    MqttCounters mqtt_counters() const;

    /// A batch message holds at most this many payload bytes; a source's lines of one drain
    /// that need more go out as several arrays.
    static constexpr std::size_t kMaxBatchBytes = 256 * 1024;

private:
    struct Pending {
        const std::string* topic = nullptr;  // owned by topics_, which never forgets a source
        std::string payload;
        std::uint64_t records = 0;  // lines in the payload: 1, or a batch's count
    };
    struct InFlight {
        std::uint64_t records = 0;
        std::uint64_t bytes = 0;
    };

    const std::string& topic_for(std::string_view source_id);
    // Queues `pending` (mutex_ held).
    void enqueue(Pending&& pending);
    // Drops the oldest waiting messages while the queue is over max_queued or max_queued_bytes;
    // mutex_ held.
    void trim_queue();
    // Forgets the oldest (front) or newest handed message; mutex_ held.
    InFlight take_in_flight(bool oldest);
    // Whether the library may take another message: fewer than window_ messages and fewer than
    // max_queued_bytes bytes unacknowledged; mutex_ held.
    bool window_open() const;
    // Hands waiting messages to the library while the connection is up and the window has room;
    // publisher thread only.
    void hand_over();
    void publish_loop();
    // Ends the publisher thread, then the connection and the network thread.
    void shut_down();
    std::string describe_error(int rc) const;

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_log(mosquitto*, void* self, int level, const char* text);

    const MqttSettings settings_;
    const std::string where_;  // host:port, for log lines and errors
    const std::size_t window_;  // messages handed to the library and not yet acknowledged, at most
    std::unique_ptr<mosquitto, void (*)(mosquitto*)> mosq_;
    bool loop_running_ = false;
    std::thread publisher_;
    std::vector<Pending> handing_;  // publisher thread only: the messages of one hand_over()

    // Drain thread only.
    std::unordered_map<std::string, std::string> topics_;
    std::vector<Pending> staged_;
    std::vector<Pending> batches_;  // batch mode: this drain's array per source
    bool publish_failure_logged_ = false;

    mutable std::mutex mutex_;  // everything below; the library's callbacks take it too
    std::condition_variable changed_;
    std::deque<Pending> queue_;              // not yet handed to the library, oldest first
    std::deque<InFlight> in_flight_;         // handed messages, oldest first
    std::uint64_t queued_bytes_ = 0;         // payload bytes in queue_ and in_flight_
    std::uint64_t in_flight_bytes_ = 0;      // payload bytes in in_flight_
    bool connected_ = false;
    bool stopping_ = false;  // tells the publisher thread to end
    std::uint64_t connections_ = 0;  // logins accepted so far
    bool lost_ = false;            // the connection went away and has not come back yet
    bool refused_logged_ = false;  // a login refused on reconnecting was logged
    int connack_ = -1;             // the broker's answer to the first login, -1 before it
    int first_disconnect_ = 0;     // why the first attempt ended before an answer, 0 if it did not
    std::string attempt_error_;    // the library's first error before the first answer
    std::string last_log_;         // the library's last error or warning, for the reason text
    std::uint64_t published_ = 0;
    std::uint64_t acknowledged_ = 0;
    std::uint64_t records_acknowledged_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t records_dropped_ = 0;
    std::uint64_t bytes_published_ = 0;
};

}  // namespace velto
