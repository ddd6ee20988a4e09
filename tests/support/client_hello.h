// A minimal TLS ClientHello record for sniffing tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor::testing {

// A minimal ClientHello record carrying one server_name (or none).
inline std::vector<uint8_t> clientHello(const std::string& sni, size_t padTo = 0) {
  std::vector<uint8_t> body;
  body.push_back(3); body.push_back(3);               // client version
  body.insert(body.end(), 32, 0x11);                  // random
  body.push_back(0);                                  // session id
  body.push_back(0); body.push_back(2); body.push_back(0x13); body.push_back(0x01);
  body.push_back(1); body.push_back(0);               // compression
  std::vector<uint8_t> ext;
  auto put16 = [](std::vector<uint8_t>& v, size_t x) { v.push_back(uint8_t(x >> 8)); v.push_back(uint8_t(x)); };
  if (!sni.empty()) {
    put16(ext, 0);
    put16(ext, sni.size() + 5);
    put16(ext, sni.size() + 3);
    ext.push_back(0);
    put16(ext, sni.size());
    ext.insert(ext.end(), sni.begin(), sni.end());
  }
  put16(ext, 0x0017); put16(ext, 0);                  // extended master secret
  if (padTo > 0) {
    size_t cur = 4 + body.size() + 2 + ext.size() + 4;
    size_t pad = padTo > cur ? padTo - cur : 0;
    put16(ext, 0x0015); put16(ext, pad);
    ext.insert(ext.end(), pad, 0);
  }
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> hs{1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> rec{22, 3, 1, uint8_t(hs.size() >> 8), uint8_t(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

}  // namespace quor::testing
