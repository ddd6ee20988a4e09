#include "script/quickjs_host.h"

#include <quickjs/quickjs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "script/prelude.h"

namespace quor::script {

namespace {

constexpr size_t kMaxStackBytes = 262144;
constexpr const char* kOutOfMemory = "InternalError: out of memory";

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

// The host's own done message, with invalid UTF-8 of the text replaced.
nlohmann::json doneMessage(uint64_t job, const std::string& error) {
  nlohmann::json m = {{"t", "done"}, {"job", job}, {"result", nullptr}, {"error", error}};
  return nlohmann::json::parse(m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
  uint64_t jobId = 0;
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

  EventLoop& loop;
  uint64_t memoryLimit;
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
  std::unordered_map<uint64_t, std::unique_ptr<JobContext>> jobs;
  std::atomic<size_t> liveCount{0};
  JobContext* current = nullptr;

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
      for (auto& [id, backlog] : live) backlog->wake();
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
  }

  void run() {
    while (true) {
      Message m;
      {
        std::unique_lock<std::mutex> lk(mutex);
        wake.wait(lk, [this] { return stop || !queue.empty(); });
        if (stop) {
          lk.unlock();
          jobs.clear();
          liveCount.store(0);
          return;
        }
        m = std::move(queue.front());
        queue.pop_front();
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
    }
  }

  void freeJob(std::unique_ptr<JobContext> job) {
    if (!job) return;
    {
      std::lock_guard<std::mutex> g(mutex);
      auto it = live.find(job->jobId);
      if (it != live.end() && it->second == job->backlog) live.erase(it);
    }
    job.reset();
  }

  // Waits until the job's backlog has room for a message of `size` bytes;
  // false when the job is aborted, the host stops or the deadline passes.
  bool waitForRoom(JobContext& job, uint64_t size) {
    Backlog& b = *job.backlog;
    std::unique_lock<std::mutex> lk(b.mutex);
    while (b.messages != 0 && (b.messages >= kMaxQueuedMessagesPerJob || b.bytes + size > kMaxQueuedBytesPerJob)) {
      if (stopping.load() || b.aborted.load()) return false;
      const uint64_t now = monotonicMs();
      if (now >= job.deadline) return false;
      b.drained.wait_for(lk, std::chrono::milliseconds(job.deadline - now));
    }
    return true;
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
    auto message = nlohmann::json::parse(s, s + len, nullptr, false);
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

  void startJob(const std::string& text) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("job") || !msg["job"].is_number_unsigned()) {
      logWarn("[script] malformed run message dropped");
      return;
    }
    const uint64_t jobId = msg["job"].get<uint64_t>();
    uint64_t timeoutMs = 5000;
    if (msg.contains("timeoutMs") && msg["timeoutMs"].is_number_unsigned())
      timeoutMs = std::min<uint64_t>(msg["timeoutMs"].get<uint64_t>(), UINT32_MAX);
    auto job = std::make_unique<JobContext>();
    job->host = this;
    job->jobId = jobId;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (abortedJobs.count(jobId)) return;  // aborted while queued
      live[jobId] = job->backlog;
    }
    job->deadline = monotonicMs() + timeoutMs;
    job->runtime = JS_NewRuntime();
    if (job->runtime) {
      JS_SetMemoryLimit(job->runtime, memoryLimit);
      JS_SetMaxStackSize(job->runtime, kMaxStackBytes);
      JS_SetInterruptHandler(job->runtime, &Impl::interrupt, this);
      job->context = JS_NewContext(job->runtime);
    }
    if (!job->runtime || !job->context) {
      emitDone(*job, kOutOfMemory);
      freeJob(std::move(job));
      return;
    }
    JSContext* ctx = job->context;
    JS_SetContextOpaque(ctx, job.get());
    current = job.get();
    JSValue global = JS_GetGlobalObject(ctx);
    JS_SetPropertyStr(ctx, global, "__quor_post", JS_NewCFunction(ctx, &Impl::jsPost, "__quor_post", 1));
    JS_SetPropertyStr(ctx, global, "__quor_store_read", JS_NewCFunction(ctx, &Impl::jsStoreRead, "__quor_store_read", 1));
    JS_FreeValue(ctx, global);
    bool ended = settle(*job, JS_Eval(ctx, kPrelude, std::strlen(kPrelude), "prelude.js", JS_EVAL_TYPE_GLOBAL));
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
