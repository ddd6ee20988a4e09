// A private network namespace for tests that need addresses nobody answers
// (a black hole) or routes of their own. Needs root; the namespace is
// removed with the object.
#pragma once

#include <functional>
#include <string>

namespace quor::test {

class NetNs {
 public:
  NetNs();  // creates the namespace with loopback up; ok() tells whether it worked
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs `ip -n NAME ARGS`; true on success.
  bool ip(const std::string& args) const;
  // Routes 192.0.2.0/24 into a veth pair whose far end drops everything:
  // SYNs sent there vanish without an answer.
  bool addBlackHole() const;
  // Runs fn on a thread that has entered the namespace (sockets it makes live there).
  void run(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// True when the test process may create namespaces.
bool canUseNetNs();

}  // namespace quor::test
