// The select, url-test, fallback and load-balance groups: members resolved
// late against the outbound table, every dial forwarded to one member (the
// selected one, or one picked per connection), and latency rounds that feed
// per-member delays and move the selection by the mode's rule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_loop.h"
#include "outbound/dialer_adapters.h"
#include "outbound/groups/group_settings.h"
#include "outbound/groups/load_balancer.h"
#include "outbound/outbound.h"
#include "outbound/outbound_index.h"

namespace quor {

class HttpClient;

class SelectorOutbound final : public Outbound {
 public:
  static constexpr uint64_t kMaxInFlight = 16;
  static constexpr int32_t kMaxVerifications = 3;
  // The largest delay the per-member lists hold: a success never reads as -1.
  static constexpr int32_t kMaxDelay = INT32_MAX;

  using DoneCallback = std::function<void()>;
  using ProgressCallback = std::function<void(const std::string& member, int32_t delayMs)>;

  struct TestRound {
    uint64_t nextIndex = 0;
    uint64_t inFlight = 0;
    std::vector<int32_t> delays;
    DoneCallback done;
    ProgressCallback progress;
    std::string urlOverride;
    uint32_t timeoutMs = 0;
    std::vector<std::unique_ptr<OutboundDialer>> probeDialers;
    bool pumping = false;
    bool repump = false;
    bool finished = false;
    bool cancelled = false;
    std::vector<bool> tunnelMeasured;
    std::vector<bool> verified;
    int32_t verifications = 0;
    bool bestEstablishedAtStart = false;
    // The members the round started with. A reload re-points them by name
    // (null once a member left the group) but never grows the list.
    std::vector<std::string> memberNames;
    std::vector<Outbound*> members;
  };

  SelectorOutbound(std::string name, std::vector<std::string> configured, SelectorMode mode, LbStrategy strategy);
  ~SelectorOutbound() override;

  // Outbound
  void dial(const Endpoint& target, Completion done) override { dialTraced(target, std::move(done), nullptr); }
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override;
  void dialTraced(const Endpoint& target, Completion done, std::vector<std::string>* path) override;
  std::string_view current() const override;

  // Members and selection.
  void buildMembers(const OutboundIndex& index);
  void rebuildMembers(const OutboundIndex& index);
  std::string_view selectedName() const;
  std::string_view savedSelection() const;
  bool restoreSelection(std::string_view member);
  bool select(std::string_view member);
  bool isAlive(uint64_t i) const;

  // Latency rounds.
  void configure(EventLoop& loop, const SelectorSettings& settings);
  void testNow(DoneCallback done, std::string urlOverride, uint32_t timeoutMs, ProgressCallback progress);
  bool cancelRound();
  void pause();
  void resume();
  void stopTesting();
  // The control plane sets the loop before a manual test of an unconfigured group.
  void setEventLoop(EventLoop* loop) { loop_ = loop; }
  EventLoop* eventLoop() const { return loop_; }

  // Read by the control plane, the state saver and tests.
  const std::vector<std::string>& configuredMembers() const { return configured_; }
  const std::vector<std::string>& memberNames() const { return memberNames_; }
  const std::vector<Outbound*>& members() const { return members_; }
  const std::vector<int32_t>& delays() const { return delays_; }
  const std::vector<uint32_t>& failures() const { return failures_; }
  const std::vector<int32_t>& lastGoodDelays() const { return lastGood_; }
  const SelectorSettings& settings() const { return settings_; }
  SelectorMode mode() const { return settings_.mode; }
  uint64_t selectedIndex() const { return selected_; }
  uint64_t lastRoundMs() const { return lastRound_; }
  bool roundRunning() const { return round_ != nullptr; }
  bool paused() const { return paused_; }
  bool retired() const { return retired_; }
  bool timerArmed() const { return timer_ != 0; }
  std::string formatDelay(uint64_t i) const;

 private:
  void resetMemberState();
  void noteUse();
  bool holding(uint64_t i) const;
  std::optional<int32_t> effectiveDelay(uint64_t i) const;
  void ensureClient();
  void startRound(DoneCallback done, std::string urlOverride, uint32_t timeoutMs, ProgressCallback progress);
  void pump(const std::shared_ptr<TestRound>& round);
  void onProbeResult(const std::shared_ptr<TestRound>& round, uint64_t i, int32_t delay, bool tunnel);
  void finishRound(const std::shared_ptr<TestRound>& round);
  void evaluateRound(const std::shared_ptr<TestRound>& round);
  void verifyThenFinish(const std::shared_ptr<TestRound>& round, uint64_t i);
  void alignRound(TestRound& round);
  void repointRound(TestRound& round);
  void startFirstRound();
  void scheduleNext();
  void onTimer();
  std::string probeUrl(const TestRound& round, uint64_t i) const;

  std::string name_;
  std::vector<std::string> configured_;
  std::vector<std::string> memberNames_;
  std::vector<Outbound*> members_;
  std::vector<int32_t> delays_;
  std::vector<uint32_t> failures_;
  std::vector<int32_t> lastGood_;
  uint64_t lastUse_ = 0;
  uint64_t lastRound_ = 0;
  uint64_t selected_ = 0;
  bool bestEstablished_ = false;
  LoadBalancer balancer_;
  EventLoop* loop_ = nullptr;
  SelectorSettings settings_;
  uint64_t timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<TestRound> round_;
  bool retired_ = false;
  bool paused_ = false;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace quor
