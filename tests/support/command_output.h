// Runs a shell command and returns what it wrote to standard output; for
// tests that compare against a reference tool (openssl, b3sum, python3).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quor::test {

// Standard output of `sh -c cmd`; `status` gets the exit status.
std::string commandOutput(const std::string& cmd, int* status = nullptr);

// True when `tool` is on PATH.
bool haveTool(const std::string& tool);

// Lower-case hex and back (test inputs and reference outputs).
std::string hexOf(std::span<const uint8_t> bytes);
std::vector<uint8_t> bytesOfHex(const std::string& hex);

// Only the hexadecimal digits of `text`, lower-cased ("AB:CD\n" -> "abcd").
std::string hexDigitsOf(const std::string& text);

// Writes `bytes` to `path`, replacing it.
void writeBytes(const std::string& path, std::span<const uint8_t> bytes);

// A fresh private temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quor::test
