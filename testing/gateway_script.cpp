/*
 * Turns the line-based script text into queued gateway answers. parse walks the text once, splits
 * each line into a directive and its arguments, and either adds an event to the open reply or
 * closes that reply and starts something new. The events are JSON chunks built by the small
 * helpers above it and framed as server-sent events by PendingReply. The first faulty line ends
 * the parse with an error and no script, so install is only ever given a complete one.
 */
#include "testing/gateway_script.h"

#include <charconv>
#include <chrono>
#include <functional>

#include "formats/json_write.h"
#include "text/ascii.h"

namespace dovek_testing::gateway_script {

namespace {

// Blanks stripped at both ends, and at the end the carriage return of a CR LF line end too.
std::string_view unpadded(std::string_view s) {
  // The carriage return is stripped only at the end, so one inside a line survives.
  return dovek_text::trim_end_chars(dovek_text::trim_start_chars(s, " \t"), " \t\r");
}

// The first word of `rest`, which keeps what follows it (without the separating blanks).
std::string_view take_word(std::string_view& rest) {
  // With no blank left the whole of `rest` is the word and `rest` becomes empty. An empty `rest`
  // gives an empty word, which is how callers notice a missing argument.
  size_t end = rest.find_first_of(" \t");
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : unpadded(rest.substr(end));
  return word;
}

// The whole word must be the number: `12x` stops short of the end, `-1` does not parse as an
// unsigned type, and a value too large for T sets an error. Each gives none.
template <class T>
std::optional<T> number(std::string_view word) {
  T n{};
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || p != word.data() + word.size() || word.empty()) return std::nullopt;
  return n;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One chunk object with a single choice whose delta the callback writes.
std::string choice_chunk(const std::function<void(dovek_formats::Writer&)>& delta,
                         std::optional<std::string_view> finish = std::nullopt,
                         std::optional<std::string_view> serving_mode = std::nullopt) {
  std::string out;
  dovek_formats::Writer w(out);
  w.begin_object();
  w.key("choices");
  w.begin_array();
  w.begin_object();
  w.key("delta");
  w.begin_object();
  // The callback writes only members, as the braces are written here; one that writes nothing
  // leaves an empty delta.
  delta(w);
  w.end_object();
  // The finish reason belongs to the choice, beside its delta, while the serving mode below goes
  // on the outer object, beside `choices`.
  if (finish) {
    w.key("finish_reason");
    w.string(*finish);
  }
  w.end_object();
  w.end_array();
  if (serving_mode) {
    w.key("serving_mode");
    w.string(*serving_mode);
  }
  w.end_object();
  return out;
}

std::string tool_fragment(uint32_t index, std::optional<std::string_view> id, std::optional<std::string_view> name,
                          std::string_view arguments) {
  return choice_chunk([&](dovek_formats::Writer& w) {
    w.key("tool_calls");
    w.begin_array();
    w.begin_object();
    w.key("index");
    w.u64(index);
    // Only the opening fragment of a call carries id, type and name. Later ones are tied to it by
    // the index alone.
    if (id) {
      w.key("id");
      w.string(*id);
      w.key("type");
      w.string("function");
    }
    w.key("function");
    w.begin_object();
    if (name) {
      w.key("name");
      w.string(*name);
    }
    w.key("arguments");
    // The arguments go out as a JSON string, not as JSON, so a fragment may be any piece of text,
    // such as `,"x":1}`.
    w.string(arguments);
    w.end_object();
    w.end_object();
    w.end_array();
  });
}

std::string usage_chunk(uint64_t prompt, uint64_t completion) {
  std::string out;
  dovek_formats::Writer w(out);
  w.begin_object();
  w.key("choices");
  w.begin_array();
  w.end_array();
  w.key("usage");
  w.begin_object();
  w.key("prompt_tokens");
  w.u64(prompt);
  w.key("completion_tokens");
  w.u64(completion);
  w.key("total_tokens");
  // The total is computed, so a script gives two numbers: 12 and 3 are sent with a total of 15.
  w.u64(prompt + completion);
  w.end_object();
  w.end_object();
  return out;
}

std::string token_body(std::string_view access, std::string_view refresh, uint64_t expires_in) {
  std::string out;
  dovek_formats::Writer w(out);
  w.begin_object();
  w.key("access_token");
  w.string(access);
  w.key("refresh_token");
  w.string(refresh);
  w.key("expires_in");
  w.u64(expires_in);
  w.end_object();
  return out;
}

// A chat reply being put together: its events, each sent after its own delay.
struct PendingReply {
  std::vector<HttpChunk> chunks;
  // The wait before the next event; event() sets it back to zero, so that it holds back one event
  // only.
  std::chrono::milliseconds delay{0};
  // Cleared by `cut`, so that the stream ends without its [DONE] event.
  bool done = true;

  void event(std::string data) {
    chunks.push_back({"data: " + data + "\n\n", delay});
    delay = std::chrono::milliseconds(0);
  }
  // Moves the chunks out, so it may run once per reply. A delay still pending here falls on
  // [DONE].
  GatewayReply finish() {
    if (done) chunks.push_back({"data: [DONE]\n\n", delay});
    return {HttpResponse::streamed(std::move(chunks))};
  }
};

}  // namespace

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the character after the backslash; a backslash that ends the text is unfinished.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        // `i` stands on the x and both digits must lie inside the text. In `a\x4` the x is at 2
        // and the size is 4, so 2 + 2 >= 4 gives none.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_digit(text[i + 1]);
        int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // `\x41` becomes 4 * 16 + 1 = 65, the letter A.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::expected<Script, std::string> parse(std::string_view text) {
  Script script;
  std::optional<PendingReply> reply;
  std::optional<std::string> aside;  // the marker of the open reply, when it is answered aside
  // Files the open reply under chat or aside and leaves none open. Without an open reply it does
  // nothing, so each directive that starts something new can call it.
  auto close_reply = [&] {
    if (reply && aside) {
      script.aside.emplace_back(std::move(*aside), reply->finish());
    } else if (reply) {
      script.chat.push_back(reply->finish());
    }
    reply.reset();
    aside.reset();
  };

  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Stripping comes first, so indentation is free and an indented # still starts a comment. Text
    // that must begin with a blank can write it as \x20.
    std::string_view line = unpadded(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank lines and comments are counted too, so the number in an error matches the line in the
    // script.
    ++line_no;
    if (line.empty() || line.front() == '#') continue;

    auto fail = [&](std::string_view why) {
      return std::unexpected("line " + std::to_string(line_no) + ": " + std::string(why));
    };
    std::string_view rest = line;
    std::string_view word = take_word(rest);

    if (word == "reply") {
      if (!rest.empty()) return fail("`reply` takes nothing after it");
      close_reply();
      reply.emplace();
    } else if (word == "aside") {
      if (rest.empty()) return fail("`aside` needs the text that marks its requests");
      close_reply();
      reply.emplace();
      // Set after close_reply, which clears the marker of the reply before.
      aside = std::string(rest);
    } else if (word == "status" || word == "token-status") {
      auto code = number<unsigned>(take_word(rest));
      if (!code || *code < 100 || *code > 599) return fail("expected a status from 100 to 599");
      close_reply();
      // What follows the code is the body as written; escapes are not decoded here.
      auto answer = GatewayReply::error(*code, std::string(rest));
      (word == "status" ? script.chat : script.tokens).push_back(std::move(answer));
    } else if (word == "token") {
      std::string_view access = take_word(rest);
      std::string_view refresh = take_word(rest);
      auto expires = number<uint64_t>(take_word(rest));
      if (access.empty() || refresh.empty() || !expires || !rest.empty())
        return fail("expected `token <access> <refresh> <expires_in>`");
      close_reply();
      // GatewayReply::error serves here as a plain reply with a status and a body, also for the
      // 200 of a granted token.
      script.tokens.push_back(GatewayReply::error(200, token_body(access, refresh, *expires)));
    } else if (word == "models") {
      if (rest.empty()) return fail("`models` needs the listing's JSON body");
      close_reply();
      // A later `models` line replaces an earlier one.
      script.models_body = std::string(rest);
    } else if (!reply) {
      // Directives from here on need an open reply. An unknown word ahead of any reply also ends
      // here, hence the wording of the message.
      return fail("`" + std::string(word) + "` outside a reply (or an unknown directive)");
    } else if (word == "text" || word == "reasoning") {
      // Only `text` and `reasoning` decode escapes; `tool`, `args` and `data` pass their text on
      // unchanged.
      auto t = unescape(rest);
      if (!t) return fail("unfinished or unknown escape");
      const char* member = word == "text" ? "content" : "reasoning_content";
      reply->event(choice_chunk([&](dovek_formats::Writer& w) {
        w.key(member);
        w.string(*t);
      }));
    } else if (word == "tool") {
      auto index = number<uint32_t>(take_word(rest));
      std::string_view id = take_word(rest);
      std::string_view name = take_word(rest);
      // The arguments may be empty, for a call whose `args` lines bring them all.
      if (!index || id.empty() || name.empty()) return fail("expected `tool <index> <id> <name> <arguments>`");
      reply->event(tool_fragment(*index, id, name, rest));
    } else if (word == "args") {
      auto index = number<uint32_t>(take_word(rest));
      if (!index) return fail("expected `args <index> <arguments>`");
      reply->event(tool_fragment(*index, /*id=*/std::nullopt, /*name=*/std::nullopt, rest));
    } else if (word == "usage") {
      auto prompt = number<uint64_t>(take_word(rest));
      auto completion = number<uint64_t>(take_word(rest));
      if (!prompt || !completion || !rest.empty()) return fail("expected `usage <prompt> <completion>`");
      reply->event(usage_chunk(*prompt, *completion));
    } else if (word == "finish") {
      std::string_view reason = take_word(rest);
      std::string_view mode = take_word(rest);
      if (reason.empty() || !rest.empty()) return fail("expected `finish <reason> [<serving mode>]`");
      reply->event(choice_chunk([](dovek_formats::Writer&) {}, reason,
                                mode.empty() ? std::nullopt : std::optional<std::string_view>(mode)));
    } else if (word == "data") {
      reply->event(std::string(rest));
    } else if (word == "delay") {
      auto ms = number<uint64_t>(take_word(rest));
      if (!ms || !rest.empty()) return fail("expected `delay <milliseconds>`");
      // Delays in a row add up: 5 and then 10 hold the next event back for 15 ms.
      reply->delay += std::chrono::milliseconds(*ms);
    } else if (word == "cut") {
      if (!rest.empty()) return fail("`cut` takes nothing after it");
      // Takes effect when the reply is closed, so events after the `cut` line are still sent.
      reply->done = false;
    } else {
      return fail("unknown directive `" + std::string(word) + "`");
    }
  }
  // The last reply has no directive after it to close it.
  close_reply();
  return script;
}

// Takes the script by value and moves its replies out, in the order in which they were written.
// Without a `models` line the gateway's own listing is left as it is.
void install(Script script, FakeGateway& gateway) {
  for (auto& r : script.chat) gateway.push_chat(std::move(r));
  for (auto& r : script.tokens) gateway.push_token(std::move(r));
  for (auto& [marker, r] : script.aside) gateway.answer_aside(std::move(marker), std::move(r));
  if (script.models_body) gateway.set_models_body(std::move(*script.models_body));
}

}  // namespace dovek_testing::gateway_script
