/*
 * Translates between numbered requests and the JSON framing of the three agents. `request` puts
 * the number and method into an outgoing frame, `reply_id` recovers the number from an incoming
 * one, and `result` turns that reply into its payload or an error. The first two must agree on the
 * id's form: a JSON number for Codex, decimal text for Pi and Claude. `strip_input_images` stands
 * apart and edits a frame in place. Nothing here keeps state between calls.
 */
#include "harness/wire.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace dovek_harness::wire {

using dovek_formats::json::Object;
using dovek_formats::json::Type;

namespace {

// Accepts null, so the result of a `find` can be passed straight in; a missing key, another type
// and another text all give false.
bool is_string(const Json* v, std::string_view want) { return v && v->is_string() && v->as_string() == want; }

// Points into the object itself, so changes through it alter the frame. Null when `v` is no object
// or lacks the key.
Json* find_mut(Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto& o = v.as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// Content that is a plain string is left alone. In an array the other parts keep their order, and
// an array of nothing but images stays as an empty one.
void strip_content(Json* content) {
  if (!content || !content->is_array()) return;
  auto& parts = content->as_array();
  std::erase_if(parts, [](const Json& part) { return is_string(part.find("type"), "image"); });
}

// `message.content` of a message object whose role is the user's.
void strip_user_message(Json* message) {
  if (!message || !is_string(message->find("role"), "user")) return;
  strip_content(find_mut(*message, "content"));
}

}  // namespace

// One leading plus sign is allowed and so are leading zeros: "+7" and "007" both give 7. Empty
// text, a lone "+", "-1" and " 7" give nothing.
std::optional<uint64_t> parse_decimal_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 just reaches the maximum and passes, while 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Codex nests `params` whatever its type. The other two write keys into it, so anything but an
// object is an invalid frame.
std::expected<Json, Error> request(ExternalAgent wire, uint64_t id, std::string_view method, Json params) {
  switch (wire) {
    case ExternalAgent::Codex:
      return Json(Object{{"id", Json(id)}, {"method", Json(method)}, {"params", std::move(params)}});
    case ExternalAgent::Pi: {
      if (!params.is_object()) return std::unexpected(Error::Kind::InvalidFrame);
      auto& o = params.as_object();
      // Pi has no envelope: id and type sit beside the parameters and replace any the caller had
      // put under those keys.
      o.insert_or_assign("id", Json(std::to_string(id)));
      o.insert_or_assign("type", Json(method));
      return params;
    }
    case ExternalAgent::Claude: {
      if (!params.is_object()) return std::unexpected(Error::Kind::InvalidFrame);
      // The method goes inside the nested request, the id outside it.
      params.as_object().insert_or_assign("subtype", Json(method));
      return Json(Object{
          {"request", std::move(params)}, {"request_id", Json(std::to_string(id))}, {"type", Json("control_request")}});
    }
  }
  return std::unexpected(Error::Kind::InvalidFrame);
}

// Three outcomes: a number for a reply, an empty optional for a frame that is no reply, and an
// error for a reply whose id cannot be read.
std::expected<std::optional<uint64_t>, Error> reply_id(ExternalAgent wire, const Json& frame) {
  using Out = std::expected<std::optional<uint64_t>, Error>;
  switch (wire) {
    case ExternalAgent::Codex: {
      // A frame with a method is the agent's own message, even if it also has an id, and must not
      // be matched to one of our requests.
      if (frame.find("method")) return Out(std::nullopt);
      const Json* id = frame.find("id");
      if (!id || id->type() != Type::U64) return std::unexpected(Error::Kind::InvalidFrame);
      return Out(id->as_u64());
    }
    case ExternalAgent::Pi: {
      if (!is_string(frame.find("type"), "response")) return Out(std::nullopt);
      // Prompt responses count as ordinary frames. This comes before the id check, so they need no
      // numeric id.
      if (is_string(frame.find("command"), "prompt")) return Out(std::nullopt);
      const Json* id = frame.find("id");
      if (!id || !id->is_string()) return std::unexpected(Error::Kind::InvalidFrame);
      auto n = parse_decimal_id(id->as_string());
      if (!n) return std::unexpected(Error::Kind::InvalidFrame);
      return Out(*n);
    }
    case ExternalAgent::Claude: {
      if (!is_string(frame.find("type"), "control_response")) return Out(std::nullopt);
      const Json* response = frame.find("response");
      if (!response || !response->is_object()) return std::unexpected(Error::Kind::InvalidFrame);
      const Json* id = response->find("request_id");
      if (!id || !id->is_string()) return std::unexpected(Error::Kind::InvalidFrame);
      auto n = parse_decimal_id(id->as_string());
      if (!n) return std::unexpected(Error::Kind::InvalidFrame);
      return Out(*n);
    }
  }
  return Out(std::nullopt);
}

// `command` matters just for Pi and `thread` just for Codex. The payload is returned as a copy.
std::expected<Json, Error> result(ExternalAgent wire, const Json& frame, std::string_view command,
                                  const std::optional<std::string>& thread) {
  switch (wire) {
    case ExternalAgent::Codex: {
      if (const Json* error = frame.find("error")) {
        const Json* code = error->find("code");
        int64_t n = 0;
        // A code may be stored as signed or unsigned, so both are read; an unsigned one too big
        // for int64_t is an invalid frame instead of wrapping to a negative code.
        if (code && code->type() == Type::I64) {
          n = code->as_i64();
        } else if (code && code->type() == Type::U64 &&
                   code->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          n = static_cast<int64_t>(code->as_u64());
        } else {
          return std::unexpected(Error::Kind::InvalidFrame);
        }
        // Busy is told apart by the whole message: for thread "T" it must read "thread T already
        // has an active writer". With any other wording, or without a thread, the code is reported
        // as a plain rejection.
        if (n == -32600 && thread) {
          const Json* message = error->find("message");
          if (is_string(message, "thread " + *thread + " already has an active writer")) {
            return std::unexpected(Error::Kind::CodexThreadBusy);
          }
        }
        return std::unexpected(Error::codex_rejected(n));
      }
      if (const Json* r = frame.find("result")) return *r;
      return std::unexpected(Error::Kind::InvalidFrame);
    }
    case ExternalAgent::Pi: {
      const Json* success = frame.find("success");
      // The reply must echo the command it answers. After that, success without `data` yields a
      // default Json value.
      if (!is_string(frame.find("command"), command) || !success || !success->is_bool()) {
        return std::unexpected(Error::Kind::InvalidFrame);
      }
      if (!success->as_bool()) return std::unexpected(Error::Kind::PiRejected);
      const Json* data = frame.find("data");
      return data ? *data : Json();
    }
    case ExternalAgent::Claude: {
      const Json* response = frame.find("response");
      const Json* subtype = response && response->is_object() ? response->find("subtype") : nullptr;
      if (!subtype || !subtype->is_string()) return std::unexpected(Error::Kind::InvalidFrame);
      if (subtype->as_string() == "success") {
        const Json* inner = response->find("response");
        return inner ? *inner : Json();
      }
      if (subtype->as_string() == "error") return std::unexpected(Error::Kind::ClaudeRejected);
      return std::unexpected(Error::Kind::InvalidFrame);
    }
  }
  return std::unexpected(Error::Kind::InvalidFrame);
}

// Removes image parts from user messages alone; images elsewhere stay, as do frames of any other
// shape.
void strip_input_images(ExternalAgent wire, Json& frame) {
  switch (wire) {
    case ExternalAgent::Codex: {
      const Json* method = frame.find("method");
      Json* params = find_mut(frame, "params");
      Json* item = params ? find_mut(*params, "item") : nullptr;
      if ((is_string(method, "item/started") || is_string(method, "item/completed")) && item &&
          is_string(item->find("type"), "userMessage")) {
        strip_content(find_mut(*item, "content"));
        return;
      }
      // Otherwise the frame may be a reply listing items, where each entry of `data` wraps its own
      // `item`.
      Json* r = find_mut(frame, "result");
      Json* data = r ? find_mut(*r, "data") : nullptr;
      if (!data || !data->is_array()) return;
      for (Json& entry : data->as_array()) {
        Json* entry_item = find_mut(entry, "item");
        if (entry_item && is_string(entry_item->find("type"), "userMessage")) {
          strip_content(find_mut(*entry_item, "content"));
        }
      }
      return;
    }
    case ExternalAgent::Pi: {
      const Json* type = frame.find("type");
      if (is_string(type, "message_start") || is_string(type, "message_end")) {
        strip_user_message(find_mut(frame, "message"));
        return;
      }
      // The closing event carries a list of messages of mixed roles, so the role is checked one by
      // one.
      if (!is_string(type, "agent_end")) return;
      Json* messages = find_mut(frame, "messages");
      if (!messages || !messages->is_array()) return;
      for (Json& m : messages->as_array()) strip_user_message(&m);
      return;
    }
    case ExternalAgent::Claude:
      if (is_string(frame.find("type"), "user")) strip_user_message(find_mut(frame, "message"));
      return;
  }
}

}  // namespace dovek_harness::wire
