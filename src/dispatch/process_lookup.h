// Finding the local program that owns a TCP or UDP endpoint, and the image
// path of a process. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/endpoint.h"
#include "dispatch/process_info.h"

namespace quor {

// local: the application's socket (client side of the flow); remote: the other end.
std::optional<ProcessInfo> lookupProcess(const Endpoint& local, const Endpoint& remote, bool udp);

std::string imagePathOf(uint32_t pid);
std::string imageNameOf(std::string_view path);
uint32_t currentProcessId();

}  // namespace quor
