// GeoIP and ASN databases are files a user downloads: a damaged or hostile
// one must answer "nothing found", never read outside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/config_diagnostics.h"
#include "rules/mmdb_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  // The reader takes a path: a memory file keeps each run off the disk.
  static const int fd = memfd_create("quor-mmdb-fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  ConfigDiagnostics quiet;
  MmdbReader reader;
  if (reader.open(path)) {
    for (const char* ip : {"1.2.3.4", "81.2.69.160", "::ffff:1.2.3.4", "2001:db8::1", "0.0.0.0", "255.255.255.255"}) {
      reader.lookupCountry(ip);
      uint32_t asn = 0;
      std::string_view org;
      reader.lookupAsn(ip, asn, org);
      reader.countryMatches(ip, "CN");
    }
  }
  return 0;
}
