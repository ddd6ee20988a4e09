// Why a dial failed, in words, for the one line a user sees. The layer that
// refuses a dial (a proxy's answer, a TLS alert) says it just before it calls
// its completion with the error; whoever logs the failure in the same
// callback takes it. A reason never outlives the loop callback that set it,
// so a completion that arrives later can never pick up another dial's words.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quor {

void setDialFailureReason(Error e, std::string_view reason);
// The reason set for `e` in this callback (then forgotten), else empty.
std::string takeDialFailureReason(Error e);
// Called by the event loop after every callback.
void forgetDialFailureReason();

}  // namespace quor
