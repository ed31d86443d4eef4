#pragma once

// Which conversation this is (the main one or its side conversation), whether the main one has a
// side conversation open, and a request, made during a key or a turn, to switch between the two or
// to leave this session; the main dispatch takes the request up once the turn has let go.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace dovek_chat::session {
class ServerSession;
}

namespace dovek_chat::app::side {

// What the main dispatch is asked to do with the side conversation.
struct SideRequest {
  enum class Kind : uint8_t { Open, Switch, Close };
  Kind kind = Kind::Switch;
  std::optional<std::string> question;
};

// Leave this session: quit, or open another one.
struct LeaveRequest {
  std::optional<std::string> open_session;  // none: quit
};

class ConversationSwitch {
 public:
  explicit ConversationSwitch(bool side_conversation) : side_conversation_(side_conversation) {}

  // This is a side conversation's.
  bool is_side() const { return side_conversation_; }
  // The main conversation: a side conversation is open.
  bool side_exists() const { return side_exists_; }
  void set_side_exists(bool exists) { side_exists_ = exists; }
  // In a side conversation: the main conversation's session, whose state the footer shows.
  const dovek_chat::session::ServerSession* main_session() const { return main_session_.get(); }
  void link_main(std::shared_ptr<const dovek_chat::session::ServerSession> session) {
    main_session_ = std::move(session);
  }

  // A request waits: the running turn lets go of the view.
  bool leaving() const { return side_request_ || leave_request_; }
  bool side_requested() const { return side_request_.has_value(); }
  bool leave_requested() const { return leave_request_.has_value(); }
  void request_side(SideRequest request) { side_request_ = std::move(request); }
  std::optional<SideRequest> take_side_request() { return std::exchange(side_request_, std::nullopt); }
  void request_leave(LeaveRequest request) { leave_request_ = std::move(request); }
  std::optional<LeaveRequest> take_leave_request() { return std::exchange(leave_request_, std::nullopt); }

  // How long the turn left for the other conversation had run, for when it is taken up again.
  std::chrono::steady_clock::duration left_turn_ran() const { return left_turn_ran_; }
  void set_left_turn_ran(std::chrono::steady_clock::duration ran) { left_turn_ran_ = ran; }

 private:
  bool side_conversation_ = false;
  bool side_exists_ = false;
  std::shared_ptr<const dovek_chat::session::ServerSession> main_session_;
  std::optional<SideRequest> side_request_;
  std::optional<LeaveRequest> leave_request_;
  std::chrono::steady_clock::duration left_turn_ran_{};
};

}  // namespace dovek_chat::app::side
