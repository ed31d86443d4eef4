#pragma once

// A loopback stand-in for the voice service: it takes websocket upgrades on 127.0.0.1 and runs a
// test's script against each connection on a thread of its own. Requests are kept for checks.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovek_testing {

class FakeVoiceService {
 public:
  // What the service reads from a client after the upgrade.
  struct Message {
    enum class Kind : uint8_t { Text, Binary, Close, Gone };  // Gone: the connection ended
    Kind kind = Kind::Gone;
    std::string data;
  };

  // One accepted connection, as the script sees it.
  class Conn {
   public:
    explicit Conn(int fd) : fd_(fd) {}
    void send_text(std::string_view text);
    void send_binary(std::string_view bytes);
    void send_ping(std::string_view payload);
    void send_close();
    // Bytes as they are, for broken frames.
    void send_raw(std::string_view bytes);
    // The next data or close message of the client (pongs are kept apart); Gone after `limit`.
    Message next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The pong payloads seen so far.
    std::vector<std::string> pongs;
    // Ends the connection without a close frame.
    void drop();
    // For a script that stops reading: the client's writes soon wait on the connection.
    void shrink_receive_buffer();

   private:
    void send_frame(uint8_t op, std::string_view payload);
    int fd_;
    std::string in_;
  };

  // How the upgrade is answered: with 101 and the right accept value, or with this status
  // (and an empty body), or not at all (the connection is held open).
  struct Answer {
    int status = 101;
    bool wrong_accept = false;
    bool never = false;
  };

  using Script = std::function<void(Conn&)>;

  FakeVoiceService();
  ~FakeVoiceService();

  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  void answer(Answer a);
  // The answer for the next connection only; later ones get `answer`'s.
  void answer_next(Answer a);
  // Runs for each upgraded connection; after it returns the connection is closed.
  void on_connection(Script script);
  // The upgrade requests received so far, whole heads.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  size_t connections() const;
  // Waits until every script has returned. The service's end cuts connections still open.
  void wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void serve();
  void handle(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  Answer answer_;
  std::vector<Answer> next_;
  Script script_;
  std::vector<std::string> requests_;
  size_t connections_ = 0;
  size_t running_ = 0;
  std::vector<std::thread> threads_;
  std::vector<int> open_;  // connections still being served
  std::thread acceptor_;
};

}  // namespace dovek_testing
