// Pointing the machine's resolver at the TUN DNS address while the TUN runs,
// with a backup that a later run restores after a crash.
#pragma once

#include <string>

namespace quor {

// Saves the current resolver file and writes one naming `dns` (and `dns6`
// when not empty). False, with the log saying why, when it cannot.
bool applySystemDns(const std::string& dns, const std::string& dns6);
// Puts the saved file back; nothing when there is no backup.
void restoreSystemDns();

// The resolver file and the backup's location (tests point them elsewhere).
std::string resolverFilePath();
std::string resolverBackupPath();

}  // namespace quor
