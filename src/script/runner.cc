#include "script/runner.h"

#include "core/encoding.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/wall_clock.h"

namespace quor::script {

Runner::Runner(EventLoop& loop, std::unique_ptr<Host> host, Services* services, std::shared_ptr<Store> store)
    : loop_(loop), host_(std::move(host)), services_(services), store_(std::move(store)),
      alive_(std::make_shared<Runner*>(this)) {
  std::weak_ptr<Runner*> weak = alive_;
  host_->setSink([weak](uint64_t jobId, nlohmann::json message) {
    if (auto self = weak.lock()) (*self)->onMessage(jobId, message);
  });
}

Runner::~Runner() {
  for (auto& [id, job] : jobs_) {
    if (job.timeoutTimer) loop_.cancelTimer(job.timeoutTimer);
    for (auto& [call, timer] : job.sleepTimers) loop_.cancelTimer(timer);
  }
  jobs_.clear();
  alive_.reset();
  host_.reset();
}

void Runner::run(const Rule& rule, HttpInput input, Completion done) {
  if (runningCount_ >= kMaxRunningJobs && queue_.size() >= kMaxQueuedJobs) {
    logWarn("[Script] {} skipped: {} running, {} queued", rule.name, runningCount_, queue_.size());
    Outcome o;
    o.kind = Outcome::Skipped;
    done(std::move(o));
    return;
  }
  rule.lastRunMs = wallClockMs();
  const uint64_t id = ++lastJobId_;

  nlohmann::json in = nlohmann::json::object();
  if (rule.type != Cron) {
    in["request"] = {{"url", input.url}, {"method", input.method}, {"headers", headersToJson(input.requestHeaders)}};
    if (rule.type == HttpResponse)
      in["response"] = {{"status", input.status}, {"headers", headersToJson(input.responseHeaders)}};
    if (rule.requiresBody && input.body) {
      nlohmann::json& target = rule.type == HttpResponse ? in["response"] : in["request"];
      if (rule.binaryBodyMode) target["bodyBase64"] = base64Encode(*input.body);
      else target["body"] = *input.body;
    }
  }
  nlohmann::json script = {{"name", rule.name},
                           {"type", ruleTypeName(rule.type)},
                           {"source", rule.source},
                           {"debug", rule.debug},
                           {"binaryBodyMode", rule.binaryBodyMode}};
  if (!rule.argument.empty()) script["argument"] = rule.argument;
  nlohmann::json msg = {{"t", "run"},
                        {"job", id},
                        {"timeoutMs", rule.timeoutMs},
                        {"script", std::move(script)},
                        {"env",
                         {{"system", "Windows"},
                          {"quor-version", "quor-0.1"},
                          {"compat-version", "5.9.0"},
                          {"compat-build", "0"},
                          {"language", "zh-Hans"}}},
                        {"input", std::move(in)}};

  Job& job = jobs_[id];
  job.name = rule.name;
  job.type = rule.type;
  job.debug = rule.debug;
  job.requiresBody = rule.requiresBody;
  job.runMessage = dumpMessage(msg);
  job.callback = std::move(done);
  job.startMs = static_cast<int64_t>(monotonicMs());
  job.timeoutTimer = loop_.addTimer(rule.timeoutMs, [this, id] { onTimeout(id); });
  if (runningCount_ >= kMaxRunningJobs) queue_.push_back(id);
  else beginJob(id);
}

void Runner::beginJob(uint64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.running = true;
  ++runningCount_;
  host_->postRun(std::move(it->second.runMessage));
}

// The job is the one the host ran the sending script for; the "job" a
// message carries is the script's word and never picks another run.
void Runner::onMessage(uint64_t id, const nlohmann::json& msg) {
  if (!msg.is_object()) return;
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  std::string t = msg.contains("t") ? msg.at("t").get<std::string>() : std::string();
  Job& job = it->second;
  if (t == "done") {
    finish(id, parseOutcome(msg, job.type, job.requiresBody));
  } else if (t == "call") {
    std::string op = msg.contains("op") ? msg.at("op").get<std::string>() : std::string();
    uint64_t callId = msg.contains("call") ? msg.at("call").get<uint64_t>() : 0;
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& args = msg.contains("args") && msg.at("args").is_object() ? msg.at("args") : kEmpty;
    if (op == "log") onLog(job, args);
    else RunnerOps::onCall(*this, id, job, op, callId, args);
  }
}

void Runner::onLog(Job& job, const nlohmann::json& args) {
  std::string text = args.contains("msg") ? args["msg"].get<std::string>() : std::string();
  if (text.size() > kMaxLogBytes) text.resize(kMaxLogBytes);
  logInfo("[Script] {}: {}", job.name, text);
  if (job.debug && job.logLines.size() < kMaxKeptLogLines) job.logLines.push_back(std::move(text));
}

void Runner::onTimeout(uint64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.timeoutTimer = 0;
  if (it->second.running) {
    host_->abortJob(id);
  } else {
    for (auto q = queue_.begin(); q != queue_.end(); ++q)
      if (*q == id) {
        queue_.erase(q);
        break;
      }
  }
  Outcome o;
  o.kind = Outcome::Timeout;
  finish(id, std::move(o));
}

void Runner::finish(uint64_t id, Outcome outcome) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  Job job = std::move(it->second);
  jobs_.erase(it);
  if (job.timeoutTimer) loop_.cancelTimer(job.timeoutTimer);
  for (auto& [call, timer] : job.sleepTimers) loop_.cancelTimer(timer);
  if (job.running) --runningCount_;
  while (runningCount_ < kMaxRunningJobs && !queue_.empty()) {
    uint64_t next = queue_.front();
    queue_.pop_front();
    auto n = jobs_.find(next);
    if (n == jobs_.end() || n->second.running) continue;  // ended while queued
    beginJob(next);
  }
  outcome.durationMs = static_cast<int64_t>(monotonicMs()) - job.startMs;
  outcome.logs = std::move(job.logLines);
  if (outcome.kind != Outcome::Ok)
    logWarn("[Script] {} failed: {}", job.name, outcome.kind == Outcome::Timeout ? std::string("timeout") : outcome.error);
  if (job.callback) job.callback(std::move(outcome));
}

void Runner::sendReply(uint64_t jobId, uint64_t callId, bool ok, const nlohmann::json& data,
                       const std::string& error) {
  if (!jobs_.count(jobId)) return;
  nlohmann::json m = {{"t", "reply"}, {"job", jobId}, {"call", callId}, {"ok", ok}};
  if (ok) m["data"] = data;
  else m["error"] = error;
  host_->postReply(dumpMessage(m));
}

}  // namespace quor::script
