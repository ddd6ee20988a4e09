// The control channel's Unix socket: what counts as a stale socket file.
#include "control/ctl_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/config_diagnostics.h"
#include "support/command_output.h"

namespace quor {
namespace {

// A socket file at `path`; listening when asked, else bound and closed as a
// process that died would leave it.
int socketFile(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

TEST(CtlTransport, OnlyOurOwnSocketThatNobodyAnswersIsStale) {
  test::TempDir dir;
  ConfigDiagnostics quiet;
  std::string error;
  const std::string ours = dir.file("ours.sock");
  socketFile(ours, false);
  auto t = makeCtlTransport(ours, error);
  ASSERT_TRUE(t) << error;
  t.reset();

  const std::string live = dir.file("live.sock");
  int fd = socketFile(live, true);
  EXPECT_FALSE(makeCtlTransport(live, error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  ::close(fd);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a socket file to another user needs root";
  const std::string theirs = dir.file("theirs.sock");
  socketFile(theirs, false);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(makeCtlTransport(theirs, error));
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
  struct stat st {};
  EXPECT_EQ(::lstat(theirs.c_str(), &st), 0) << "another user's socket must stay";
}

}  // namespace
}  // namespace quor
