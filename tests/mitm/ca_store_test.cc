#include "mitm/ca_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "support/command_output.h"
#include "qutls/qutls.h"

namespace quor::mitm {
namespace {

using test::commandOutput;

struct CaHolder {
  qutls_cert* ca = nullptr;
  explicit CaHolder(qutls_cert* c) : ca(c) {}
  ~CaHolder() {
    if (ca) qutls_cert_free(ca);
  }
};

std::array<uint8_t, 32> fingerprint(const qutls_cert* ca) {
  std::array<uint8_t, 32> fp{};
  qutls_cert_sha256(ca, fp.data());
  return fp;
}

std::string slurp(const std::string& path) {
  std::string s;
  readCaFile(path, s);
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(MitmCa, FirstLoadCreatesAPrivatePairThatLaterLoadsReuse) {
  test::TempDir dir;
  std::string state = dir.file("state");
  CaLoadResult first = loadCa(state, "", "");
  CaHolder a(first.ca);
  ASSERT_NE(first.ca, nullptr) << first.error;
  EXPECT_TRUE(first.generated);
  EXPECT_EQ(first.source, CaSource::StateDir);
  EXPECT_EQ(modeOf(state + "/mitm"), 0700u);
  EXPECT_EQ(modeOf(state + "/mitm/ca.key"), 0600u);
  EXPECT_EQ(modeOf(state + "/mitm/ca.crt") & 0600u, 0600u);
  EXPECT_NE(access((state + "/mitm/ca.key.tmp").c_str(), F_OK), 0);

  std::string text = commandOutput("openssl x509 -noout -text -in " + state + "/mitm/ca.crt");
  EXPECT_NE(text.find("Subject: CN = Quor MITM CA "), std::string::npos) << text;
  EXPECT_NE(text.find("prime256v1"), std::string::npos);
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
  EXPECT_EQ(commandOutput("openssl pkey -noout -in " + state + "/mitm/ca.key && echo ok"), "ok\n");

  CaLoadResult second = loadCa(state, "", "");
  CaHolder b(second.ca);
  ASSERT_NE(second.ca, nullptr) << second.error;
  EXPECT_FALSE(second.generated);
  EXPECT_EQ(fingerprint(first.ca), fingerprint(second.ca));
}

TEST(MitmCa, BrokenPairsAreRefusedAndNeverReplaced) {
  test::TempDir dir;
  std::string state = dir.file("state");
  std::string folder = state + "/mitm";
  CaHolder a(loadCa(state, "", "").ca);
  ASSERT_NE(a.ca, nullptr);
  std::string cert = slurp(folder + "/ca.crt");

  // Only the certificate left.
  std::string key = slurp(folder + "/ca.key");
  ::unlink((folder + "/ca.key").c_str());
  CaLoadResult half = loadCa(state, "", "");
  EXPECT_EQ(half.ca, nullptr);
  EXPECT_EQ(half.source, CaSource::StateDir);
  EXPECT_EQ(half.error, "only one of ca.crt / ca.key exists under " + folder +
                            " (not overwriting; remove it or put back the other one)");
  EXPECT_EQ(slurp(folder + "/ca.crt"), cert);
  EXPECT_NE(access((folder + "/ca.key").c_str(), F_OK), 0);

  // A key of another authority.
  CaLoadResult other = generateCa(dir.file("other"));
  CaHolder o(other.ca);
  ASSERT_NE(other.ca, nullptr);
  ASSERT_TRUE(writeCaFile(folder + "/ca.key", slurp(dir.file("other") + "/mitm/ca.key"), true));
  ASSERT_EQ(::rename((folder + "/ca.key.tmp").c_str(), (folder + "/ca.key").c_str()), 0);
  CaLoadResult mismatched = loadCa(state, "", "");
  EXPECT_EQ(mismatched.ca, nullptr);
  EXPECT_EQ(mismatched.error,
            "CA files under " + folder + " are invalid (not a CA, or certificate and key do not match)");
  EXPECT_EQ(slurp(folder + "/ca.crt"), cert);
}

TEST(MitmCa, ReplacementKeepsTheOldPairUnlessBothNewFilesAreWritten) {
  test::TempDir dir;
  std::string state = dir.file("state");
  std::string folder = state + "/mitm";
  CaLoadResult first = loadCa(state, "", "");
  CaHolder a(first.ca);
  ASSERT_NE(first.ca, nullptr);
  std::string cert = slurp(folder + "/ca.crt"), key = slurp(folder + "/ca.key");

  // The certificate's temporary cannot be created: nothing changes.
  ASSERT_EQ(::mkdir((folder + "/ca.crt.tmp").c_str(), 0700), 0);
  CaLoadResult blocked = regenerateCa(state);
  EXPECT_EQ(blocked.ca, nullptr);
  EXPECT_EQ(blocked.source, CaSource::None);
  EXPECT_EQ(blocked.error, "cannot write CA files under " + folder);
  EXPECT_EQ(slurp(folder + "/ca.crt"), cert);
  EXPECT_EQ(slurp(folder + "/ca.key"), key);
  EXPECT_NE(access((folder + "/ca.key.tmp").c_str(), F_OK), 0);
  ::rmdir((folder + "/ca.crt.tmp").c_str());

  // Two regenerations: new pairs, new names, the stored pair follows.
  std::string names[2];
  for (std::string& name : names) {
    CaLoadResult r = regenerateCa(state);
    CaHolder h(r.ca);
    ASSERT_NE(r.ca, nullptr) << r.error;
    EXPECT_TRUE(r.generated);
    CaLoadResult back = loadCa(state, "", "");
    CaHolder hb(back.ca);
    ASSERT_NE(back.ca, nullptr);
    EXPECT_EQ(fingerprint(back.ca), fingerprint(r.ca));
    name = commandOutput("openssl x509 -noout -subject -in " + folder + "/ca.crt");
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[0].find("Quor MITM CA "), std::string::npos) << names[0];
  EXPECT_EQ(regenerateCa("").error, "no state directory");
}

TEST(MitmCa, ImportTakesOnlyAMatchingAuthority) {
  test::TempDir dir;
  std::string state = dir.file("state");
  std::string folder = state + "/mitm";
  CaHolder a(loadCa(state, "", "").ca);
  ASSERT_NE(a.ca, nullptr);
  std::string cert = slurp(folder + "/ca.crt");

  int status = -1;
  commandOutput("cd " + dir.path() +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key"
                    " -out leaf.crt -days 2 -subj /CN=leaf.test -addext basicConstraints=critical,CA:FALSE"
                    " -addext keyUsage=digitalSignature 2>/dev/null",
                &status);
  ASSERT_EQ(status, 0);
  CaLoadResult leaf = importCa(state, slurp(dir.file("leaf.crt")), slurp(dir.file("leaf.key")));
  EXPECT_EQ(leaf.ca, nullptr);
  EXPECT_EQ(leaf.source, CaSource::StateDir);
  EXPECT_EQ(leaf.error, "certificate/key invalid (not a CA, or they do not match)");
  EXPECT_EQ(slurp(folder + "/ca.crt"), cert);

  CaLoadResult other = generateCa(dir.file("other"));
  CaHolder o(other.ca);
  ASSERT_NE(other.ca, nullptr);
  std::string otherCert = slurp(dir.file("other") + "/mitm/ca.crt");
  CaLoadResult imported = importCa(state, otherCert, slurp(dir.file("other") + "/mitm/ca.key"));
  CaHolder i(imported.ca);
  ASSERT_NE(imported.ca, nullptr) << imported.error;
  EXPECT_FALSE(imported.generated);
  EXPECT_EQ(slurp(folder + "/ca.crt"), otherCert);
  EXPECT_EQ(modeOf(folder + "/ca.key"), 0600u);
}

TEST(MitmCa, ConfiguredBundleIsCheckedBeforeThePassphraseAndNeverStored) {
  test::TempDir dir;
  std::string state = dir.file("state");
  CaLoadResult made = generateCa(dir.file("src"));
  CaHolder m(made.ca);
  ASSERT_NE(made.ca, nullptr);
  uint8_t* der = nullptr;
  size_t len = 0;
  ASSERT_EQ(qutls_cert_to_p12(made.ca, "pw", &der, &len), 0);
  std::string p12 = base64Encode(std::span<const uint8_t>(der, len));
  qutls_free(der);

  struct Case {
    std::string p12, pass, error;
  } cases[] = {
      {"not base64!", "pw", "[MITM] ca-p12 is not valid base64"},
      {p12, "wrong", "[MITM] ca-p12 could not be opened (wrong ca-passphrase, or not a CA)"},
      {p12, "", "[MITM] ca-p12 could not be opened (wrong ca-passphrase, or not a CA)"},
      {p12, "pw", ""},
  };
  for (const auto& c : cases) {
    CaLoadResult r = loadCa(state, c.p12, c.pass);
    CaHolder h(r.ca);
    EXPECT_EQ(r.source, CaSource::Config);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.ca != nullptr, c.error.empty());
    if (r.ca) {
      EXPECT_EQ(fingerprint(r.ca), fingerprint(made.ca));
    }
  }
  EXPECT_NE(access((state + "/mitm").c_str(), F_OK), 0);
  EXPECT_EQ(loadCa("", "", "").error, "no CA configured and no state directory");
}

}  // namespace
}  // namespace quor::mitm
