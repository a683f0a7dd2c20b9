#include "output/mqtt_output.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <spdlog/spdlog.h>

namespace velto {

namespace {

// A message is framed by MQTT; the newline that ends each drained line is the descriptor's.
std::string_view without_newline(std::string_view line) noexcept {
    return line.substr(0, line.size() - 1);
}

// At QoS 1 the broker's acknowledgements come back about one round trip later: a window of a
// thousand keeps a local broker busy without letting the library hold an unbounded backlog. At
// QoS 0 the window only bounds the packets the library has not yet written to the socket.
constexpr std::size_t kWindowQos1 = 1000;
constexpr std::size_t kWindowQos0 = 10000;
// Messages the publisher takes from the queue per turn of the lock.
constexpr std::size_t kHandOverBatch = 256;

// The library keeps process-wide state (OpenSSL, its random source); set it up once, for good.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// A topic level may hold any UTF-8 except the wildcards and the separator; the caller refuses
// such ids, so here they are only made harmless.
void append_topic_level(std::string_view id, std::string& topic) {
    const std::size_t start = topic.size();
    for (const char c : id) topic.push_back(c == '+' || c == '#' || c == '/' ? '_' : c);
    const auto level = std::string_view(topic).substr(start);
    if (mosquitto_validate_utf8(level.data(), static_cast<int>(level.size())) != MOSQ_ERR_SUCCESS) {
        // An id cut inside a multi-byte character: keep its ASCII, mark the rest.
        for (std::size_t i = start; i < topic.size(); ++i) {
            if (static_cast<unsigned char>(topic[i]) >= 0x80 || topic[i] == '\0') topic[i] = '_';
        }
    }
}

// OpenSSL's words when the other end does not answer a TLS handshake in TLS: a plain MQTT
// listener reads the ClientHello as a malformed packet and closes, or answers in plain bytes.
bool plain_answer_to_tls(std::string_view library_text) {
    for (const std::string_view marker :
         {"wrong version number", "unexpected eof", "packet length too long",
          "record layer failure", "unknown protocol", "http request"}) {
        if (library_text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

constexpr const char* kNotTls =
    "TLS handshake failed: the port may not speak TLS (for a plain MQTT port use mqtt://; "
    "brokers usually take TLS on 8883)";

}  // namespace

MqttOutput::MqttOutput(MqttSettings settings)
    : settings_(std::move(settings)),
      where_(settings_.host + ":" + std::to_string(settings_.port)),
      window_(settings_.qos > 0 ? kWindowQos1 : kWindowQos0),
      mosq_(nullptr, mosquitto_destroy) {
    if (settings_.qos < 0 || settings_.qos > 1) {
        throw std::invalid_argument("MQTT QoS must be 0 or 1, got " + std::to_string(settings_.qos));
    }
    if (settings_.max_queued == 0) throw std::invalid_argument("MQTT max_queued must be positive");
    if (settings_.max_queued_bytes == 0) {
        throw std::invalid_argument("MQTT max_queued_bytes must be positive");
    }
    init_library();
    mosq_.reset(mosquitto_new(settings_.client_id.empty() ? nullptr : settings_.client_id.c_str(),
                              true, this));
    if (!mosq_) throw std::system_error(errno, std::system_category(), "create MQTT client");
    mosquitto* m = mosq_.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m, &MqttOutput::on_connect);
    mosquitto_disconnect_callback_set(m, &MqttOutput::on_disconnect);
    mosquitto_publish_callback_set(m, &MqttOutput::on_publish);
    mosquitto_log_callback_set(m, &MqttOutput::on_log);
    mosquitto_max_inflight_messages_set(m, static_cast<unsigned int>(window_));
    // From one second up to half a minute, doubling: a broker that restarts is found again
    // quickly, one that stays away is not hammered.
    mosquitto_reconnect_delay_set(m, 1, 30, true);
    auto check = [this](int rc, const std::string& what) {
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(what + ": " + describe_error(rc));
    };
    if (!settings_.username.empty()) {
        check(mosquitto_username_pw_set(
                  m, settings_.username.c_str(),
                  settings_.password.empty() ? nullptr : settings_.password.c_str()),
              "MQTT user name");
    }
    if (settings_.tls) {
        const char* ca = settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str();
        const char* cert = settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str();
        const char* key = settings_.key_file.empty() ? nullptr : settings_.key_file.c_str();
        if ((cert == nullptr) != (key == nullptr)) {
            throw std::invalid_argument("MQTT TLS: a client certificate needs its key, and a key its certificate");
        }
        if (ca == nullptr) mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        // The library opens the files here and refuses one it cannot read.
        check(mosquitto_tls_set(m, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr, cert, key,
                                nullptr),
              "MQTT TLS files");
        // SSL_VERIFY_PEER (1) unless told to trust any certificate; the host name check is the
        // library's, switched off by the same choice.
        check(mosquitto_tls_opts_set(m, settings_.insecure ? 0 : 1, nullptr, nullptr), "MQTT TLS");
        check(mosquitto_tls_insecure_set(m, settings_.insecure), "MQTT TLS");
    }

    const int rc = mosquitto_connect(m, settings_.host.c_str(), settings_.port, settings_.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(describe_error(rc));
    // From here the network thread runs: it answers the login, keeps the connection alive and
    // reconnects after a loss.
    check(mosquitto_loop_start(m), "MQTT network thread");
    loop_running_ = true;
    std::unique_lock lock(mutex_);
    const bool answered = changed_.wait_for(lock, settings_.connect_timeout, [this] {
        return connack_ >= 0 || first_disconnect_ != 0 || !attempt_error_.empty();
    });
    if (answered && connack_ < 0 && attempt_error_.starts_with("OpenSSL Error")) {
        // The library's own line on which TLS check failed may follow OpenSSL's by a moment,
        // longer on a busy machine; the wait ends as soon as it comes, and only a failure with
        // no such line (an untrusted certificate) waits it out.
        changed_.wait_for(lock, std::chrono::seconds(1),
                          [this] { return !attempt_error_.starts_with("OpenSSL Error"); });
    }
    const int connack = connack_;
    const int first_disconnect = first_disconnect_;
    // A TLS handshake that fails on the network thread is retried there without a disconnect
    // callback; the library's error line is then the only word on why no answer came, and it
    // ends the wait at once.
    const std::string attempt_error = attempt_error_;
    const std::string log = last_log_;
    // describe_error() reads the library's last log line under the mutex.
    lock.unlock();
    std::string failure;
    if (!answered) {
        failure = "MQTT broker " + where_ + ": no answer within " +
                  std::to_string(settings_.connect_timeout.count() / 1000) + " s" +
                  (log.empty() ? "" : " (" + log + ")");
    } else if (connack > 0) {
        failure = "MQTT broker " + where_ + ": login refused: " + mosquitto_connack_string(connack);
    } else if (connack < 0 && settings_.tls &&
               (plain_answer_to_tls(attempt_error) || plain_answer_to_tls(log))) {
        failure = "MQTT broker " + where_ + ": " + kNotTls;
    } else if (connack < 0 && first_disconnect != 0) {
        failure = describe_error(first_disconnect) + " (the connection closed before the login)";
    } else if (connack < 0 && !attempt_error.empty()) {
        failure = "MQTT broker " + where_ + ": " +
                  (settings_.tls ? "TLS handshake failed" : "connecting failed") + " (" +
                  attempt_error + ")";
    }
    if (failure.empty()) {
        publisher_ = std::thread([this] { publish_loop(); });
        return;
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    loop_running_ = false;
    throw std::runtime_error(failure);
}

MqttOutput::~MqttOutput() { shut_down(); }

void MqttOutput::shut_down() {
    if (publisher_.joinable()) {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        publisher_.join();
    }
    if (loop_running_) {
        mosquitto_disconnect(mosq_.get());
        // Not forced: the network thread wakes on the library's own signal and ends, also from a
        // backoff pause; cancelling it could leave our mutex held inside a callback.
        mosquitto_loop_stop(mosq_.get(), false);
        loop_running_ = false;
    }
}

void MqttOutput::publish_loop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Woken by write()/flush() with new messages, by an acknowledgement that opens the
            // window, by a reconnection, and by shut_down().
            changed_.wait(lock, [this] {
                return stopping_ ||
                       (connected_ && !queue_.empty() && window_open());
            });
            if (stopping_) return;
        }
        hand_over();
    }
}

std::string MqttOutput::describe_error(int rc) const {
    std::string reason;
    if (rc == MOSQ_ERR_ERRNO) {
        reason = std::strerror(errno);
    } else if (rc == MOSQ_ERR_EAI) {
        reason = "host name " + settings_.host + " does not resolve";
    } else if (rc == MOSQ_ERR_TLS) {
        reason = "TLS handshake failed";
    } else {
        reason = mosquitto_strerror(rc);
    }
    std::string log;
    {
        // The library's own words say which check failed (certificate, host name). Never called
        // with the mutex held.
        const std::lock_guard lock(mutex_);
        log = last_log_;
    }
    if (settings_.tls && plain_answer_to_tls(log)) return "MQTT broker " + where_ + ": " + kNotTls;
    if (!log.empty() && log != reason) reason += " (" + log + ")";
    return "MQTT broker " + where_ + ": " + reason;
}

const std::string& MqttOutput::topic_for(std::string_view source_id) {
    auto found = topics_.find(std::string(source_id));
    if (found != topics_.end()) return found->second;
    std::string topic = settings_.prefix + "/";
    append_topic_level(source_id, topic);
    return topics_.emplace(std::string(source_id), std::move(topic)).first->second;
}

void MqttOutput::write(const FormattedRun& run) {
    const auto records = run.records();
    if (settings_.batch) {
        // One JSON array per source per drain, completed by flush(); an array that reaches
        // kMaxBatchBytes is completed and queued at once, and the source's next lines start
        // another.
        staged_.clear();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::string* topic = &topic_for(records[i].source_id_text());
            auto it = std::find_if(batches_.begin(), batches_.end(),
                                   [topic](const Pending& entry) { return entry.topic == topic; });
            if (it == batches_.end()) {
                batches_.push_back(Pending{topic, "[", 0});
                it = batches_.end() - 1;
            } else {
                it->payload.push_back(',');
            }
            const std::size_t before = it->payload.size();
            it->payload.append(without_newline(run.line(i)));
            if (it->records > 0 && it->payload.size() + 1 > kMaxBatchBytes) {
                // This line would make the array too large: the array ends before it.
                std::string line = it->payload.substr(before);
                it->payload.resize(before - 1);  // and the comma
                it->payload.push_back(']');
                staged_.push_back(std::move(*it));
                *it = Pending{topic, "[" + line, 0};
            }
            ++it->records;
        }
        if (!staged_.empty()) {
            {
                const std::lock_guard lock(mutex_);
                for (Pending& pending : staged_) enqueue(std::move(pending));
                trim_queue();
            }
            staged_.clear();
            changed_.notify_all();
        }
        return;
    }
    staged_.clear();
    for (std::size_t i = 0; i < records.size(); ++i) {
        staged_.push_back(Pending{&topic_for(records[i].source_id_text()),
                                  std::string(without_newline(run.line(i))), 1});
    }
    {
        const std::lock_guard lock(mutex_);
        for (Pending& pending : staged_) enqueue(std::move(pending));
        trim_queue();
    }
    changed_.notify_all();
}

void MqttOutput::enqueue(Pending&& pending) {
    queued_bytes_ += pending.payload.size();
    queue_.push_back(std::move(pending));
}

void MqttOutput::trim_queue() {
    // The queue holds what waits and what the connection holds unacknowledged; only what waits
    // can still be taken back, so the oldest of those go first.
    while (!queue_.empty() && (queue_.size() + in_flight_.size() > settings_.max_queued ||
                               queued_bytes_ > settings_.max_queued_bytes)) {
        ++dropped_;
        records_dropped_ += queue_.front().records;
        queued_bytes_ -= queue_.front().payload.size();
        queue_.pop_front();
    }
}

MqttOutput::InFlight MqttOutput::take_in_flight(bool oldest) {
    const InFlight taken = oldest ? in_flight_.front() : in_flight_.back();
    if (oldest) {
        in_flight_.pop_front();
    } else {
        in_flight_.pop_back();
    }
    queued_bytes_ -= taken.bytes;
    in_flight_bytes_ -= taken.bytes;
    return taken;
}

bool MqttOutput::window_open() const {
    return in_flight_.size() < window_ && in_flight_bytes_ < settings_.max_queued_bytes;
}

void MqttOutput::flush() {
    if (!batches_.empty()) {
        const std::lock_guard lock(mutex_);
        for (Pending& pending : batches_) {
            pending.payload.push_back(']');
            enqueue(std::move(pending));
        }
        batches_.clear();
        trim_queue();
    }
    changed_.notify_all();
}

void MqttOutput::hand_over() {
    // Up to a few hundred messages per turn of the lock: the drain thread, which queues, and the
    // network thread, which acknowledges, take the same lock, and one turn per message would
    // have the three threads queue up on it.
    handing_.clear();
    std::uint64_t generation = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!connected_) return;
        generation = connections_;
        while (!queue_.empty() && window_open() && handing_.size() < kHandOverBatch) {
            handing_.push_back(std::move(queue_.front()));
            queue_.pop_front();
            // Counted in flight before the library sees it: its acknowledgement may come back on
            // the network thread before mosquitto_publish() returns here.
            in_flight_.push_back({handing_.back().records, handing_.back().payload.size()});
            in_flight_bytes_ += handing_.back().payload.size();
            ++published_;
            bytes_published_ += handing_.back().payload.size();
        }
    }
    for (std::size_t i = 0; i < handing_.size(); ++i) {
        const Pending& next = handing_[i];
        // Without our mutex: the library takes its own locks, and its callbacks take ours.
        const int rc = mosquitto_publish(mosq_.get(), nullptr, next.topic->c_str(),
                                         static_cast<int>(next.payload.size()), next.payload.data(),
                                         settings_.qos, false);
        if (rc == MOSQ_ERR_SUCCESS) continue;
        const std::lock_guard lock(mutex_);
        // The socket is gone even if on_disconnect has not come yet: wait for the next on_connect,
        // unless it has come meanwhile.
        if (rc == MOSQ_ERR_NO_CONN && generation == connections_) connected_ = false;
        // At QoS 1 the library has queued this message before it found the connection gone, and
        // sends it again after reconnecting; at QoS 0 it has not taken it.
        const bool taken = settings_.qos > 0 && rc == MOSQ_ERR_NO_CONN;
        const bool retry = rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM;
        // The messages from here on were counted in flight but not handed over: they are the
        // newest entries, since acknowledgements take the oldest.
        const std::size_t first_back = taken ? i + 1 : i;
        for (std::size_t k = first_back; k < handing_.size(); ++k) {
            // Back in the queue below, or dropped, with its bytes counted again there.
            take_in_flight(false);
            queued_bytes_ += handing_[k].payload.size();
            --published_;
            bytes_published_ -= handing_[k].payload.size();
        }
        if (!taken && !retry) {
            // The broker would refuse it (too large a payload, a malformed topic): dropped.
            ++dropped_;
            records_dropped_ += next.records;
            queued_bytes_ -= next.payload.size();
            if (!publish_failure_logged_) {
                publish_failure_logged_ = true;
                spdlog::error("MQTT broker {}: publish to {} failed: {}", where_, *next.topic,
                              mosquitto_strerror(rc));
            }
        }
        // What was not handed goes back to the front, in order, to be tried again once the
        // connection is back (on_connect wakes the publisher).
        const std::size_t first_kept = taken || !retry ? i + 1 : i;
        for (std::size_t k = handing_.size(); k > first_kept; --k) {
            queue_.push_front(std::move(handing_[k - 1]));
        }
        break;
    }
    handing_.clear();
}

void MqttOutput::finish(std::chrono::milliseconds grace) {
    flush();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    {
        // The publisher thread empties the queue; this waits for it and the acknowledgements.
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [this] { return queue_.empty() && in_flight_.empty(); });
    }
    shut_down();
    const std::lock_guard lock(mutex_);
    connected_ = false;
    dropped_ += queue_.size() + in_flight_.size();
    for (const Pending& pending : queue_) records_dropped_ += pending.records;
    for (const InFlight& handed : in_flight_) records_dropped_ += handed.records;
    queue_.clear();
    in_flight_.clear();
    queued_bytes_ = 0;
    in_flight_bytes_ = 0;
}

OutputCounters MqttOutput::counters() const {
    const std::lock_guard lock(mutex_);
    OutputCounters counters;
    counters.records_written = records_acknowledged_;
    counters.records_dropped = records_dropped_;
    counters.bytes_written = bytes_published_;
    return counters;
}

MqttCounters MqttOutput::mqtt_counters() const {
    const std::lock_guard lock(mutex_);
    return MqttCounters{published_, acknowledged_, queue_.size() + in_flight_.size(),
                        queued_bytes_, dropped_, connected_};
}

std::vector<std::pair<std::string, std::uint64_t>> MqttOutput::details() const {
    const MqttCounters c = mqtt_counters();
    return {{"published", c.published},
            {"acknowledged", c.acknowledged},
            {"queued", c.queued},
            {"queued_bytes", c.queued_bytes},
            {"dropped", c.dropped},
            {"connected", c.connected ? 1 : 0}};
}

// --- The library's callbacks, on its network thread ---

void MqttOutput::on_connect(mosquitto* m, void* self, int rc) {
    auto& out = *static_cast<MqttOutput*>(self);
    // The library formats every log line, a PUBLISH's too, whenever a log callback is set; ours
    // only keeps errors and warnings for the reason texts of connecting, so it is off while the
    // connection stands. Set outside our mutex: the library calls on_log holding its own lock.
    if (rc == 0) mosquitto_log_callback_set(m, nullptr);
    const std::lock_guard lock(out.mutex_);
    if (out.connack_ < 0) out.connack_ = rc;
    if (rc == 0) {
        out.last_log_.clear();
        out.connected_ = true;
        ++out.connections_;
        if (out.lost_) {
            out.lost_ = false;
            spdlog::info("MQTT broker {}: connected again", out.where_);
        }
    } else if (out.connack_ == 0 && !out.refused_logged_) {
        out.refused_logged_ = true;
        spdlog::warn("MQTT broker {}: login refused: {}", out.where_, mosquitto_connack_string(rc));
    }
    out.changed_.notify_all();
}

void MqttOutput::on_disconnect(mosquitto* m, void* self, int rc) {
    auto& out = *static_cast<MqttOutput*>(self);
    // Reconnecting: the reasons of failed attempts are worth keeping again.
    mosquitto_log_callback_set(m, &MqttOutput::on_log);
    const std::lock_guard lock(out.mutex_);
    const bool was_connected = out.connected_;
    out.connected_ = false;
    if (out.connack_ < 0 && out.first_disconnect_ == 0) {
        out.first_disconnect_ = rc != 0 ? rc : MOSQ_ERR_CONN_LOST;
    }
    if (rc != 0 && out.settings_.qos == 0) {
        // Packets the library had not yet written are discarded when it reconnects.
        out.dropped_ += out.in_flight_.size();
        while (!out.in_flight_.empty()) out.records_dropped_ += out.take_in_flight(true).records;
    }
    if (was_connected && rc != 0 && !out.lost_) {
        out.lost_ = true;
        std::string reason = mosquitto_strerror(rc);
        if (!out.last_log_.empty()) reason += " (" + out.last_log_ + ")";
        spdlog::warn("MQTT broker {}: connection lost: {}; reconnecting", out.where_, reason);
    }
    out.changed_.notify_all();
}

void MqttOutput::on_publish(mosquitto*, void* self, int) {
    auto& out = *static_cast<MqttOutput*>(self);
    const std::lock_guard lock(out.mutex_);
    ++out.acknowledged_;
    // Acknowledgements come in the order of publishing on one connection.
    const bool was_open = out.window_open();
    if (!out.in_flight_.empty()) out.records_acknowledged_ += out.take_in_flight(true).records;
    // Wake the publisher only when the window has just opened, and finish() when all is taken:
    // a wake-up per acknowledgement would cost more than the publishing itself.
    if ((!was_open && out.window_open()) || out.in_flight_.empty()) out.changed_.notify_all();
}

void MqttOutput::on_log(mosquitto*, void* self, int level, const char* text) {
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) return;
    auto& out = *static_cast<MqttOutput*>(self);
    {
        const std::lock_guard lock(out.mutex_);
        out.last_log_ = text;
        // An error before the broker's first answer: this attempt to connect has failed. A
        // failed TLS check logs the library's own words ("Error: host name verification
        // failed.") and OpenSSL's generic line, in either order: the library's words say which
        // check failed, so they win over an OpenSSL line taken first.
        if ((level & MOSQ_LOG_ERR) != 0 && out.connack_ < 0) {
            const std::string_view line(text);
            if (out.attempt_error_.empty() ||
                (out.attempt_error_.starts_with("OpenSSL Error") && line.starts_with("Error:"))) {
                out.attempt_error_ = text;
            }
        }
    }
    out.changed_.notify_all();
}

}  // namespace velto
