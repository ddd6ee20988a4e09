// nghttpd (Debian's nghttp2-server) on a free loopback port, serving a
// temporary document root, in cleartext or over TLS (ALPN h2) when given a
// key and certificate; with verbose on, its frame log lands in a file.
#pragma once

#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/peer_process.h"

namespace quor::test {

class Nghttpd {
 public:
  // extra: further nghttpd options ("--echo-upload", "-m", "1", ...).
  // key, cert: PEM files to serve TLS with; empty for cleartext.
  explicit Nghttpd(std::vector<std::string> extra = {}, bool verbose = false, const std::string& key = "",
                   const std::string& cert = "") {
    port_ = freeLoopbackPort();
    std::vector<std::string> argv = {"nghttpd", "-a", "127.0.0.1", "-d", docs_.path()};
    if (key.empty()) argv.push_back("--no-tls");
    if (verbose) argv.push_back("-v");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::to_string(port_));
    if (!key.empty()) {
      argv.push_back(key);
      argv.push_back(cert);
    }
    proc_ = std::make_unique<PeerProcess>(argv, dir_.file("nghttpd.log"));
    if (!proc_->waitForPort(port_)) port_ = 0;
  }

  uint16_t port() const { return port_; }
  bool ok() const { return port_ != 0; }
  void pause() { ::kill(proc_->pid(), SIGSTOP); }
  void resume() { ::kill(proc_->pid(), SIGCONT); }
  ~Nghttpd() { resume(); }

  // A file in the document root.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(docs_.file(name), std::ios::binary) << bytes;
  }
  // What nghttpd printed so far (the readiness probe is its connection 1).
  std::string log() const { return readFile(dir_.file("nghttpd.log")); }

 private:
  TempDir dir_;
  TempDir docs_;
  std::unique_ptr<PeerProcess> proc_;
  uint16_t port_ = 0;
};

}  // namespace quor::test
