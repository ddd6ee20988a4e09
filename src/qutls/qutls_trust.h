// The shared trust store's building blocks; the platform supplies its roots.
#pragma once

#include <openssl/base.h>

namespace qutls {

// Adds the system's trusted roots to `store` (platform layer).
void addSystemRoots(X509_STORE* store);

// Adds every certificate of PEM text to `store`, skipping blocks that do not
// parse; answers how many were added (already present ones count).
int addPemText(X509_STORE* store, const char* text, size_t len);

// Certificates of a PEM file added to `store` (already present ones count);
// -1 when it cannot be opened.
int addPemFile(X509_STORE* store, const char* path);

}  // namespace qutls
