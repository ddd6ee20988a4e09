#include <cmath>

#include "core/encoding.h"
#include "core/log.h"
#include "script/runner.h"

namespace quor::script {

namespace {

constexpr int64_t kMaxSleepMs = 86400000;
constexpr size_t kMaxRequestBody = 33554432;

std::string text(const nlohmann::json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it == args.end() ? fallback : it->get<std::string>();
}

bool boolean(const nlohmann::json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  return it == args.end() ? fallback : it->get<bool>();
}

// Well-formed UTF-8: no overlong forms, surrogates, values above U+10FFFF or cut sequences.
bool isUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

void RunnerOps::sleepCall(Runner& runner, uint64_t jobId, Runner::Job& job, uint64_t callId,
                          const nlohmann::json& args) {
  if (job.sleepTimers.size() >= kMaxSleepTimersPerJob) {
    runner.sendReply(jobId, callId, false, {}, "too many timers");
    return;
  }
  int64_t ms = 0;
  if (auto m = args.find("ms"); m != args.end()) {
    if (m->is_number_unsigned()) ms = static_cast<int64_t>(std::min<uint64_t>(m->get<uint64_t>(), kMaxSleepMs));
    else if (m->is_number_integer()) ms = m->get<int64_t>();
    else if (m->is_number_float()) {
      double d = m->get<double>();
      ms = !(d > 0) ? 0 : d >= static_cast<double>(kMaxSleepMs) ? kMaxSleepMs : static_cast<int64_t>(d);
    } else {
      (void)m->get<int64_t>();  // not a number: a type error ends the message
    }
  }
  ms = std::clamp<int64_t>(ms, 0, kMaxSleepMs);
  uint64_t timer = runner.loop_.addTimer(static_cast<uint32_t>(ms), [alive = std::weak_ptr<Runner*>(runner.alive_), jobId, callId] {
    auto self = alive.lock();
    if (!self) return;
    Runner& r = **self;
    auto it = r.jobs_.find(jobId);
    if (it == r.jobs_.end()) return;
    it->second.sleepTimers.erase(callId);
    r.sendReply(jobId, callId, true, nlohmann::json::object(), {});
  });
  job.sleepTimers[callId] = timer;
}

void RunnerOps::onCall(Runner& runner, uint64_t jobId, Runner::Job& job, const std::string& op, uint64_t callId,
                       const nlohmann::json& args) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (op == "sleep") {
    sleepCall(runner, jobId, job, callId, args);
  } else if (op == "store.write") {
    std::string key = text(args, "key");
    bool ok = false;
    if (runner.store_ && Store::validKey(key)) {
      auto v = args.find("value");
      if (v == args.end() || v->is_null()) ok = runner.store_->remove(key);
      else if (v->is_string()) ok = runner.store_->write(key, v->get_ref<const std::string&>());
    }
    if (ok) {
      runner.sendReply(jobId, callId, true, kEmpty, {});
    } else {
      logWarn("[Script] {}: $persistentStore.write('{}') failed", job.name, key.substr(0, 64));
      runner.sendReply(jobId, callId, false, {}, "store write failed");
    }
  } else if (op == "notify") {
    std::string title = text(args, "title"), subtitle = text(args, "subtitle"), body = text(args, "body");
    std::string url;
    if (auto o = args.find("options"); o != args.end() && o->is_object()) {
      for (const char* k : {"url", "openUrl", "open-url"}) {
        auto u = o->find(k);
        if (u != o->end() && u->is_string()) {
          url = u->get<std::string>();
          break;
        }
      }
    }
    logInfo("[Script] {} notification: {}{}{}", job.name, title, subtitle.empty() ? "" : " | " + subtitle,
            body.empty() ? "" : " | " + body);
    if (runner.services_) runner.services_->notify(job.name, title, subtitle, body, url);
  } else if (op == "http") {
    if (!runner.services_) {
      runner.sendReply(jobId, callId, false, {}, "$httpClient is not available");
      return;
    }
    if (job.httpInFlight >= kMaxHttpInFlightPerJob) {
      runner.sendReply(jobId, callId, false, {}, "too many concurrent requests");
      return;
    }
    HttpCall call;
    call.method = text(args, "method", "GET");
    call.url = text(args, "url");
    uint64_t ignored = 0;
    call.headers = headersFromJson(args, ignored).value_or(HeaderPairs{});
    call.body = bodyFromJson(args).value_or(std::string());
    if (auto t = args.find("timeout"); t != args.end() && t->is_number()) {
      double s = t->get<double>();
      if (s > 0) call.timeoutMs = static_cast<uint32_t>(std::min(s, 3600.0) * 1000.0);
    }
    call.policy = text(args, "policy");
    call.insecure = boolean(args, "insecure", false);
    call.autoRedirect = boolean(args, "autoRedirect", true);
    call.maxResponseBytes = 0;
    const bool binary = boolean(args, "binaryMode", false);
    if (call.url.empty()) {
      runner.sendReply(jobId, callId, false, {}, "missing url");
      return;
    }
    if (call.url.find_first_of(std::string_view("\0\r\n ", 4)) != std::string::npos || call.body.size() > kMaxRequestBody) {
      runner.sendReply(jobId, callId, false, {}, "invalid request");
      return;
    }
    ++job.httpInFlight;
    std::weak_ptr<Runner*> alive = runner.alive_;
    runner.services_->http(std::move(call), [alive, jobId, callId, binary](bool ok, HttpReply reply, std::string error) {
      auto self = alive.lock();
      if (!self) return;
      Runner& r = **self;
      auto it = r.jobs_.find(jobId);
      if (it == r.jobs_.end()) return;
      --it->second.httpInFlight;
      if (!ok) {
        r.sendReply(jobId, callId, false, {}, error.empty() ? "request failed" : error);
        return;
      }
      nlohmann::json data = {{"status", reply.status}, {"headers", headersToJson(reply.headers)}};
      if (!binary && isUtf8(reply.body)) data["body"] = std::move(reply.body);
      else data["bodyBase64"] = base64Encode(reply.body);
      r.sendReply(jobId, callId, true, data, {});
    });
  } else {
    runner.sendReply(jobId, callId, false, {}, "unsupported: " + op);
  }
}

}  // namespace quor::script
