/*
 * Turns the server's error cases into text and into an optional underlying cause, and builds,
 * copies and destroys the errors themselves. A constructor records which case it was given and
 * boxes the value as a shared constant. to_string and source both go through visit, which finds
 * the held case and passes it to a function object, ErrorText or ErrorSource. Copies share one
 * box, so what is read from one holds for the rest.
 */
#include "dovek-app-server/error.h"

namespace dovek_app_server::error {

namespace {

// One overload for each case, with no catch-all: a case added to AllCases but not here fails to
// compile instead of printing nothing useful.
struct ErrorText {
  std::string operator()(const Error::CanvasHandoff& e) const { return "Canvas update handoff failed: " + e.text; }
  std::string operator()(const Error::SessionOwnerMismatch&) const {
    return "session is not owned by the current app-server account";
  }
  std::string operator()(const Error::SessionWorkspaceMismatch&) const {
    return "session workspace does not match the app-server workspace";
  }
  std::string operator()(const Error::SessionIdentityMismatch&) const {
    return "session filename does not match its transcript identity";
  }
  std::string operator()(const Error::Persisted& e) const { return e.error.message(); }
  std::string operator()(const Error::Transport& e) const { return std::string(e.error.to_string()); }
  std::string operator()(const Error::Auth& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Dovek& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Storage& e) const { return e.error.message(); }
  std::string operator()(const Error::Config& e) const { return e.error.to_string(); }
  std::string operator()(const Error::ToolPath& e) const { return e.error.message(); }
  std::string operator()(const Error::State& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Runtime& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Workspace& e) const { return e.error.to_string(); }
  std::string operator()(const Error::Io& e) const { return e.message; }
  std::string operator()(const Error::Message& e) const { return e.text; }
};

// Only Auth, ToolPath and Runtime are asked for a cause.
struct ErrorSource {
  std::optional<std::string> operator()(const Error::Auth& e) const { return e.error.cause(); }
  std::optional<std::string> operator()(const Error::ToolPath& e) const { return e.error.cause(); }
  std::optional<std::string> operator()(const Error::Runtime& e) const { return e.error.source(); }
  // Overload resolution prefers the plain overloads above on an equal match, so this takes the
  // remaining cases. A new case lands here silently, with no compile error, even if it wraps an
  // error that has a cause.
  template <class T>
  std::optional<std::string> operator()(const T&) const {
    return std::nullopt;
  }
};

// An empty tag whose type list visit deduces. AllCases must name every case an Error can hold, but
// its order affects only how many checks run, since get compares by type.
template <class... Ts>
struct Cases {};
using AllCases =
    Cases<Error::CanvasHandoff, Error::SessionOwnerMismatch, Error::SessionWorkspaceMismatch,
          Error::SessionIdentityMismatch, Error::Persisted, Error::Transport, Error::Auth, Error::Dovek, Error::Storage,
          Error::Config, Error::ToolPath, Error::State, Error::Runtime, Error::Workspace, Error::Io, Error::Message>;

// `f` on the case `e` holds.
template <class F, class First, class... Ts>
auto visit(const Error& e, F f, Cases<First, Ts...>) {
  using R = decltype(f(std::declval<const First&>()));
  // Empty means no case has matched yet. For ErrorSource, R is itself an optional, so a nullopt
  // answer still fills the outer one and ends the search.
  std::optional<R> out;
  if (const auto* c = e.get<First>()) out = f(*c);
  ((out ? void() : [&] {
    // The fold runs left to right and skips the rest once `out` is filled: for a
    // SessionOwnerMismatch, CanvasHandoff gives null, the second check matches and the other 14 do
    // nothing.
    if (const auto* c = e.get<Ts>()) out = f(*c);
  }()),
   ...);
  // Relies on some case having matched, which holds while the list is complete.
  return std::move(*out);
}

}  // namespace

// In each constructor kind_ and the box must name the same type, because get casts the void
// pointer on the strength of kind_ alone.
Error::Error(CanvasHandoff v)
    : kind_(kind_of<CanvasHandoff>), box_(std::make_shared<const CanvasHandoff>(std::move(v))) {}
Error::Error(SessionOwnerMismatch v)
    : kind_(kind_of<SessionOwnerMismatch>), box_(std::make_shared<const SessionOwnerMismatch>(std::move(v))) {}
Error::Error(SessionWorkspaceMismatch v)
    : kind_(kind_of<SessionWorkspaceMismatch>), box_(std::make_shared<const SessionWorkspaceMismatch>(std::move(v))) {}
Error::Error(SessionIdentityMismatch v)
    : kind_(kind_of<SessionIdentityMismatch>), box_(std::make_shared<const SessionIdentityMismatch>(std::move(v))) {}
Error::Error(Persisted v) : kind_(kind_of<Persisted>), box_(std::make_shared<const Persisted>(std::move(v))) {}
Error::Error(Transport v) : kind_(kind_of<Transport>), box_(std::make_shared<const Transport>(std::move(v))) {}
Error::Error(Auth v) : kind_(kind_of<Auth>), box_(std::make_shared<const Auth>(std::move(v))) {}
Error::Error(Dovek v) : kind_(kind_of<Dovek>), box_(std::make_shared<const Dovek>(std::move(v))) {}
Error::Error(Storage v) : kind_(kind_of<Storage>), box_(std::make_shared<const Storage>(std::move(v))) {}
Error::Error(Config v) : kind_(kind_of<Config>), box_(std::make_shared<const Config>(std::move(v))) {}
Error::Error(ToolPath v) : kind_(kind_of<ToolPath>), box_(std::make_shared<const ToolPath>(std::move(v))) {}
Error::Error(State v) : kind_(kind_of<State>), box_(std::make_shared<const State>(std::move(v))) {}
Error::Error(Runtime v) : kind_(kind_of<Runtime>), box_(std::make_shared<const Runtime>(std::move(v))) {}
Error::Error(Workspace v) : kind_(kind_of<Workspace>), box_(std::make_shared<const Workspace>(std::move(v))) {}
Error::Error(Io v) : kind_(kind_of<Io>), box_(std::make_shared<const Io>(std::move(v))) {}
Error::Error(Message v) : kind_(kind_of<Message>), box_(std::make_shared<const Message>(std::move(v))) {}
Error::Error(const Error&) = default;
// The box is immutable and shared, so a move copies it: a moved-from error stays readable.
Error::Error(Error&& o) noexcept : kind_(o.kind_), box_(o.box_) {}
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&& o) noexcept {
  kind_ = o.kind_;
  box_ = o.box_;
  return *this;
}
// The last owner destroys the value as its real type, through the deleter make_shared kept,
// although box_ points to void.
Error::~Error() = default;

std::string Error::to_string() const { return visit(*this, ErrorText{}, AllCases{}); }

std::optional<std::string> Error::source() const { return visit(*this, ErrorSource{}, AllCases{}); }

}  // namespace dovek_app_server::error
