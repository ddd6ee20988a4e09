#include "core/config_diagnostics.h"

namespace quor {

namespace {
thread_local ConfigDiagnostics* tCurrent = nullptr;
}

ConfigDiagnostics::ConfigDiagnostics() : previous_(tCurrent) { tCurrent = this; }
ConfigDiagnostics::~ConfigDiagnostics() { tCurrent = previous_; }
ConfigDiagnostics* ConfigDiagnostics::current() { return tCurrent; }

}  // namespace quor
