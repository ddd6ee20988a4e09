#include "support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace quor::test {

namespace {

uint16_t freePortOutsideEphemeralRange(int type) {
  int lo = 32768, hi = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> lo >> hi;
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(10000, 64999);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int p = pick(gen);
    if (p >= lo && p <= hi) continue;
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return static_cast<uint16_t>(p);
  }
  return 0;
}

// Inodes of the UDP sockets bound to the port (/proc/net/udp and udp6).
std::vector<std::string> udpSocketInodes(uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof(want), ":%04X", port);
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string local, skip, inode;
      fields >> skip >> local;
      for (int i = 0; i < 7; ++i) fields >> skip;  // rem_address .. timeout
      fields >> inode;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) inodes.push_back(inode);
    }
  }
  return inodes;
}

// True when process pid holds a UDP socket bound to the port (a socket of
// some other process on it does not count).
bool holdsUdpPort(pid_t pid, uint16_t port) {
  std::vector<std::string> inodes = udpSocketInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

uint16_t freeLoopbackPort() { return freePortOutsideEphemeralRange(SOCK_STREAM); }

uint16_t freeLoopbackUdpPort() { return freePortOutsideEphemeralRange(SOCK_DGRAM); }

bool portOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_ = ::fork();
  if (pid_ != 0) return;
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool PeerProcess::waitForPort(uint16_t port, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (portOpen(port)) return true;
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool PeerProcess::waitForUdpPort(uint16_t port, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ > 0 && holdsUdpPort(pid_, port)) return true;
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

NginxPeer::NginxPeer(const std::string& dir, const std::string& httpBlock) : dir_(dir) {
  std::filesystem::create_directories(dir + "/tmp");
  std::ofstream conf(dir + "/nginx.conf");
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n  access_log off;\n  default_type application/octet-stream;\n  gzip off;\n"
       << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
       << httpBlock << "\n}\n";
}

bool NginxPeer::start(const std::vector<uint16_t>& ports) {
  proc_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"},
      dir_ + "/nginx.out");
  for (uint16_t p : ports)
    if (!proc_->waitForPort(p)) return false;
  return true;
}

std::string NginxPeer::errorLog() const { return readFile(dir_ + "/error.log") + readFile(dir_ + "/nginx.out"); }

}  // namespace quor::test
