/*
 * Runs the sign-in dialog as a coroutine that alternates between two modes: waiting on a running
 * flow, and waiting for a key that answers the current phase. `run_dialog` owns the state; the
 * flow is a separate task that reports through a queue, and `DialogState::apply_update` turns its
 * reports into phases that `render_auth_widget` draws. Another task enters through
 * `request_sign_in`, which posts a request and waits; `run_dialog_host` serves that request on the
 * terminal and sends the answer back.
 */
#include "dovek-chat/app/account/account_auth/dialog.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "dovek-chat/app/sign_in_channels.h"
#include "dovek-tui/account_auth/dialog_frame.h"
#include "dovek-tui/custom_terminal/wrapping.h"
#include "dovek-tui/style.h"
#include "dovek-tui/theme.h"
#include "log/log.h"

namespace dovek_chat::app::account::account_auth {

using dovek_tui::account_auth::draw_dialog_frame;

namespace buffer = dovek_tui::custom_terminal::buffer;
namespace input = dovek_tui::custom_terminal::input;
using buffer::Line;
using buffer::Span;
using buffer::Style;

using sign_in::AnswerQueue;
using sign_in::ReplySlot;
using sign_in::UpdateQueue;

void DialogState::apply_update(const AccountAuthUpdate& update) {
  // The phase is replaced whole, so nothing of an earlier URL or code remains. For a device code,
  // the address that already contains the code is preferred to the plain one.
  if (auto* b = std::get_if<BrowserUrl>(&update)) phase = InBrowser{b->url};
  else if (std::holds_alternative<DeviceFlowStarted>(update)) phase = Starting{SignInMethod::DeviceCode};
  else if (auto* d = std::get_if<DeviceCode>(&update))
    phase = WithDeviceCode{d->complete_url.value_or(d->url), d->code};
}

namespace {

// Indexed by the value of `AuthPurpose`, as are the first lines below: both arrays must keep the
// enum's order and the same length, since one range check serves both.
constexpr std::string_view kTitles[] = {
    "Welcome to Velmora Dovek",  "Sign in again", "Reconnect account", "Log in", "Signed out",
    "Sign in for remote control"};
constexpr std::string_view kFirstLines[] = {
    "Sign in to start using Velmora Dovek.",
    "Your session expired. Sign in to continue.",
    "We could not refresh your session. Reconnect to continue.",
    "Authenticate this terminal with your Velmora account.",
    "Your local credential has been removed.",
    "Remote control needs a sign-in that lets your other devices reach this machine.",
};
constexpr std::string_view kWaiting = "Waiting for approval\u2026  esc choose another method";
// The position is the meaning of `Choose::selected`: 0 browser, 1 device code, 2 cancel. The
// drawing loop and the key handling in `run_dialog` both count on these three entries.
constexpr std::string_view kMenu[] = {"Continue in browser", "Use a device code", "Cancel"};

Style red() { return Style{.fg = buffer::Color{buffer::Named::Red}}; }
Style green() { return Style{.fg = buffer::Color{buffer::Named::Green}}; }
Style bold() { return Style{.add = buffer::modifier::kBold}; }

Line text_line(std::string_view text, Style style = {}) { return Line({Span{std::string(text), style}}); }

std::vector<Line> phase_lines(const DialogState& state) {
  const auto& pal = dovek_tui::theme::palette();
  std::vector<Line> out;
  // The last branch stands for `Done`. A phase type added to the variant without its own branch
  // lands there and does not compile unless it has an `account`.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Starting>) {
          out.push_back(text_line("Starting " + std::string(method_label(p.method)) + "\u2026"));
          out.push_back(text_line("esc choose another method"));
        } else if constexpr (std::is_same_v<P, InBrowser>) {
          out.push_back(text_line("Complete sign-in in your browser:"));
          out.push_back(text_line(p.url));
          out.emplace_back();
          out.push_back(text_line("This callback URL must be opened on this machine."));
          out.push_back(text_line(kWaiting));
        } else if constexpr (std::is_same_v<P, WithDeviceCode>) {
          out.push_back(text_line("Open this URL on any device:"));
          out.push_back(text_line(p.url));
          out.emplace_back();
          out.push_back(Line({Span{"Enter code: ", {}}, Span{p.code, bold()}}));
          out.emplace_back();
          out.push_back(text_line(kWaiting));
        } else if constexpr (std::is_same_v<P, Choose>) {
          // Set after a failed flow; a menu reached by Esc has no error and starts with its
          // entries.
          if (p.error) {
            out.push_back(text_line(*p.error, red()));
            out.emplace_back();
          }
          for (uint8_t i = 0; i < 3; ++i) {
            const bool selected = i == p.selected;
            // Two spaces stand in for the arrow and its space, so the labels stay in one column as
            // the selection moves.
            out.push_back(text_line(std::string(selected ? "\u2192 " : "  ") + std::string(kMenu[i]),
                                    Style{.fg = selected ? pal.accent : pal.text}));
          }
          out.emplace_back();
          out.push_back(text_line(kMenuHint));
        } else if constexpr (std::is_same_v<P, SignedOut>) {
          out.push_back(text_line("Press Enter to sign in again."));
          out.emplace_back();
          out.push_back(text_line(kSignedOutHint));
        } else {
          out.push_back(Line({Span{"\u2713 ", green()}, Span{"Logged in as ", {}}, Span{p.account, bold()}}));
          out.emplace_back();
          out.push_back(text_line("Press Enter to continue"));
        }
      },
      state.phase);
  return out;
}

}  // namespace

void render_auth_widget(const DialogState& state, AuthPurpose purpose, buffer::Buffer& buf, const buffer::Rect& area) {
  if (area.empty()) return;
  const auto& pal = dovek_tui::theme::palette();
  // A purpose outside the table falls back to the first entry, for the title and the first line
  // alike.
  const auto index = static_cast<size_t>(purpose) < std::size(kTitles) ? static_cast<size_t>(purpose) : 0;
  auto block = dovek_tui::style::menu_dialog_block({Span{" " + std::string(kTitles[index]) + " ", {}}});
  block.title_style = Style{.fg = pal.text};
  const buffer::Rect inner = block.render(buf, area);
  // A box too small for an inside, such as one two rows high, shows just its border and title.
  if (inner.empty()) return;
  std::vector<Line> lines{text_line(kFirstLines[index]), Line()};
  for (auto& l : phase_lines(state)) lines.push_back(std::move(l));
  uint16_t y = inner.y;
  for (const auto& line : lines) {
    dovek_tui::custom_terminal::wrapping::WrapOptions options;
    options.width = inner.width;
    // A line without spans is a deliberate gap and becomes one blank row directly, without the
    // wrapper.
    auto wrapped = line.spans.empty() ? std::vector<Line>{Line()}
                                      : dovek_tui::custom_terminal::wrapping::word_wrap_line(line, options);
    for (const auto& w : wrapped) {
      // Rows that do not fit are cut off at the bottom. With an inner height of 4, four wrapped
      // rows are drawn and the fifth ends the drawing.
      if (y >= inner.bottom()) return;
      buf.set_line(inner.x, y++, w, inner.width);
    }
  }
}

namespace {

namespace ct = dovek_tui::custom_terminal::terminal;

ct::IoResult draw(ct::Terminal& terminal, const DialogState& state, AuthPurpose purpose) {
  return draw_dialog_frame(
      terminal, [&](buffer::Buffer& buf, const buffer::Rect& area) { render_auth_widget(state, purpose, buf, area); });
}

const input::Key* key_press(const input::Event& e) { return std::get_if<input::Key>(&e); }

// Completes when the flow has ended, whatever its outcome.
dovek_async::Async<void> flow_end(dovek_async::TaskHandle<FlowResult> flow, std::optional<std::monostate>& finished) {
  // The result is dropped here because `run_dialog` joins the flow again to read it. The catch
  // takes in whatever the join throws, so `finished` says nothing about success.
  try {
    auto op = flow.join();
    (void)co_await std::move(op);
  } catch (...) {
  }
  finished.emplace();
}

// The driver's flow, holding the driver: an aborted flow may still be inside a blocking step
// (the browser callback's wait) when the dialog is over and its caller lets the driver go.
dovek_async::Async<FlowResult> run_flow(std::shared_ptr<AccountAuthDriver> driver, SignInMethod method,
                                        UpdateSender updates) {
  // The operation is put in a variable before it is awaited, as in other awaits below: GCC 12
  // destroys a temporary with a destructor twice inside a co_await.
  auto op = driver->start(method, std::move(updates));
  co_return co_await std::move(op);
}

}  // namespace

// Members are initialised in the order the class declares them, so the flags are read before
// `input_` is built on the descriptor. `flags_` must stay declared ahead of `input_`, or changed
// flags could be saved as the ones to put back.
FdTerminalEvents::FdTerminalEvents(dovek_async::Executor ex, int fd)
    : flags_(::fcntl(fd, F_GETFL)), restore_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), input_(std::move(ex), fd) {}

FdTerminalEvents::~FdTerminalEvents() {
  // Without the duplicate there is nothing to restore through. With it, the flags can be put back
  // even if the caller has closed its own descriptor by now.
  if (restore_ < 0) return;
  // The copies share the open file with the caller's descriptor: its blocking mode is put back.
  if (flags_ >= 0) (void)::fcntl(restore_, F_SETFL, flags_);
  ::close(restore_);
}

dovek_async::Async<std::optional<input::Event>> FdTerminalEvents::next_event() {
  auto next = input_.next();
  co_return co_await std::move(next);
}

dovek_async::Async<DialogResult> run_dialog(std::shared_ptr<AccountAuthDriver> driver, AuthPurpose purpose,
                                            ct::Terminal& terminal, TerminalEvents& events) {
  auto ex = co_await dovek_async::current_executor();
  const SignInMethod preferred = driver->preferred_method();
  DialogState state;
  // Set when a flow is to start on the next round of the loop; empty while the dialog waits for a
  // key.
  std::optional<SignInMethod> pending;
  // Holds the success from the end of the flow until Enter confirms it.
  std::optional<AccountAuthSuccess> kept;
  // A terminal read that completed beside another source's win: the user's key is not lost but
  // read next.
  std::optional<std::optional<input::Event>> carried;
  if (purpose == AuthPurpose::SignedOut) {
    state.phase = SignedOut{};
  } else {
    state.phase = Starting{preferred};
    pending = preferred;
  }
  while (true) {
    // Drawn before input is read, so a key answers the phase that is on the screen.
    if (auto r = draw(terminal, state, purpose); !r) co_return DialogResult(std::unexpected(r.error()));
    if (pending) {
      const SignInMethod method = *pending;
      // Cleared before the flow starts; otherwise the round after its end would start it again
      // instead of reading a key.
      pending.reset();
      state.phase = Starting{method};
      if (auto r = draw(terminal, state, purpose); !r) co_return DialogResult(std::unexpected(r.error()));
      // A new queue for each flow: an aborted one may go on for a while, and what it still sends
      // must not change the phase of its successor.
      auto updates = std::make_shared<UpdateQueue>(ex);
      auto flow = dovek_async::spawn(ex, run_flow(driver, method, UpdateSender(updates)));
      bool running = true;
      while (running) {
        std::optional<std::monostate> finished;
        // Two layers, here and for `event`: an empty outer value means this source gave nothing in
        // this round, an empty inner one that the source has come to its end.
        std::optional<std::optional<AccountAuthUpdate>> update;
        std::optional<std::optional<input::Event>> event;
        // The index of the source to handle: 0 the flow's end, 1 an update, 2 input. It starts at
        // 2 because a carried event skips the race and counts as input.
        size_t first = 2;
        if (carried) {
          event = std::exchange(carried, std::nullopt);
        } else {
          // The updates' wait takes nothing: an update that comes as another wins stays queued.
          auto race =
              dovek_async::first_of(flow_end(flow, finished), dovek_async::until_ready(updates->queue.readiness()),
                                    dovek_async::into(events.next_event(), event));
          first = co_await std::move(race);
          // Moving the event out also empties `event`, so it is handled once, in a later round.
          if (first != 2 && event) carried = std::exchange(event, std::nullopt);
          if (first == 1) {
            auto receiving = updates->queue.receive();
            update.emplace(co_await std::move(receiving));
          }
        }
        // A flow that has ended goes first, whatever else came with it: its outcome decides the
        // phase, and a key read meanwhile answers that phase instead of a flow that is over.
        if (first != 0 && flow.is_finished()) {
          if (event) carried = std::exchange(event, std::nullopt);
          // For example, a browser flow fails in its first step while Esc is typed. The URL update
          // may win with 1 and Esc is carried; here the index becomes 0 and the update is passed
          // over. The error menu is drawn next, and Esc then closes the dialog.
          first = 0;
          finished.emplace();
        }
        if (first == 0 && finished) {
          running = false;
          std::optional<FlowResult> result;
          // A flow that ended by an exception has no result to give, and the join throws. It is
          // turned into an ordinary failure, so the user gets the menu with a message instead of
          // the dialog ending.
          try {
            auto op = flow.join();
            result.emplace(co_await std::move(op));
          } catch (...) {
            result.emplace(std::unexpected(std::string("The sign-in was interrupted")));
          }
          if (*result) {
            kept = std::move(**result);
            // The account is read from `kept`, as the result has just been moved from.
            state.phase = Done{kept->account};
          } else {
            state.phase = Choose{result->error(), 0};
          }
        } else if (first == 1 && update) {
          if (*update) {
            state.apply_update(**update);
            if (auto r = draw(terminal, state, purpose); !r) {
              // The flow is a task of its own and would go on after the dialog returns, so the
              // exits from this loop with a flow still running abort it first.
              flow.abort();
              co_return DialogResult(std::unexpected(r.error()));
            }
          }
        } else if (first == 2 && event) {
          if (!*event) {
            flow.abort();
            co_return DialogResult(std::optional<AccountAuthSuccess>{});
          }
          // Esc gives up this flow but not the dialog: the menu follows, without an error. Other
          // events, further keys included, lead to a redraw and are dropped.
          if (auto* key = key_press(**event); key && key->code == input::KeyCode::Esc) {
            flow.abort();
            running = false;
            state.phase = Choose{std::nullopt, 0};
          } else if (auto r = draw(terminal, state, purpose); !r) {
            flow.abort();
            co_return DialogResult(std::unexpected(r.error()));
          }
        }
      }
      // Back to the top to draw the phase the flow left behind before a key is read for it.
      continue;
    }
    std::optional<input::Event> event;
    if (carried) {
      // Takes off the outer layer alone: a carried end of input arrives here as an empty event and
      // ends the dialog below.
      event = *std::exchange(carried, std::nullopt);
    } else {
      auto next = events.next_event();
      event = co_await std::move(next);
    }
    // This holds in the `Done` phase too: a success that was not confirmed is not handed back.
    if (!event) co_return DialogResult(std::optional<AccountAuthSuccess>{});
    const input::Key* key = key_press(*event);
    if (!key) continue;
    if (std::holds_alternative<Done>(state.phase)) {
      // Other keys, Esc among them, do nothing here, so a finished sign-in is not thrown away by a
      // late cancel.
      if (key->code == input::KeyCode::Enter) co_return DialogResult(std::move(kept));
    } else if (std::holds_alternative<SignedOut>(state.phase)) {
      if (key->code == input::KeyCode::Enter) pending = preferred;
      else if (key->code == input::KeyCode::Esc) co_return DialogResult(std::optional<AccountAuthSuccess>{});
    } else if (auto* choose = std::get_if<Choose>(&state.phase)) {
      if (key->code == input::KeyCode::Down) {
        // The selection stops at the ends instead of going round: from 0, Down three times gives
        // 1, 2, 2.
        choose->selected = std::min<uint8_t>(2, choose->selected + 1);
      } else if (key->code == input::KeyCode::Up) {
        choose->selected = choose->selected == 0 ? 0 : choose->selected - 1;
      } else if (key->code == input::KeyCode::Enter) {
        if (choose->selected == 2) co_return DialogResult(std::optional<AccountAuthSuccess>{});
        // The phase stays `Choose` for now; the next round sees `pending`, switches to `Starting`
        // and spawns the flow.
        pending = choose->selected == 0 ? SignInMethod::Browser : SignInMethod::DeviceCode;
      } else if (key->code == input::KeyCode::Esc) {
        co_return DialogResult(std::optional<AccountAuthSuccess>{});
      }
    }
  }
}

dovek_async::Async<ct::IoResult> run_dialog_host(AccountDialogRequest request, ct::Terminal& terminal,
                                                 TerminalEvents& events) {
  auto op = run_dialog(request.driver, request.purpose, terminal, events);
  auto answer = co_await std::move(op);
  // Returning without a send drops the request, and the task waiting in `request_sign_in` gets
  // `NoDialog`.
  if (!answer) co_return ct::IoResult(std::unexpected(answer.error()));
  // Done ahead of the send, because the asker may go on as soon as the answer arrives.
  terminal.invalidate_previous_buffer();
  request.reply.send(std::move(*answer));
  co_return ct::IoResult{};
}

dovek_async::Async<SignInAnswer> request_sign_in(const event::AppEventSender& events,
                                                 std::shared_ptr<AccountAuthDriver> driver, AuthPurpose purpose) {
  auto ex = co_await dovek_async::current_executor();
  // Room for one answer is enough, as a queue serves a single request.
  auto answers = std::make_shared<AnswerQueue>(ex, 1);
  AccountDialogRequest request{
      .driver = std::move(driver), .purpose = purpose, .reply = DialogReply(std::make_shared<ReplySlot>(answers))};
  // With the receiver gone nobody is left to answer, so this returns at once instead of waiting.
  if (!events.send(std::move(request))) {
    dovek_log::warn("dovek_tui::account_auth", "tui app receiver closed before account authentication");
    co_return SignInAnswer(NoDialog{});
  }
  auto wait = answers->receive();
  auto answer = co_await std::move(wait);
  // An empty receive means the request went away unanswered. A cancel by the user is different: it
  // arrives as an answer that holds no success.
  if (!answer) co_return SignInAnswer(NoDialog{});
  co_return SignInAnswer(std::move(*answer));
}

}  // namespace dovek_chat::app::account::account_auth
