#pragma once

// What a person is told when the saved session they open is bound as a root agent in another
// process of this machine.

#include <string_view>

namespace dovek_runtime::root_messaging {

inline constexpr std::string_view kSessionOpenElsewhere =
    "That session is open in another Velmora process (the Dovek daemon or another terminal); continue it there, or "
    "quit that one first";

}  // namespace dovek_runtime::root_messaging
