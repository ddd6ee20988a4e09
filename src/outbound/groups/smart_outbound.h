// The smart group: every connection goes to the member its own measurements
// score best (or the one that last served the host), a slow first attempt is
// raced against the next best, a failed one falls back at once, and every dial
// and background probe feeds the member statistics. See SMART.md here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/endpoint.h"
#include "core/error.h"
#include "core/event_loop.h"
#include "outbound/groups/group_settings.h"
#include "outbound/outbound.h"
#include "outbound/outbound_index.h"

namespace quor {

class HttpClient;
class DeferredDialer;
struct HttpClientResponse;

class SmartOutbound final : public Outbound {
 public:
  static constexpr uint64_t kStaleMs = 900000;
  static constexpr size_t kMaxSticky = 4096;
  static constexpr uint32_t kMinRaceDelayMs = 2000;
  static constexpr int32_t kMaxAttempts = 3;
  static constexpr size_t kProbesPerRound = 8;
  static constexpr uint64_t kMaxProbesInFlight = 16;
  static constexpr uint32_t kProbeTimeoutMs = 5000;
  static constexpr uint64_t kLogIntervalMs = 10000;
  static constexpr int64_t kProfileMaxAgeMs = 21600000;

  struct MemberState {
    uint32_t ewma = 0;
    uint32_t fails = 0;
    uint64_t lastFail = 0;
    uint64_t lastSuccess = 0;
    uint64_t attempts = 0;
    uint64_t failures = 0;
    double factor = 1.0;
    uint64_t lastLog = 0;
  };

  struct MemberStatRow {
    std::string name;
    uint32_t ewmaMs = 0;
    double penalty = 1.0;
    double priority = 1.0;
    double staleness = 1.0;
    double score = 0.0;
    uint32_t consecFail = 0;
    uint64_t conns = 0;
    uint64_t fails = 0;
    uint64_t lastSuccess = 0;
    uint64_t lastFail = 0;
  };

  // What a successful dial leaves for its VerifyStream to take back.
  struct OkMark {
    std::string member;
    uint32_t failsBefore = 0;
    uint64_t lastSuccessBefore = 0;
    uint64_t lastSuccessSet = 0;
    std::string key;
  };

  using Profile = std::map<std::string, std::string>;
  using MemberDone = std::function<void(Result<StreamPtr>, bool inside)>;
  // One member delay test of testMembers, by member name (the test finds the
  // outbound when it starts: a reload may have replaced it meanwhile); calls
  // back once with ms, negative on failure.
  using MemberTest = std::function<void(const std::string&, std::function<void(int32_t)>)>;

  SmartOutbound(std::string name, std::vector<std::string> configured);
  ~SmartOutbound() override;

  // Outbound
  void dial(const Endpoint& target, Completion done) override { dialTraced(target, std::move(done), nullptr); }
  // Appends the member that carried the connection (a sticky hit, a race
  // winner or a fallback, not necessarily the best one) and its own path.
  void dialTraced(const Endpoint& target, Completion done, std::vector<std::string>* path) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override;
  std::string_view current() const override { return bestMemberName(); }

  // Members, statistics, profile.
  size_t buildMembers(const OutboundIndex& index);
  size_t rebuildMembers(const OutboundIndex& index);
  size_t restoreProfile(const Profile& profile);
  Profile saveProfile() const;
  std::vector<MemberStatRow> memberStats() const;
  uint64_t stickyCount() const { return sticky_.size(); }
  std::string_view bestMemberName() const;

  double penalty(uint64_t k, uint64_t now) const;
  double score(uint64_t k, uint64_t now) const;
  std::optional<uint64_t> bestIndex() const;
  std::vector<uint64_t> rankMembers() const;
  std::optional<uint64_t> stickyLookup(const std::string& key);
  void stickyRemember(const std::string& key, uint64_t k);
  void stickyFail(const std::string& key, uint64_t k);
  void noteBest(uint64_t k);
  void recordSuccess(uint64_t k, uint64_t ms, bool inside);
  void recordFailure(uint64_t k);
  bool allowLog(uint64_t k);

  // Start, probing, pause.
  void startProfiling(EventLoop& loop, SmartSlotSettings settings);
  void pause();
  void resume();
  void stopProbing();
  // Tests every member with at most kMaxProbesInFlight tests running; done
  // gets (name, delay) in member order. The statistics are not touched.
  void testMembers(MemberTest test, std::function<void(const std::string&, int32_t)> progress,
                   std::function<void(std::vector<std::pair<std::string, int32_t>>)> done);

  bool singlePoint = false;

  const std::vector<std::string>& configuredMembers() const { return configured_; }
  const std::vector<std::string>& memberNames() const { return memberNames_; }
  const std::vector<Outbound*>& members() const { return members_; }
  const std::vector<MemberState>& states() const { return states_; }
  std::vector<MemberState>& mutableStates() { return states_; }
  bool paused() const { return paused_; }
  bool probeTimerArmed() const { return probeTimer_ != 0; }
  uint64_t probesInFlight() const { return probesInFlight_; }
  const std::string& probeUrl() const { return probeUrl_; }

  static std::string stickyKey(const Endpoint& target);
  // 0.7 x old + 0.3 x sample, truncated, at least 1; in integers so that
  // 0.7 + 30.3 gives 31, not 30.999....
  static uint32_t smoothEwma(uint32_t old, uint32_t sample) {
    return std::max<uint32_t>(1, static_cast<uint32_t>((7ull * old + 3ull * sample) / 10));
  }

 private:
  struct StickyEntry {
    uint64_t member = 0;
    uint32_t failures = 0;
    std::list<std::string>::iterator pos;
  };
  // One raced dial, shared by the dial, its race timer and its attempts.
  struct DialCtx {
    Endpoint target;
    std::string key;
    Completion completion;
    std::vector<uint64_t> candidates;
    uint64_t cursor = 0;
    std::vector<std::pair<uint64_t, uint64_t>> pending;  // member, start
    int32_t attempts = 0;
    uint64_t raceTimer = 0;
    bool done = false;
    Error lastError = Error::Route;
    uint64_t primary = 0;
    uint64_t id = 0;
    std::vector<std::string>* path = nullptr;  // lives as long as completion
  };
  using Trail = std::shared_ptr<std::vector<std::string>>;  // one attempt's path below its member
  struct Probe {
    uint64_t start = 0;
    uint64_t dialMs = 0;
    bool inside = false;
    bool dialed = false;
  };
  struct TestJob {
    MemberTest test;
    std::function<void(const std::string&, int32_t)> progress;
    std::function<void(std::vector<std::pair<std::string, int32_t>>)> done;
    std::vector<std::string> names;
    std::vector<int32_t> delays;
    uint64_t next = 0;
    uint64_t inFlight = 0;
    uint64_t remaining = 0;
    bool pumping = false;
    bool repump = false;
  };

  void computeFactors();
  double staleness(const MemberState& s, uint64_t now) const;
  double scoreAt(const MemberState& s, uint64_t now) const;
  void stickyErase(std::unordered_map<std::string, StickyEntry>::iterator it);

  void dialMember(uint64_t k, const Endpoint& target, MemberDone fn, std::vector<std::string>* path = nullptr);
  void startAttempt(const std::shared_ptr<DialCtx>& ctx, uint64_t k);
  void armRace(const std::shared_ptr<DialCtx>& ctx, uint64_t primary);
  void onAttemptDone(const std::shared_ptr<DialCtx>& ctx, uint64_t k, uint64_t start, Result<StreamPtr> r,
                     bool inside, const Trail& trail);
  void finishDial(const std::shared_ptr<DialCtx>& ctx, Result<StreamPtr> r);
  OkMark makeOkMark(uint64_t k, const std::string& key) const;
  StreamPtr verifyWrap(StreamPtr stream, OkMark mark);
  void onVerifyFailed(const OkMark& mark, Error e);
  const std::string& memberName(uint64_t k) const;

  void scheduleProbe();
  void reprobeRound();
  void pumpProbes();
  void probeOne(uint64_t k);
  void onProbeDone(uint64_t k, const std::shared_ptr<Probe>& probe, Result<HttpClientResponse> r);
  static void pumpTests(const std::shared_ptr<TestJob>& job);

  std::string name_;
  std::vector<std::string> configured_;
  std::vector<std::string> memberNames_;
  std::vector<Outbound*> members_;
  std::vector<MemberState> states_;
  std::string lastBest_;
  EventLoop* loop_ = nullptr;
  std::vector<PolicyPriorityEntry> priorities_;
  std::string probeHost_;
  uint16_t probePort_ = 80;
  std::string probeUrl_;
  uint32_t intervalMs_ = 60000;
  uint64_t probeTimer_ = 0;
  bool paused_ = false;
  uint64_t reprobeCursor_ = 0;
  uint64_t probesInFlight_ = 0;
  std::unique_ptr<HttpClient> client_;
  std::list<uint64_t> probeQueue_;
  bool pumping_ = false;
  bool repump_ = false;
  std::unordered_map<std::string, StickyEntry> sticky_;
  std::list<std::string> recency_;  // front: least recently used
  // Raced dials whose caller has not been answered yet, so a dying group can
  // still answer them.
  uint64_t nextDialId_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<DialCtx>> openDials_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor
