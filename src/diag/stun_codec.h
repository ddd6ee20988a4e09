// STUN Binding requests and responses: the message format with
// CHANGE-REQUEST and OTHER-ADDRESS, and the older MAPPED-ADDRESS and
// CHANGED-ADDRESS, as far as a NAT behaviour test needs them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/endpoint.h"

namespace quor::diag {

using StunTransactionId = std::array<uint8_t, 12>;

struct StunBindingResult {
  Endpoint mapped;
  std::optional<Endpoint> other;
};

std::vector<uint8_t> buildStunBindingRequest(const StunTransactionId& id, bool changeIp, bool changePort);
// An accepted Binding Success Response for `id`, or none.
std::optional<StunBindingResult> parseStunBindingResponse(std::span<const uint8_t> bytes, const StunTransactionId& id);
// One address attribute value; `xorKey` (cookie and transaction id) for the XOR forms.
std::optional<Endpoint> parseStunAddress(std::span<const uint8_t> value, const uint8_t* xorKey);

}  // namespace quor::diag
