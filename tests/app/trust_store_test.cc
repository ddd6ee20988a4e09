#include "app/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_test_util.h"

namespace quor::app {
namespace {

using quor::test::readAll;
using quor::test::TempDir;
using quor::test::writeAll;

// PEM blocks of the system bundle, to build small bundles from.
std::vector<std::string> systemCerts(size_t n) {
  std::string all = readAll("/etc/ssl/certs/ca-certificates.crt");
  std::vector<std::string> out;
  const std::string end = "-----END CERTIFICATE-----\n";
  size_t pos = 0;
  while (out.size() < n) {
    size_t b = all.find("-----BEGIN CERTIFICATE-----", pos);
    size_t e = all.find(end, b);
    if (b == std::string::npos || e == std::string::npos) break;
    out.push_back(all.substr(b, e + end.size() - b));
    pos = e + end.size();
  }
  return out;
}

// The store is process-wide and built once, so the cases run in order in a
// process of their own, where no test before built it from the real bundle.
void caFileCases() {
  auto certs = systemCerts(2);
  ASSERT_EQ(certs.size(), 2u) << "the system CA bundle is needed";
  TempDir dir;
  writeAll(dir.file("system.pem"), certs[0]);
  ASSERT_EQ(setenv("SSL_CERT_FILE", dir.file("system.pem").c_str(), 1), 0);

  TrustLoad none = loadTrustStore("");
  EXPECT_EQ(none.system, 1);
  EXPECT_EQ(none.total, 1);
  EXPECT_EQ(none.caFile, 0);

  writeAll(dir.file("dup.pem"), certs[0]);
  TrustLoad dup = loadTrustStore(dir.file("dup.pem"));
  EXPECT_EQ(dup.caFile, 1);  // already trusted, still a usable ca-file
  EXPECT_EQ(dup.caFileNew, 0);
  EXPECT_EQ(dup.total, 1);

  writeAll(dir.file("both.pem"), "comment line\n" + certs[0] + certs[1]);
  TrustLoad both = loadTrustStore(dir.file("both.pem"));
  EXPECT_EQ(both.caFile, 2);
  EXPECT_EQ(both.caFileNew, 1);
  EXPECT_EQ(both.total, 2);
  EXPECT_EQ(both.system, 1);
  TrustLoad again = loadTrustStore(dir.file("both.pem"));  // read once
  EXPECT_EQ(again.caFile, 2);
  EXPECT_EQ(again.caFileNew, 1);

  writeAll(dir.file("empty.pem"), "no certificate here\n");
  EXPECT_EQ(loadTrustStore(dir.file("empty.pem")).caFile, -1);
  EXPECT_EQ(loadTrustStore(dir.file("missing.pem")).caFile, -1);
  EXPECT_EQ(loadTrustStore(dir.path()).caFile, -1);  // a folder
  EXPECT_NE(sharedTrustStore(), nullptr);
  EXPECT_EQ(loadTrustStore("").total, 2);
  unsetenv("SSL_CERT_FILE");
}

TEST(TrustStore, CaFileCountsWhatItHoldsNotOnlyWhatIsNew) {
  // The threadsafe style runs the case in a fresh run of this executable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        caFileCases();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quor::app
