// The process's record of live and recently finished connections: byte
// counts, peak speeds, close hooks and a bounded history for the control plane.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatch/conn_log.h"

namespace quor {

class ConnTable {
 public:
  struct Meta {
    std::string network;
    std::string inbound;
    std::string targetHost;
    std::string targetIp;
    uint16_t targetPort = 0;
    std::string sourceIp;
    uint16_t sourcePort = 0;
    std::string policy;
    std::vector<std::string> chain;
    std::string rule;
    std::string rulePayload;
    std::string process;
    std::string proto;
    uint32_t pid = 0;
    std::string processPath;
    std::string remote;
    std::string local;
    std::string iface;
    uint64_t startMs = 0;
    int64_t dialMs = -1;
    int64_t firstByteMs = -1;
    std::shared_ptr<ConnLog> log;
  };

  struct Entry {
    uint64_t id = 0;
    Meta meta;
    uint64_t upBytes = 0;
    uint64_t downBytes = 0;
    uint64_t startMs = 0;
    uint64_t peakUpBps = 0;
    uint64_t peakDownBps = 0;
    uint64_t lastTickMs = 0;
    uint64_t upAtTick = 0;
    uint64_t downAtTick = 0;
    uint64_t flushedUp = 0;
    uint64_t flushedDown = 0;
    std::string closeReason;
  };

  struct HistoryRecord {
    uint64_t seq = 0;
    Entry entry;
    int64_t endMs = 0;
    std::string closeReason;
    bool wentLive = false;
  };

  struct Detail {
    std::shared_ptr<ConnLog> log;
    int64_t ruleMs = -1;
    int64_t connectMs = -1;
    int64_t activeMs = -1;
  };

  using TrafficSink = std::function<void(const Meta&, uint64_t up, uint64_t down)>;

  explicit ConnTable(uint64_t historyCapacity);

  uint64_t add(Meta meta, std::function<void()> closeHook);
  uint64_t addFailed(Meta meta, std::string reason);
  void addUpload(uint64_t id, uint64_t n);
  void addDownload(uint64_t id, uint64_t n);
  void setCloseReason(uint64_t id, std::string_view reason);
  void setFirstPayload(uint64_t id, std::string_view label);
  void setRouteInfo(uint64_t id, std::string_view remote, std::string_view local, std::string_view iface);
  void setFirstByteMs(uint64_t id, int64_t ms);
  // The owning process, when its look-up answers after the entry was added.
  void setProcess(uint64_t id, uint32_t pid, std::string_view name, std::string_view path);
  void addNote(uint64_t id, const char* title, std::string text);
  void finish(uint64_t id);
  bool closeById(uint64_t id);
  uint64_t closeAll();
  int addCloseAllHook(std::function<uint64_t()> hook);
  void removeCloseAllHook(int id);
  void tick(uint64_t nowMonotonicMs);
  void flushDeltas();

  std::vector<Entry> active() const;
  std::optional<Detail> detail(uint64_t id, int64_t nowEpochMs) const;
  std::vector<HistoryRecord> recent(uint64_t afterSeq, uint64_t limit) const;
  uint64_t latestSeq() const { return nextSeq_ - 1; }
  const Entry* find(uint64_t id) const;

  uint64_t upTotal() const { return upTotal_; }
  uint64_t downTotal() const { return downTotal_; }
  uint64_t proxyTotal() const { return proxyTotal_; }
  uint64_t directTotal() const { return directTotal_; }

  // The next id to be handed out: id - 1 connections were recorded so far.
  uint64_t nextId() const { return nextId_; }
  size_t historySize() const { return history_.size(); }
  const HistoryRecord& historyAt(size_t i) const { return history_[i]; }

  void setTrafficSink(TrafficSink sink) { trafficSink = std::move(sink); }
  TrafficSink trafficSink;

 private:
  Entry makeEntry(Meta meta);
  uint64_t pushHistory(HistoryRecord rec);
  static void rateUpdate(Entry& e, uint64_t now);
  void flushEntry(Entry& e);

  std::unordered_map<uint64_t, Entry> live_;
  std::unordered_map<uint64_t, std::function<void()>> closeHooks_;
  std::unordered_map<int, std::function<uint64_t()>> closeAllHooks_;
  int nextCloseAllHookId_ = 1;
  uint64_t nextId_ = 1;
  uint64_t upTotal_ = 0;
  uint64_t downTotal_ = 0;
  uint64_t proxyTotal_ = 0;
  uint64_t directTotal_ = 0;
  uint64_t historyCapacity_;
  uint64_t nextSeq_ = 1;
  std::deque<HistoryRecord> history_;
};

}  // namespace quor
