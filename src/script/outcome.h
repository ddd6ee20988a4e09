// What a script run is given (HttpInput) and what it changed (Outcome), and
// the JSON readers and writer shared by the runner and its operations.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "script/services.h"

namespace quor::script {

struct HttpInput {
  std::string url;
  std::string method;
  HeaderPairs requestHeaders;
  int32_t status = 0;
  HeaderPairs responseHeaders;
  std::optional<std::string> body;
};

struct Outcome {
  enum Kind : int32_t { Ok = 0, Error = 1, Timeout = 2, OutOfMemory = 3, Skipped = 4 };
  struct Response {
    int32_t status = 200;
    HeaderPairs headers;
    std::string body;
  };
  int32_t kind = Ok;
  std::string error;
  std::optional<std::string> url;
  std::optional<HeaderPairs> headers;
  std::optional<int32_t> status;
  bool abort = false;
  std::optional<Response> response;
  std::optional<std::string> body;
  bool bodyIgnored = false;
  uint64_t droppedHeaders = 0;
  std::vector<std::string> logs;
  int64_t durationMs = 0;
};

// One-line summary kept as the note of the exchange.
std::string describeOutcome(std::string_view name, const Outcome& outcome);

// Reads a "done" message; `ruleType` as in Rule::type.
Outcome parseOutcome(const nlohmann::json& message, int32_t ruleType, bool requiresBody);

// Header lists as arrays of [name, value]; refused entries are counted.
std::optional<HeaderPairs> headersFromJson(const nlohmann::json& object, uint64_t& dropped);
std::optional<std::string> bodyFromJson(const nlohmann::json& object);
std::optional<int32_t> statusFromJson(const nlohmann::json& object);
nlohmann::json headersToJson(const HeaderPairs& headers);

// Compact, with invalid UTF-8 replaced by U+FFFD.
std::string dumpMessage(const nlohmann::json& message);

}  // namespace quor::script
