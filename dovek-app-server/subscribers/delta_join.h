#pragma once

// The one rule by which adjacent streamed text deltas merge: a connection's outbound buffer and
// the turn log kept for late joiners both join by it.

#include <cstddef>
#include <string>

namespace dovek_protocol::v1 {
struct TurnEventNotification;
}  // namespace dovek_protocol::v1

namespace dovek_app_server::subscribers::delta_join {

// Text that adjacent deltas of one item merge into, at most.
inline constexpr size_t MERGE_LIMIT_BYTES = 262'144;

// The text a turn event streams (assistant or reasoning text), or null.
[[nodiscard]] std::string* text_of(dovek_protocol::v1::TurnEventNotification& n);
[[nodiscard]] const std::string* text_of(const dovek_protocol::v1::TurnEventNotification& n);

// Joins text delta `next` onto `held` when both stream one item (the same thread, turn and
// assistant or reasoning stream) and the joined text stays within MERGE_LIMIT_BYTES; false leaves
// `held` as it was.
[[nodiscard]] bool join_delta(dovek_protocol::v1::TurnEventNotification& held,
                              const dovek_protocol::v1::TurnEventNotification& next);

}  // namespace dovek_app_server::subscribers::delta_join
