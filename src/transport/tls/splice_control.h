// The switches through which the VLESS Vision flow makes a TlsStream leave
// TLS mid-connection: raw reading and raw writing, each one-way.
#pragma once

namespace quor {

struct SpliceControl {
  bool rawRead = false;   // stop decrypting; pass received bytes through
  bool rawWrite = false;  // stop encrypting; pass written bytes through
};

}  // namespace quor
