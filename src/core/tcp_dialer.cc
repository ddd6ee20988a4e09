#include "core/tcp_dialer.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/egress_binding.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/socket_setup.h"
#include "core/tcp_stream.h"

namespace quor {

std::string_view ipVersionName(IpVersion v) {
  switch (v) {
    case IpVersion::Dual: return "dual";
    case IpVersion::V4Only: return "v4-only";
    case IpVersion::V6Only: return "v6-only";
    case IpVersion::PreferV4: return "prefer-v4";
    case IpVersion::PreferV6: return "prefer-v6";
  }
  return "dual";
}

std::vector<Endpoint> orderCandidates(const std::vector<Endpoint>& addresses, IpVersion policy, size_t max) {
  std::vector<Endpoint> v6, v4, out;
  for (auto& a : addresses) (a.ipv6 ? v6 : v4).push_back(a);
  auto preferred = [&](std::vector<Endpoint>& first, std::vector<Endpoint>& second) {
    size_t take = first.size();
    if (!second.empty() && max > 0) take = std::min(take, max - 1);
    out.insert(out.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(take));
    out.insert(out.end(), second.begin(), second.end());
  };
  switch (policy) {
    case IpVersion::V4Only: out = v4; break;
    case IpVersion::V6Only: out = v6; break;
    case IpVersion::PreferV4: preferred(v4, v6); break;
    case IpVersion::PreferV6: preferred(v6, v4); break;
    case IpVersion::Dual:
    default:
      for (size_t i = 0; i < v6.size() || i < v4.size(); ++i) {
        if (i < v6.size()) out.push_back(v6[i]);
        if (i < v4.size()) out.push_back(v4[i]);
      }
      break;
  }
  if (out.size() > max) out.resize(max);
  return out;
}

namespace {
Error connectError(int err) {
  if (err == ECONNREFUSED) return Error::Closed;
  if (err == ETIMEDOUT) return Error::Timeout;
  return Error::Io;
}
}  // namespace

TcpDialer::~TcpDialer() {
  *alive_ = false;
  for (auto& [id, job] : jobs_) {
    if (job->staggerTimer) loop_.cancelTimer(job->staggerTimer);
    if (job->overallTimer) loop_.cancelTimer(job->overallTimer);
    for (Socket s : job->inFlight) {
      loop_.unwatch(s);
      closeSocket(s);
    }
  }
}

TcpDialer::Job* TcpDialer::findJob(uint64_t id) {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second.get();
}

void TcpDialer::dial(const Endpoint& target, Completion done) {
  uint32_t ifIndex = 0;
  bool strict = false;
  if (!interfaceName.empty()) {
    ifIndex = interfaceIndexFromText(interfaceName);
    if (ifIndex != 0) {
      strict = !interfaceFallback;
    } else if (!interfaceFallback) {
      logWarn("dial {}: specified interface '{}' unavailable and fallback not allowed, dial failed",
              target.toString(), interfaceName);
      done(Error::Io);
      return;
    } else {
      logDebug("dial {}: specified interface '{}' unavailable, falling back to default egress", target.toString(),
               interfaceName);
    }
  }
  if (target.host.empty() && target.ip.empty()) {
    done(Error::Config);
    return;
  }
  if (target.host.empty()) {
    auto candidates = orderCandidates({target}, ipVersion, 1);
    if (candidates.empty()) {
      logWarn("dial {}: target address family excluded by ip-version={}, dial failed", target.toString(),
              ipVersionName(ipVersion));
      done(Error::Config);
      return;
    }
    startJob(std::move(candidates), std::move(done), ifIndex, strict);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  resolver_.resolve(target.host, target.port,
                    [this, alive, target, done = std::move(done), ifIndex, strict](Result<std::vector<Endpoint>> r) mutable {
                      auto a = alive.lock();
                      if (!a || !*a) return;
                      onResolved(std::move(r), target, std::move(done), ifIndex, strict);
                    });
}

void TcpDialer::onResolved(Result<std::vector<Endpoint>> answer, const Endpoint& target, Completion done,
                           uint32_t ifIndex, bool strict) {
  std::vector<Endpoint> candidates;
  bool fromAnswer = answer.hasValue() && !answer.value().empty();
  if (fromAnswer) {
    candidates = orderCandidates(answer.value(), ipVersion, 6);
  } else if (!target.ip.empty()) {
    candidates = orderCandidates({target}, ipVersion, 1);  // a known address outlives its name
  }
  if (candidates.empty()) {
    if (fromAnswer) {
      logWarn("dial {}: domain has no address allowed by ip-version={} ({}), dial failed", target.toString(),
              ipVersionName(ipVersion), ipVersion == IpVersion::V6Only ? "no IPv6 address" : "no IPv4 address");
      done(Error::Config);
    } else {
      done(answer.hasValue() ? Error::Io : answer.error());
    }
    return;
  }
  startJob(std::move(candidates), std::move(done), ifIndex, strict);
}

void TcpDialer::startJob(std::vector<Endpoint> candidates, Completion done, uint32_t ifIndex, bool strict) {
  if (candidates.empty()) {
    done(Error::Config);
    return;
  }
  auto job = std::make_unique<Job>();
  job->id = nextJobId_++;
  job->done = std::move(done);
  job->candidates = std::move(candidates);
  job->ifIndex = ifIndex;
  job->strict = strict;
  uint64_t id = job->id;
  job->overallTimer = loop_.addTimer(kOverallMs, [this, id] { onOverallTimeout(id); });
  Job& j = *job;
  jobs_.emplace(id, std::move(job));
  beginNext(j);
}

void TcpDialer::beginNext(Job& job) {
  for (;;) {
    if (job.next >= job.candidates.size()) {
      if (job.inFlight.empty()) finish(job, job.lastError);
      return;
    }
    const Endpoint& c = job.candidates[job.next++];
    sockaddr_storage ss;
    int len = c.toSockaddr(reinterpret_cast<sockaddr*>(&ss));
    if (len == 0) {
      job.lastError = Error::Config;
      continue;
    }
    Socket s = openSocket(c.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM);
    if (s == kInvalidSocket) {
      int err = errno;
      if (err == EMFILE || err == ENFILE) {
        // Said once in a while, by name: a flood of "Io" would hide the cause.
        static uint64_t lastReportMs = 0;
        uint64_t now = monotonicMs();
        if (lastReportMs == 0 || now - lastReportMs >= 10000) {
          lastReportMs = now;
          logWarn("connect {}: too many open files ({}), dial failed", c.toString(),
                  err == EMFILE ? "descriptor limit of this process reached" : "system-wide descriptor limit reached");
        }
      }
      job.lastError = Error::Io;
      continue;
    }
    bool egress = true;
    if (job.ifIndex != 0) {
      if (bindToInterface(s, c.ipv6, job.ifIndex)) {
        egress = false;
      } else if (job.strict) {
        closeSocket(s);
        job.lastError = Error::Io;
        logWarn("connect {}: bind to specified interface (ifIndex={}) failed and fallback not allowed", c.toString(),
                job.ifIndex);
        continue;
      } else {
        logDebug("connect {}: bind to specified interface (ifIndex={}) failed, falling back to default egress",
                 c.toString(), job.ifIndex);
      }
    }
    if (egress && !bindToInterface(s, c.ipv6, egressIfIndex)) {
      logDebug("connect {}: egress bind failed (continuing, may loop)", c.toString());
    }
    setStreamOptions(s);
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) == 0) {
      job.started.emplace_back(s, job.next - 1);
      onConnected(job, s);
      return;
    }
    int err = errno;
    if (err == EINPROGRESS || err == EAGAIN) {
      if (loop_.watch(s, Event::Writable, [this](Socket fd, uint32_t bits) { onWritable(fd, bits); }) != Error::Ok) {
        closeSocket(s);
        job.lastError = Error::Io;
        continue;
      }
      job.inFlight.push_back(s);
      job.started.emplace_back(s, job.next - 1);
      inFlight_[s] = job.id;
      if (job.next < job.candidates.size()) armStagger(job);
      return;
    }
    closeSocket(s);
    job.lastError = connectError(err);
    logDebug("connect {} failed immediately: err={}, trying next candidate", c.toString(), err);
  }
}

void TcpDialer::armStagger(Job& job) {
  if (job.staggerTimer) loop_.cancelTimer(job.staggerTimer);
  uint64_t id = job.id;
  job.staggerTimer = loop_.addTimer(kStaggerMs, [this, id] {
    Job* j = findJob(id);
    if (!j) return;
    j->staggerTimer = 0;
    beginNext(*j);
  });
}

void TcpDialer::onWritable(Socket s, uint32_t bits) {
  auto it = inFlight_.find(s);
  if (it == inFlight_.end()) return;
  Job* job = findJob(it->second);
  if (!job) return;
  // Writable with no error pending is a finished connect: only a failure
  // needs the error itself.
  int err = 0;
  socklen_t len = sizeof err;
  if ((bits & Event::Failed) && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = -1;
  if (err == 0) {
    onConnected(*job, s);
    return;
  }
  logDebug("connect fd failed (SO_ERROR={}), trying next candidate", err);
  job->lastError = connectError(err);
  inFlight_.erase(it);
  loop_.unwatch(s);
  closeSocket(s);
  std::erase(job->inFlight, s);
  if (job->staggerTimer) {
    loop_.cancelTimer(job->staggerTimer);
    job->staggerTimer = 0;
  }
  beginNext(*job);
}

void TcpDialer::onConnected(Job& job, Socket winner) {
  Completion done = std::move(job.done);
  if (job.staggerTimer) loop_.cancelTimer(job.staggerTimer);
  if (job.overallTimer) loop_.cancelTimer(job.overallTimer);
  for (Socket s : job.inFlight) {
    inFlight_.erase(s);
    loop_.unwatch(s);  // the winner too: its new owner watches it again
    if (s != winner) closeSocket(s);
  }
  auto stream = std::make_unique<TcpStream>(winner);
  for (const auto& [s, index] : job.started) {
    if (s != winner) continue;
    sockaddr_storage peer;
    if (job.candidates[index].toSockaddr(reinterpret_cast<sockaddr*>(&peer)) != 0)
      stream->setKnownAddresses(reinterpret_cast<sockaddr*>(&peer), nullptr);
  }
  jobs_.erase(job.id);
  done(StreamPtr(std::move(stream)));
}

void TcpDialer::finish(Job& job, Error e) {
  Completion done = std::move(job.done);
  if (job.staggerTimer) loop_.cancelTimer(job.staggerTimer);
  if (job.overallTimer) loop_.cancelTimer(job.overallTimer);
  for (Socket s : job.inFlight) {
    inFlight_.erase(s);
    loop_.unwatch(s);
    closeSocket(s);
  }
  jobs_.erase(job.id);
  done(e);
}

void TcpDialer::onOverallTimeout(uint64_t jobId) {
  Job* job = findJob(jobId);
  if (!job) return;
  job->overallTimer = 0;
  logDebug("connect overall timeout ({}ms), {} in-flight candidate(s) never connected", kOverallMs,
           job->inFlight.size());
  finish(*job, Error::Timeout);
}

}  // namespace quor
