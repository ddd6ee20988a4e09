// The JavaScript text that turns the host's bridge into the script API
// ($done, $httpClient, $persistentStore, timers, $notification, console).
#pragma once

namespace quor::script {

extern const char* const kPrelude;

}  // namespace quor::script
