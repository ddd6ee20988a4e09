#include "script/quickjs_host.h"

#include <quickjs/quickjs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cpu_relax.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "script/prelude.h"
#include "script/quickjs_allocator.h"

namespace quor::script {

namespace {

constexpr size_t kMaxStackBytes = 262144;
constexpr const char* kOutOfMemory = "InternalError: out of memory";
// The file name engine messages give a user script (as an indirect eval would).
constexpr const char* kScriptFile = "<input>";
// Engines kept for later jobs once a job's context is gone. One that still
// holds objects or promise jobs, or grew past the byte bound, is freed.
constexpr size_t kMaxIdleRuntimes = 8;
constexpr int64_t kMaxIdleRuntimeBytes = 1 << 20;
// Compiled user scripts kept by their source text.
constexpr size_t kMaxCachedScripts = 64;
constexpr size_t kMaxCachedScriptBytes = 16u << 20;
// A context prepared while the worker is idle may spend this long on the prelude.
constexpr uint64_t kWarmDeadlineMs = 5000;
// After a message the worker watches the queue this long before it sleeps:
// a message that comes within it starts without a thread wake-up.
constexpr uint64_t kSpinNs = 30000;

struct Message {
  int32_t kind = 0;  // 0 run, 1 reply, 2 abort
  std::string text;
  uint64_t jobId = 0;
};

// What one job has posted to the loop and the loop has not yet delivered.
// Shared with the posted tasks, which may outlive the host.
struct Backlog {
  std::atomic<bool> aborted{false};
  std::mutex mutex;
  std::condition_variable drained;
  uint64_t messages = 0;
  uint64_t bytes = 0;

  void wake() {
    { std::lock_guard<std::mutex> g(mutex); }
    drained.notify_all();
  }
};

// The run message's top-level "job" and "timeoutMs", read without building
// the document (it carries the script and the hooked message).
struct RunFields final : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  bool object = false;
  int field = 0;  // 1 "job", 2 "timeoutMs": the value that comes next
  std::optional<uint64_t> job, timeoutMs;
  bool jobOfOtherType = false;

  bool scalar() {
    if (depth == 1 && field == 1) jobOfOtherType = true;
    field = 0;
    return true;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth == 1 && field == 1) job = v;
    if (depth == 1 && field == 2) timeoutMs = v;
    field = 0;
    return true;
  }
  bool start_object(std::size_t) override {
    scalar();
    if (depth++ == 0) object = true;
    return true;
  }
  bool start_array(std::size_t) override {
    scalar();
    ++depth;
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool end_array() override { return --depth, true; }
  bool key(string_t& k) override {
    field = depth != 1 ? 0 : k == "job" ? 1 : k == "timeoutMs" ? 2 : 0;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The four hex digits of a "\\uXXXX" escape at s[i], -1 when there is none.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// JSON text with every lone surrogate made U+FFFD: escaped ("\\ud800", as
// JSON.stringify writes one) or raw (the engine's three-byte form of one). The
// parser rejects either, and with it the whole message.
std::string replaceLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const int unit = escapedUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapedUnit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(s.substr(i, 2));  // whole, so an escaped backslash never starts an escape
        i += 2;
      }
    } else if (c == 0xED && i + 2 < s.size() && continuation(s[i + 1]) && static_cast<unsigned char>(s[i + 1]) >= 0xA0 &&
               continuation(s[i + 2])) {
      out += "\xEF\xBF\xBD";
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The host's own done message, with invalid UTF-8 of the text replaced.
nlohmann::json doneMessage(uint64_t job, const std::string& error) {
  nlohmann::json m = {{"t", "done"}, {"job", job}, {"result", nullptr}, {"error", error}};
  return nlohmann::json::parse(m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<uint8_t> writeCode(JSContext* ctx, JSValueConst fn) {
  size_t size = 0;
  uint8_t* p = JS_WriteObject(ctx, &size, fn, JS_WRITE_OBJ_BYTECODE);
  if (!p) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  std::vector<uint8_t> code(p, p + size);
  js_free(ctx, p);
  return code;
}

// Like the engine's own interrupt: the script cannot catch it.
JSValue throwInterrupted(JSContext* ctx) {
  JS_ThrowInternalError(ctx, "interrupted");
  JSValue e = JS_GetException(ctx);
  JS_SetUncatchableError(ctx, e, 1);
  return JS_Throw(ctx, e);
}

}  // namespace

struct QuickJsHost::JobContext {
  Impl* host = nullptr;
  uint64_t jobId = 0;  // 0 while prepared ahead of its run message
  JSRuntime* runtime = nullptr;
  JSContext* context = nullptr;
  uint64_t deadline = 0;
  bool done = false;
  std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();

  ~JobContext() {
    if (context) JS_FreeContext(context);
    if (runtime) JS_FreeRuntime(runtime);
  }
};

struct QuickJsHost::Impl {
  Impl(EventLoop& l, uint64_t limit) : loop(l), memoryLimit(limit) {}

  struct CachedScript {
    std::vector<uint8_t> code;
    uint64_t lastUse = 0;
  };

  EventLoop& loop;
  uint64_t memoryLimit;
  // Before every holder of a runtime, so that it outlives them all.
  JsBlockCache blocks;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<Store> store;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Message> queue;
  std::unordered_set<uint64_t> abortedJobs;
  // The backlog of every job that has started and not yet been freed, so an
  // abort or shutdown reaches a script waiting for the loop.
  std::unordered_map<uint64_t, std::shared_ptr<Backlog>> live;
  bool stop = false;
  bool started = false;
  std::thread worker;
  std::atomic<bool> stopping{false};
  // The queue is not empty or `stop` is set; read without the mutex by the spin.
  std::atomic<bool> pending{false};
  std::unordered_map<uint64_t, std::unique_ptr<JobContext>> jobs;
  std::atomic<size_t> liveCount{0};
  JobContext* current = nullptr;

  // Worker only: engines to reuse, the next job's context made ahead with the
  // prelude already run, and compiled code.
  std::vector<JSRuntime*> idle;
  std::unique_ptr<JobContext> warm;
  std::vector<uint8_t> preludeCode;
  std::unordered_map<std::string, CachedScript> scripts;
  size_t scriptBytes = 0;
  uint64_t useClock = 0;

  void enqueue(Message m) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (m.kind == 2) {
        if (!started) return;  // nothing can be running
        abortedJobs.insert(m.jobId);
        if (auto it = live.find(m.jobId); it != live.end()) {
          it->second->aborted.store(true);
          it->second->wake();
        }
      }
      queue.push_back(std::move(m));
      pending.store(true, std::memory_order_release);
      if (!started) {
        worker = std::thread([this] { run(); });
        started = true;
      }
    }
    wake.notify_one();
  }

  void shutdown() {
    stopping.store(true);  // first: a script waiting for the loop checks it when woken
    {
      std::lock_guard<std::mutex> g(mutex);
      stop = true;
      pending.store(true, std::memory_order_release);
      for (auto& [id, backlog] : live) backlog->wake();
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
  }

  void spinForMessage() {
    const uint64_t until = monotonicNs() + kSpinNs;
    while (!pending.load(std::memory_order_acquire) && monotonicNs() < until) cpuRelax();
  }

  void run() {
    bool worked = false;
    while (true) {
      Message m;
      if (worked) spinForMessage();
      worked = true;
      {
        std::unique_lock<std::mutex> lk(mutex);
        wake.wait(lk, [this] { return stop || !queue.empty(); });
        if (stop) {
          lk.unlock();
          jobs.clear();
          liveCount.store(0);
          warm.reset();
          for (JSRuntime* rt : idle) JS_FreeRuntime(rt);
          idle.clear();
          return;
        }
        m = std::move(queue.front());
        queue.pop_front();
        pending.store(!queue.empty() || stop, std::memory_order_release);
      }
      if (m.kind == 0) {
        startJob(m.text);
      } else if (m.kind == 1) {
        deliverReply(m.text);
      } else {
        std::unique_ptr<JobContext> gone;
        {
          std::lock_guard<std::mutex> g(mutex);
          abortedJobs.erase(m.jobId);
          if (auto it = jobs.find(m.jobId); it != jobs.end()) {
            gone = std::move(it->second);
            jobs.erase(it);
          }
        }
        freeJob(std::move(gone));
      }
      liveCount.store(jobs.size());
      bool idleNow;
      {
        std::lock_guard<std::mutex> g(mutex);
        idleNow = queue.empty() && !stop;
      }
      if (idleNow && !warm) prepareWarm();
    }
  }

  JSRuntime* takeRuntime() {
    if (!idle.empty()) {
      JSRuntime* rt = idle.back();
      idle.pop_back();
      JS_UpdateStackTop(rt);  // the stack bound counts from where the job runs
      return rt;
    }
    JSRuntime* rt = JS_NewRuntime2(&JsBlockCache::kFunctions, &blocks);
    if (!rt) return nullptr;
    JS_SetMemoryLimit(rt, memoryLimit);
    JS_SetMaxStackSize(rt, kMaxStackBytes);
    JS_SetInterruptHandler(rt, &Impl::interrupt, this);
    return rt;
  }

  // A runtime whose only context is gone goes back to the pool when nothing
  // of that context is left in it: no object and no pending promise job
  // (which would run in the next job's turn).
  void recycle(JSRuntime* rt) {
    if (!stopping.load() && idle.size() < kMaxIdleRuntimes) {
      JS_RunGC(rt);
      if (!JS_IsJobPending(rt)) {
        JSMemoryUsage u;
        JS_ComputeMemoryUsage(rt, &u);
        if (u.obj_count == 0 && u.malloc_size <= kMaxIdleRuntimeBytes) {
          idle.push_back(rt);
          return;
        }
      }
    }
    JS_FreeRuntime(rt);
  }

  void freeJob(std::unique_ptr<JobContext> job) {
    if (!job) return;
    {
      std::lock_guard<std::mutex> g(mutex);
      auto it = live.find(job->jobId);
      if (it != live.end() && it->second == job->backlog) live.erase(it);
    }
    if (job->context) {
      JS_SetContextOpaque(job->context, nullptr);
      JS_FreeContext(job->context);
      job->context = nullptr;
    }
    if (job->runtime) {
      recycle(job->runtime);
      job->runtime = nullptr;
    }
  }

  // Waits until the job's backlog has room for a message of `size` bytes;
  // false when the job is aborted, the host stops or the deadline passes.
  // The flags are checked on every message too: a script whose loop spends
  // its time in posting reaches the engine's own interrupt check only rarely
  // (the runner's time limit aborts it).
  bool waitForRoom(JobContext& job, uint64_t size) {
    Backlog& b = *job.backlog;
    std::unique_lock<std::mutex> lk(b.mutex);
    while (true) {
      if (stopping.load() || b.aborted.load()) return false;
      if (b.messages == 0 || (b.messages < kMaxQueuedMessagesPerJob && b.bytes + size <= kMaxQueuedBytesPerJob))
        return true;
      const uint64_t now = monotonicMs();
      if (now >= job.deadline) return false;
      b.drained.wait_for(lk, std::chrono::milliseconds(job.deadline - now));
    }
  }

  void emit(JobContext& job, nlohmann::json message, uint64_t size) {
    std::shared_ptr<Backlog> backlog = job.backlog;
    {
      std::lock_guard<std::mutex> g(backlog->mutex);
      ++backlog->messages;
      backlog->bytes += size;
    }
    std::weak_ptr<Sink> weak = sink;
    loop.post([weak, backlog, size, id = job.jobId, message = std::move(message)]() mutable {
      {
        std::lock_guard<std::mutex> g(backlog->mutex);
        --backlog->messages;
        backlog->bytes -= size;
      }
      backlog->drained.notify_all();
      auto s = weak.lock();
      if (s && *s) (*s)(id, std::move(message));
    });
  }

  void emitDone(JobContext& job, const std::string& error) {
    emit(job, doneMessage(job.jobId, error), error.size() + 48);
  }

  static int interrupt(JSRuntime*, void* opaque) {
    auto* impl = static_cast<Impl*>(opaque);
    JobContext* cur = impl->current;
    if (!cur || impl->stopping.load() || cur->backlog->aborted.load()) return 1;
    return monotonicMs() >= cur->deadline ? 1 : 0;
  }

  static std::string exceptionText(JSContext* ctx) {
    JSValue e = JS_GetException(ctx);
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx, &len, e);
    std::string text = s ? std::string(s, len) : std::string(kOutOfMemory);
    if (s) JS_FreeCString(ctx, s);
    else JS_FreeValue(ctx, JS_GetException(ctx));  // the conversion's own failure
    JS_FreeValue(ctx, e);
    return text;
  }

  // True once the job has ended.
  bool settle(JobContext& job, JSValue result) {
    bool failed = JS_IsException(result);
    if (!failed) {
      JS_FreeValue(job.context, result);
      while (!job.done && JS_IsJobPending(job.runtime)) {
        JSContext* c = nullptr;
        if (JS_ExecutePendingJob(job.runtime, &c) < 0) {
          failed = true;
          break;
        }
      }
      if (!failed) return job.done;
    }
    std::string text = exceptionText(job.context);
    if (!job.done && !job.backlog->aborted.load() && !stopping.load()) {
      if (monotonicMs() >= job.deadline) text = "timeout";
      emitDone(job, text);
    }
    job.done = true;
    return true;
  }

  bool callGlobal(JobContext& job, const char* name, const std::string& text) {
    JSContext* ctx = job.context;
    JSValue str = JS_NewStringLen(ctx, text.data(), text.size());
    if (JS_IsException(str)) return settle(job, str);
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue fn = JS_GetPropertyStr(ctx, global, name);
    JSValue r = JS_Call(ctx, fn, global, 1, &str);
    JS_FreeValue(ctx, fn);
    JS_FreeValue(ctx, str);
    JS_FreeValue(ctx, global);
    return settle(job, r);
  }

  // The job's identity and whether a message ends it come from the engine
  // that sent it and from a full parse, never from what the text claims.
  static JSValue jsPost(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto* job = static_cast<JobContext*>(JS_GetContextOpaque(ctx));
    if (!job || argc < 1) return JS_UNDEFINED;
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx, &len, argv[0]);
    if (!s) return JS_EXCEPTION;
    if (job->done) {  // nothing after the done message reaches the runner
      JS_FreeCString(ctx, s);
      return JS_UNDEFINED;
    }
    // A deep message would be copied and written out by recursion on the
    // way to the runner: the script fails instead.
    if (jsonNestsDeeperThan({s, len}, kMaxJsonDepth)) {
      JS_FreeCString(ctx, s);
      job->host->emitDone(*job, "message nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      job->done = true;
      return JS_ThrowInternalError(ctx, "message nests too deep");
    }
    auto message = nlohmann::json::parse(s, s + len, nullptr, false);
    if (message.is_discarded()) message = nlohmann::json::parse(replaceLoneSurrogates({s, len}), nullptr, false);
    JS_FreeCString(ctx, s);
    if (!message.is_object()) return JS_UNDEFINED;  // not a message: the runner would ignore it
    auto t = message.find("t");
    const bool isDone = t != message.end() && t->is_string() && t->get_ref<const std::string&>() == "done";
    if (!isDone && !job->host->waitForRoom(*job, len)) return throwInterrupted(ctx);
    if (isDone) job->done = true;
    job->host->emit(*job, std::move(message), len);
    return JS_UNDEFINED;
  }

  static JSValue jsStoreRead(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto* job = static_cast<JobContext*>(JS_GetContextOpaque(ctx));
    if (!job || argc < 1 || !job->host->store) return JS_NULL;
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx, &len, argv[0]);
    if (!s) return JS_EXCEPTION;
    std::string key(s, len);
    JS_FreeCString(ctx, s);
    auto value = job->host->store->read(key);
    if (!value) return JS_NULL;
    return JS_NewStringLen(ctx, value->data(), value->size());
  }

  // Runs the user script as a global script, from code compiled once per source.
  static JSValue jsEval(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto* job = static_cast<JobContext*>(JS_GetContextOpaque(ctx));
    if (!job) return JS_UNDEFINED;
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx, &len, argc < 1 ? JS_UNDEFINED : argv[0]);
    if (!s) return JS_EXCEPTION;
    std::string source(s, len);
    JS_FreeCString(ctx, s);
    return job->host->evalScript(ctx, source);
  }

  JSValue evalScript(JSContext* ctx, const std::string& source) {
    JSValue fn;
    if (auto it = scripts.find(source); it != scripts.end()) {
      it->second.lastUse = ++useClock;
      fn = JS_ReadObject(ctx, it->second.code.data(), it->second.code.size(), JS_READ_OBJ_BYTECODE);
    } else {
      fn = JS_Eval(ctx, source.c_str(), source.size(), kScriptFile, JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
      if (!JS_IsException(fn)) remember(source, writeCode(ctx, fn));
    }
    if (JS_IsException(fn)) return fn;
    return JS_EvalFunction(ctx, fn);
  }

  void remember(const std::string& source, std::vector<uint8_t> code) {
    const size_t size = source.size() + code.size();
    if (code.empty() || size > kMaxCachedScriptBytes / 4) return;  // a huge script is compiled each run
    while (!scripts.empty() && (scripts.size() >= kMaxCachedScripts || scriptBytes + size > kMaxCachedScriptBytes)) {
      auto oldest = scripts.begin();
      for (auto it = scripts.begin(); it != scripts.end(); ++it)
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      scriptBytes -= oldest->first.size() + oldest->second.code.size();
      scripts.erase(oldest);
    }
    scripts.emplace(source, CachedScript{std::move(code), ++useClock});
    scriptBytes += size;
  }

  // A runtime and a fresh context with the bridge functions; false when the
  // engine cannot allocate them.
  bool openEngine(JobContext& job) {
    job.runtime = takeRuntime();
    if (!job.runtime) return false;
    job.context = JS_NewContext(job.runtime);
    if (!job.context) return false;
    JSContext* ctx = job.context;
    JS_SetContextOpaque(ctx, &job);
    JSValue global = JS_GetGlobalObject(ctx);
    JS_SetPropertyStr(ctx, global, "__quor_post", JS_NewCFunction(ctx, &Impl::jsPost, "__quor_post", 1));
    JS_SetPropertyStr(ctx, global, "__quor_store_read", JS_NewCFunction(ctx, &Impl::jsStoreRead, "__quor_store_read", 1));
    JS_SetPropertyStr(ctx, global, "__quor_eval", JS_NewCFunction(ctx, &Impl::jsEval, "__quor_eval", 1));
    JS_FreeValue(ctx, global);
    return true;
  }

  // Evaluates the prelude from its compiled code (compiled by the first job).
  JSValue runPrelude(JobContext& job) {
    JSContext* ctx = job.context;
    JSValue fn;
    if (preludeCode.empty()) {
      fn = JS_Eval(ctx, kPrelude, std::strlen(kPrelude), "prelude.js", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
      if (JS_IsException(fn)) return fn;
      preludeCode = writeCode(ctx, fn);
    } else {
      fn = JS_ReadObject(ctx, preludeCode.data(), preludeCode.size(), JS_READ_OBJ_BYTECODE);
      if (JS_IsException(fn)) return fn;
    }
    return JS_EvalFunction(ctx, fn);
  }

  // Makes the next job's context while nothing waits, so a run starts at the
  // script. A context that fails here is dropped; the job makes its own.
  void prepareWarm() {
    auto job = std::make_unique<JobContext>();
    job->host = this;
    job->deadline = monotonicMs() + kWarmDeadlineMs;
    bool ok = openEngine(*job);
    if (ok) {
      current = job.get();
      JSValue r = runPrelude(*job);
      current = nullptr;
      ok = !JS_IsException(r) && !JS_IsJobPending(job->runtime);
      if (JS_IsException(r)) JS_FreeValue(job->context, JS_GetException(job->context));
      else JS_FreeValue(job->context, r);
    }
    if (ok) warm = std::move(job);
    else freeJob(std::move(job));
  }

  void startJob(const std::string& text) {
    RunFields run;
    if (!nlohmann::json::sax_parse(text, &run) || !run.object || !run.job || run.jobOfOtherType) {
      logWarn("[script] malformed run message dropped");
      return;
    }
    const uint64_t jobId = *run.job;
    const uint64_t timeoutMs = std::min<uint64_t>(run.timeoutMs.value_or(5000), UINT32_MAX);
    std::unique_ptr<JobContext> job;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (abortedJobs.count(jobId)) return;  // aborted while queued
      job = std::move(warm);
      if (!job) {
        job = std::make_unique<JobContext>();
        job->host = this;
      }
      job->jobId = jobId;
      live[jobId] = job->backlog;
    }
    const bool prepared = job->context != nullptr;
    job->deadline = monotonicMs() + timeoutMs;
    if (!prepared && !openEngine(*job)) {
      emitDone(*job, kOutOfMemory);
      freeJob(std::move(job));
      return;
    }
    current = job.get();
    bool ended = prepared ? false : settle(*job, runPrelude(*job));
    if (!ended) ended = callGlobal(*job, "__quor_start", text);
    current = nullptr;
    if (ended || jobs.count(jobId)) {
      freeJob(std::move(job));
      return;
    }
    std::lock_guard<std::mutex> g(mutex);
    jobs.emplace(jobId, std::move(job));
  }

  void deliverReply(const std::string& text) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    uint64_t jobId = 0;
    if (msg.is_object() && msg.contains("job") && msg["job"].is_number_unsigned()) jobId = msg["job"].get<uint64_t>();
    auto it = jobs.find(jobId);
    if (it == jobs.end()) return;
    JobContext& job = *it->second;
    current = &job;
    bool ended = callGlobal(job, "__quor_recv", text);
    current = nullptr;
    if (!ended) return;
    std::unique_ptr<JobContext> gone;
    {
      std::lock_guard<std::mutex> g(mutex);
      auto again = jobs.find(jobId);
      if (again != jobs.end()) {
        gone = std::move(again->second);
        jobs.erase(again);
      }
    }
    freeJob(std::move(gone));
  }
};

QuickJsHost::QuickJsHost(EventLoop& loop, uint64_t memoryLimit) : impl_(std::make_unique<Impl>(loop, memoryLimit)) {}

QuickJsHost::~QuickJsHost() {
  impl_->shutdown();
  impl_->sink.reset();
}

void QuickJsHost::setSink(Sink sink) { impl_->sink = std::make_shared<Sink>(std::move(sink)); }
void QuickJsHost::setStore(std::shared_ptr<Store> store) { impl_->store = std::move(store); }
void QuickJsHost::postRun(std::string message) { impl_->enqueue(Message{0, std::move(message), 0}); }
void QuickJsHost::postReply(std::string message) { impl_->enqueue(Message{1, std::move(message), 0}); }
void QuickJsHost::abortJob(uint64_t jobId) { impl_->enqueue(Message{2, {}, jobId}); }
size_t QuickJsHost::liveJobs() const { return impl_->liveCount.load(); }

}  // namespace quor::script
