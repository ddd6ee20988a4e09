// The MITM certificate authority on disk: found, created, imported and
// replaced under the state folder ("mitm/ca.crt" and "mitm/ca.key"), or
// opened from a PKCS#12 bundle in the profile. Stateless; nothing is logged,
// every outcome is a CaLoadResult.
#pragma once

#include <string>

struct qutls_cert;

namespace quor::mitm {

enum class CaSource : int32_t { None = 0, Config = 1, StateDir = 2 };

struct CaLoadResult {
  qutls_cert* ca = nullptr;  // owned by the caller (qutls_cert_free or the engine)
  CaSource source = CaSource::None;
  bool generated = false;
  std::string error;
};

CaLoadResult loadCa(const std::string& stateDir, const std::string& caP12, const std::string& passphrase);
CaLoadResult importCa(const std::string& stateDir, const std::string& certPem, const std::string& keyPem);
CaLoadResult regenerateCa(const std::string& stateDir);
CaLoadResult generateCa(const std::string& stateDir);

// Replaces both files, or neither: the old pair stays when any step fails.
bool writeCaFiles(const std::string& stateDir, const qutls_cert* ca, std::string& error);

std::string caDir(const std::string& stateDir);
bool readCaFile(const std::string& path, std::string& out);
// Writes "<path>.tmp" only (0600 when private); the caller moves it in place.
bool writeCaFile(const std::string& path, const std::string& text, bool privateFile);
// 8 upper-case hexadecimal digits of 4 random bytes.
std::string caNameSuffix();

}  // namespace quor::mitm
