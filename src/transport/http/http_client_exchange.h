// One request in flight inside HttpClient: shared by the request side and the
// response side of the client, not used elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/endpoint.h"
#include "transport/http/http_client.h"

namespace quor {

struct HttpClient::Exchange {
  enum BodyMode : int32_t { Length = 0, Chunked = 1, UntilClose = 2 };

  uint64_t id = 0;
  Dialer* dialer = nullptr;
  DataCallback onData;
  DoneCallback onDone;
  int32_t redirects = 0;
  std::string scheme;
  std::string hostPort;
  std::string origin;          // scheme://hostPort of the URL the caller gave
  std::string method = "GET";
  std::string contentType;
  std::vector<uint8_t> body;
  Options options;
  std::string authValue;
  std::string authOrigin;
  std::map<std::string, std::string> responseHeaders;
  h1::HeaderList responseHeaderList;
  StreamPtr stream;
  std::vector<uint8_t> out;
  uint64_t outOffset = 0;
  bool requestWritten = false;

  // Response reading.
  std::string headBuffer;
  bool headDone = false;
  int32_t status = 0;
  std::string location;
  int32_t bodyMode = UntilClose;
  uint64_t remaining = 0;
  uint64_t received = 0;
  int32_t chunkState = 0;
  int64_t chunkLeft = 0;
  std::string chunkLine;
  bool serverClose = false;
  bool bytesArrived = false;  // any response byte on the current connection

  uint64_t timerId = 0;
  uint64_t resumeTimerId = 0;  // reading goes on after a full budget
  bool finished = false;
  uint64_t startMs = 0;
  uint64_t connectedMs = 0;
  uint64_t round2StartMs = 0;
  int32_t round = 0;
  bool noSecondRound = false;
  std::vector<uint8_t> savedRequest;
  std::unique_ptr<Response> firstResponse;
  std::string poolKey;
  Endpoint endpoint;
  bool reused = false;
  bool retried = false;
};

}  // namespace quor
