#include "dovek-remote/status.h"

#include "formats/json_write.h"
#include "formats/record.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_remote::status {

namespace {

constexpr std::string_view kStates[] = {"off", "connecting", "connected", "stopped", "sign_in_needed", "removed"};

// A problem or reason as it goes into a sentence: trimmed, capitalised, ended with a full stop.
std::string as_sentence(std::string_view text) {
  std::string_view kept = dovek_text::trim_white_space(text);
  if (kept.empty()) return ".";
  std::string s = dovek_text::upper_first(kept);
  const char last = s.back();
  if (last != '.' && last != '!' && last != '?') s.push_back('.');
  return s;
}

// The fields of the variants that carry more than the state.
struct NameFields {
  std::string name;
};
struct ConnectingFields {
  std::string name;
  std::optional<std::string> problem;
};
struct ReasonFields {
  std::string name;
  std::string reason;
};

constexpr auto describe(dovek_formats::tag_t<NameFields>) {
  using namespace dovek_formats;
  return record<NameFields>("RelayStatus", req("name", &NameFields::name));
}
constexpr auto describe(dovek_formats::tag_t<ConnectingFields>) {
  using namespace dovek_formats;
  return record<ConnectingFields>("RelayStatus", req("name", &ConnectingFields::name),
                                  opt("problem", &ConnectingFields::problem));
}
constexpr auto describe(dovek_formats::tag_t<ReasonFields>) {
  using namespace dovek_formats;
  return record<ReasonFields>("RelayStatus", req("name", &ReasonFields::name), req("reason", &ReasonFields::reason));
}

}  // namespace

std::string RelayStatus::summary() const {
  struct V {
    std::string operator()(const Off&) const { return "off"; }
    std::string operator()(const Connecting& s) const { return "connecting · " + s.name; }
    std::string operator()(const Connected& s) const { return "on · " + s.name; }
    std::string operator()(const Stopped& s) const { return "stopped · " + s.name; }
    std::string operator()(const SignInNeeded& s) const { return "sign-in needed · " + s.name; }
    std::string operator()(const Removed& s) const { return "removed · " + s.name; }
  };
  return std::visit(V{}, value);
}

std::string RelayStatus::sentence() const {
  struct V {
    std::string operator()(const Off&) const { return "Remote control is off."; }
    std::string operator()(const Connecting& s) const {
      if (!s.problem) return "Remote control is connecting as \"" + s.name + "\".";
      return "Remote control is on as \"" + s.name + "\" but not connected: " + as_sentence(*s.problem) +
             " It keeps trying.";
    }
    std::string operator()(const Connected& s) const {
      return "Remote control is on as \"" + s.name + "\". Your other devices can reach this machine.";
    }
    std::string operator()(const Stopped& s) const {
      return "Remote control as \"" + s.name + "\" stopped: " + as_sentence(s.reason);
    }
    std::string operator()(const SignInNeeded& s) const {
      return "Remote control as \"" + s.name + "\" stopped: " + as_sentence(s.reason);
    }
    std::string operator()(const Removed& s) const {
      return "Remote control as \"" + s.name + "\" stopped: this machine was removed from your list.";
    }
  };
  return std::visit(V{}, value);
}

std::string write_reply(const Reply& reply) {
  std::string out;
  dovek_formats::Writer w(out);
  w.begin_object();
  if (reply) {
    w.key("Ok");
    dovek_formats::Codec<RelayStatus>::write(w, *reply);
  } else {
    w.key("Err");
    w.string(reply.error());
  }
  w.end_object();
  return out;
}

namespace {

struct ReplyRecord {
  Reply reply = RelayStatus{};
};

}  // namespace

}  // namespace dovek_remote::status

namespace dovek_formats {

template <>
struct Codec<dovek_remote::status::ReplyRecord> {
  static void read(In in, dovek_remote::status::ReplyRecord& out) {
    static constexpr std::string_view kNames[] = {"Ok", "Err"};
    if (in.kind() == json::Kind::String) in.fail_type("map");
    auto [index, data] = read_external_variant(in, kNames);
    if (!data) in.fail_type("map");
    if (index == 0) {
      dovek_remote::status::RelayStatus status;
      Codec<dovek_remote::status::RelayStatus>::read(*data, status);
      out.reply = std::move(status);
    } else {
      out.reply = std::unexpected(std::string(data->get_str()));
    }
    check_single_member(in);
  }
};

}  // namespace dovek_formats

namespace dovek_remote::status {

std::expected<Reply, std::string> read_reply(std::string_view text) {
  std::string_view kept = text;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!kept.empty() && is_ws(kept.front())) kept.remove_prefix(1);
  while (!kept.empty() && is_ws(kept.back())) kept.remove_suffix(1);
  auto read = dovek_formats::from_json<ReplyRecord>(kept);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(read->reply);
}

}  // namespace dovek_remote::status

void dovek_formats::Codec<dovek_remote::status::RelayStatus>::write(Writer& w,
                                                                    const dovek_remote::status::RelayStatus& v) {
  using namespace dovek_remote::status;
  w.begin_object();
  w.key("state");
  w.string(kStates[v.value.index()]);
  struct V {
    Writer& w;
    void operator()(const Off&) const {}
    void operator()(const Connecting& s) const {
      w.key("name");
      w.string(s.name);
      w.key("problem");
      if (s.problem) {
        w.string(*s.problem);
      } else {
        w.null();
      }
    }
    void operator()(const Connected& s) const {
      w.key("name");
      w.string(s.name);
    }
    void reasoned(const std::string& name, const std::string& reason) const {
      w.key("name");
      w.string(name);
      w.key("reason");
      w.string(reason);
    }
    void operator()(const Stopped& s) const { reasoned(s.name, s.reason); }
    void operator()(const SignInNeeded& s) const { reasoned(s.name, s.reason); }
    void operator()(const Removed& s) const {
      w.key("name");
      w.string(s.name);
    }
  };
  std::visit(V{w}, v.value);
  w.end_object();
}

void dovek_formats::Codec<dovek_remote::status::RelayStatus>::read(In in, dovek_remote::status::RelayStatus& out) {
  using namespace dovek_remote::status;
  auto tag = read_internal_tag(in, "state", kStates, "RelayStatus");
  switch (tag.variant) {
    case 0:
      out.value = Off{};
      return;
    case 1: {
      ConnectingFields f;
      read_record(tag.payload, f);
      out.value = Connecting{std::move(f.name), std::move(f.problem)};
      return;
    }
    case 2: {
      NameFields f;
      read_record(tag.payload, f);
      out.value = Connected{std::move(f.name)};
      return;
    }
    case 3:
    case 4: {
      ReasonFields f;
      read_record(tag.payload, f);
      if (tag.variant == 3) {
        out.value = Stopped{std::move(f.name), std::move(f.reason)};
      } else {
        out.value = SignInNeeded{std::move(f.name), std::move(f.reason)};
      }
      return;
    }
    default: {
      NameFields f;
      read_record(tag.payload, f);
      out.value = Removed{std::move(f.name)};
      return;
    }
  }
}
