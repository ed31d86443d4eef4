// The byte-by-byte side of the projection scan: validation, limits and the bounded copy.

#include "session-store/format/validated_line.h"
#include "session-store/projection_scan.h"

namespace dovek_session_store::projection_scan {

// Appends one byte to the bounded copy that finish() reads back. After a false return the scan has
// already failed, so callers stop there.
bool ProjectionScan::push_copy(char b) {
  if (copy_.size() >= kMaxCopyBytes) {
    fail();
    return false;
  }
  copy_.push_back(b);
  return true;
}

// Forgets the key once its value has ended, so a later string in the same object cannot be classed
// under it.
void ProjectionScan::after_value() {
  if (!frames_.empty() && frames_.back().object) frames_.back().key.clear();
}

// Tracks just enough structure to class the next string. The order of commas, colons and literals
// is not checked here; each byte goes into the copy, which finish() passes to read_validated_line.
void ProjectionScan::byte_outside(char b) {
  if (!push_copy(b)) return;
  switch (b) {
    case '"': {
      Capture c = Capture::Other;
      if (!frames_.empty() && frames_.back().object) {
        const Frame& f = frames_.back();
        if (f.expect_key) {
          c = Capture::Key;
        } else if (f.role == Role::Record && f.key == "kind") {
          c = Capture::Kind;
        } else if (f.role == Role::Record && f.key == "ts") {
          c = Capture::Ts;
        } else if (f.role == Role::Data && f.key == "text") {
          // The kind decides whether the text is captured or shortened, so "data" text that
          // arrives before "kind" fails the line instead of being handled under a guess.
          if (record_kind_ == RecordKind::Unknown) return fail();
          c = record_kind_ == RecordKind::User ? Capture::Text : Capture::Other;
        } else if (f.role == Role::ToolCall && f.key == "name") {
          c = Capture::Name;
        }
      }
      string_ = c;
      captured_.clear();
      key_escaped_ = escaped_ = truncated_ = false;
      unicode_digits_ = 0;
      other_bytes_ = 0;
      utf8_pending_ = 0;
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      return;
    }
    case ',':
      if (!frames_.empty() && frames_.back().object) {
        frames_.back().key.clear();
        frames_.back().expect_key = true;
      }
      return;
    case ':':
      if (!frames_.empty() && frames_.back().object) frames_.back().expect_key = false;
      return;
    case '[': {
      // A push that brings the stack to exactly kMaxDepth gets through here, but finish() refuses
      // the line by max_depth_seen_, so an accepted line nests at most kMaxDepth - 1 deep.
      if (frames_.size() >= kMaxDepth) return fail();
      bool tool_calls = !frames_.empty() && frames_.back().object && frames_.back().role == Role::Data &&
                        frames_.back().key == "tool_calls";
      frames_.push_back(
          Frame{.object = false, .role = Role::Other, .tool_calls = tool_calls, .expect_key = false, .key = {}});
      break;
    }
    case '{': {
      if (frames_.size() >= kMaxDepth) return fail();
      Role role = Role::Other;
      if (frames_.empty()) {
        role = Role::Record;
      } else if (!frames_.back().object && frames_.back().tool_calls) {
        role = Role::ToolCall;
        // Only objects directly inside the array under data.tool_calls count. An object nested in
        // a call's "arguments" has an object as its parent frame and gets the Other role.
        if (++tool_call_objects_ > kMaxToolCalls) return fail();
      } else if (frames_.back().object && frames_.back().role == Role::Record && frames_.back().key == "data") {
        role = Role::Data;
      }
      frames_.push_back(Frame{.object = true, .role = role, .tool_calls = false, .expect_key = true, .key = {}});
      break;
    }
    case ']':
      if (frames_.empty() || frames_.back().object) return fail();
      frames_.pop_back();
      after_value();
      return;
    case '}':
      if (frames_.empty() || !frames_.back().object) return fail();
      frames_.pop_back();
      after_value();
      return;
    default:
      return;
  }
  max_depth_seen_ = std::max(max_depth_seen_, frames_.size());
}

void ProjectionScan::close_string() {
  if (utf8_pending_ > 0) return fail();
  if (!push_copy('"')) return;
  Capture c = *string_;
  string_.reset();
  if (c == Capture::Key) {
    if (key_escaped_) return fail();
    if (!frames_.empty() && frames_.back().object) frames_.back().key = captured_;
  } else {
    if (c == Capture::Kind) {
      // An unlisted kind becomes Other, not Unknown, so its later data.text is accepted and
      // shortened.
      record_kind_ = captured_ == "user"        ? RecordKind::User
                     : captured_ == "assistant" ? RecordKind::Assistant
                                                : RecordKind::Other;
    }
    after_value();
  }
  captured_.clear();
  escaped_ = truncated_ = false;
  unicode_digits_ = 0;
  other_bytes_ = 0;
  utf8_pending_ = 0;
}

// Copies, validates and measures the byte, then advances the escape state. That must come last,
// because the earlier steps read the state as it stood before this byte.
void ProjectionScan::byte_inside(char ch) {
  auto b = static_cast<unsigned char>(ch);
  bool plain = !escaped_ && unicode_digits_ == 0;
  if (ch == '"' && plain) return close_string();
  Capture c = *string_;

  // Shortening: long other strings keep only their escape sequences.
  bool copy = true;
  if (c == Capture::Other) {
    // The cut waits for a character boundary. If the limit falls after the first byte of a
    // two-byte character, utf8_pending_ is 1, the second byte is still copied, and cutting starts
    // with the next plain byte.
    if (plain && !truncated_ && !(other_bytes_ < kOtherStringBytes || utf8_pending_ > 0)) truncated_ = true;
    if (truncated_) copy = !plain || ch == '\\';
  }
  if (copy) {
    if (!push_copy(ch)) return;
    if (c == Capture::Other && !truncated_ && other_bytes_ < SIZE_MAX) ++other_bytes_;
  }

  // Validation of text bytes.
  if (plain && ch != '\\') {
    if (b < 0x20) return fail();
    if (utf8_pending_ > 0) {
      if (b < utf8_low_ || b > utf8_high_) return fail();
      --utf8_pending_;
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
    } else if (b >= 0x80) {
      if (b >= 0xC2 && b <= 0xDF) {
        utf8_pending_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        utf8_pending_ = 2;
        if (b == 0xE0) utf8_low_ = 0xA0;
        if (b == 0xED) utf8_high_ = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        utf8_pending_ = 3;
        if (b == 0xF0) utf8_low_ = 0x90;
        if (b == 0xF4) utf8_high_ = 0x8F;
      } else {
        return fail();
      }
    }
  }

  // Captures and their limits, in raw bytes.
  bool escape_byte = ch == '\\' || escaped_;
  switch (c) {
    case Capture::Key:
      if (escape_byte && unicode_digits_ == 0) {
        key_escaped_ = true;
      } else if (unicode_digits_ > 0) {
        key_escaped_ = true;
      } else {
        captured_.push_back(ch);
        if (captured_.size() > kMaxKeyBytes) return fail();
      }
      break;
    case Capture::Kind:
      if (escape_byte || unicode_digits_ > 0) return fail();
      captured_.push_back(ch);
      if (captured_.size() > kMaxKeyBytes) return fail();
      break;
    case Capture::Ts:
      if (++other_bytes_ > kMaxTsBytes) return fail();
      break;
    case Capture::Text:
      if (++other_bytes_ > max_text_bytes_) return fail();
      break;
    case Capture::Name:
      if (++other_bytes_ > kMaxNameBytes) return fail();
      break;
    case Capture::Other:
      break;
  }

  // Escape state.
  if (unicode_digits_ > 0) {
    --unicode_digits_;
  } else if (escaped_) {
    escaped_ = false;
    if (ch == 'u') unicode_digits_ = 4;
  } else if (ch == '\\') {
    escaped_ = true;
  }
}

// All progress lives in members, so a line may be split at any byte, even inside an escape or a
// character.
void ProjectionScan::feed(std::string_view bytes) {
  for (char b : bytes) {
    if (poisoned_) return;
    if (string_) {
      byte_inside(b);
    } else {
      byte_outside(b);
    }
  }
}

std::optional<BoundedExtractionLine> ProjectionScan::finish() && {
  // An open string or frame means the line was torn, so it gives nothing and the copy is not
  // parsed.
  if (poisoned_ || string_ || !frames_.empty() || max_depth_seen_ >= kMaxDepth) return std::nullopt;
  auto line = format::read_validated_line(copy_);
  if (!line) return std::nullopt;
  using K = ValidatedProjection::Kind;
  BoundedExtractionLine out;
  out.ts = line->ts;
  const ValidatedProjection& p = line->projection;
  switch (p.kind) {
    case K::User:
      out.value = BoundedExtractionLine::UserText{std::get<ValidatedProjection::User>(p.data).text};
      break;
    case K::Assistant: {
      const auto& a = std::get<ValidatedProjection::Assistant>(p.data);
      BoundedExtractionLine::Assistant v{a.stopped_early, !a.tool_calls.empty(), false};
      for (const auto& call : a.tool_calls) {
        std::string_view name = call.effective_call().first;
        // The underscore is part of the match: "memory_search" sets the flag, "memory" does not.
        if (name.size() >= 7 && name.starts_with("memory_")) {
          v.used_memory_tool = true;
          break;
        }
      }
      out.value = v;
      break;
    }
    case K::ToolResult: {
      const auto& r = std::get<ValidatedProjection::ToolResult>(p.data);
      out.value = BoundedExtractionLine::ToolResult{r.call_id, r.is_error};
      break;
    }
    case K::GoalTurn:
    case K::AutomationTurn:
    case K::TaskNotification:
    case K::BrowserActionComplete:
    case K::AgentMessageTurn:
    case K::RootMessageTurn:
    case K::UserShell:
    case K::BrowserCredentialFill:
      out.value = BoundedExtractionLine::OtherTurn{};
      break;
    // Kinds not named above land here, so a new turn kind has to join the list to count as a turn.
    default:
      out.value = BoundedExtractionLine::Bookkeeping{};
  }
  return out;
}

}  // namespace dovek_session_store::projection_scan
