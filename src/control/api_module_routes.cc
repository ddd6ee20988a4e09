// The module routes: the module list and its enabled order, installs from
// text or from a previewed download, and previews fetched from a URL.
#include <algorithm>
#include <optional>

#include "control/control_facade.h"
#include "config/module_store.h"
#include "control/api_server.h"
#include "core/ascii.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/event_loop.h"
#include "core/log.h"

namespace quor::control {

namespace {

constexpr uint32_t kPreviewTimeoutMs = 61000;
constexpr uint32_t kPreviewLifetimeMs = 600000;
constexpr size_t kCompactLimit = 8192;
constexpr size_t kFullLimit = 131072;

Response noStore(Response r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// "available" from the listing; the enabled, active and pending-restart
// lists from the report of the last action.
ApiJson moduleListJson(const ControlFacade::ModuleReport& listed,
                       const ControlFacade::ModuleReport& current) {
  ApiJson available = ApiJson::array();
  for (const auto& a : listed.files) {
    ApiJson e = ApiJson::object();
    e["file"] = a.file;
    e["name"] = a.name;
    e["desc"] = a.desc;
    e["source"] = a.source;
    e["revision"] = a.sha256;
    available.push_back(std::move(e));
  }
  ApiJson o = ApiJson::object();
  o["available"] = std::move(available);
  o["enabled"] = current.names;
  o["active"] = current.active;
  o["needRestart"] = current.needRestart;
  return o;
}

// Overlong forms, surrogates, values above U+10FFFF and stray continuation
// bytes are refused, as is a zero byte.
bool isCleanUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07, min = 0x10000;
    else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool validModuleUrl(const std::string& url) {
  size_t start;
  if (url.rfind("https://", 0) == 0) start = 8;
  else if (url.rfind("http://", 0) == 0) start = 7;
  else return false;
  if (url.size() > 8192) return false;
  for (unsigned char c : url) {
    if (c <= 32 || c == '\\' || c == 127) return false;
  }
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return !authority.empty() && authority.find('@') == std::string::npos;
}

std::string compactSample(const std::string& text) {
  size_t nl = text.rfind('\n', kCompactLimit - 1);
  if (nl != std::string::npos) return text.substr(0, nl + 1);
  size_t cut = kCompactLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

Response ApiServer::routeModules(const Request& req) {
  using Action = ControlFacade::ModuleAction;
  const std::string& m = req.method;
  if (m != "GET" && m != "PUT" && m != "POST") return errorResponse(405, "method not allowed");
  auto list = facade_->runModuleAction(Action::List, std::nullopt);
  if (!list) return errorResponse(501, "Modules unavailable");
  if (!list->error.empty()) return errorResponse(400, list->error);
  if (m == "GET") return noStore(jsonResponse(moduleListJson(*list, *list)));
  if (m == "POST") return installModuleRoute(req, *list);

  ApiJson body = ApiJson::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("previous") || !body.contains("enabled") || !body["enabled"].is_array())
    return errorResponse(400, "Expected module list");
  // The panel sends the order it showed; another writer in between wins.
  if (body["previous"] != ApiJson(list->names)) return errorResponse(409, "Module order changed; refresh");
  std::vector<std::string> names;
  for (const auto& e : body["enabled"]) {
    if (!e.is_string()) return errorResponse(400, "Invalid module name");
    names.push_back(e.get<std::string>());
  }
  auto set = facade_->runModuleAction(Action::Set, names);
  if (!set) return errorResponse(400, "Modules unavailable");
  if (!set->error.empty()) return errorResponse(400, set->error);
  return noStore(jsonResponse(moduleListJson(*list, *set)));
}

Response ApiServer::installModuleRoute(const Request& req, const ControlFacade::ModuleReport& list) {
  ApiJson body = ApiJson::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("file") || !body["file"].is_string())
    return errorResponse(400, "Expected .modules file");
  auto optionalText = [&body](const char* key, std::string& out) {
    auto it = body.find(key);
    if (it == body.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string file = body["file"].get<std::string>(), source, previous;
  if (!optionalText("source", source) || !optionalText("previous", previous))
    return errorResponse(400, "Invalid module metadata");
  std::string text;
  if (body.contains("previewId")) {
    if (!body["previewId"].is_string() || body.contains("content"))
      return errorResponse(400, "Expected a preview ID without inline content");
    const auto& p = currentPreview_;
    if (!p || p->source != source || p->previewId != body["previewId"].get<std::string>())
      return errorResponse(409, "Preview expired. Preview the module again before saving.");
    text = p->content;
  } else {
    if (!body.contains("content") || !body["content"].is_string())
      return errorResponse(400, "Expected module content or preview ID");
    text = body["content"].get<std::string>();
  }
  if (!source.empty()) {
    for (const auto& a : list.files) {
      if (a.source == source && (a.file != file || a.sha256 != previous))
        return errorResponse(409, "Module source changed; refresh and retry");
    }
  }
  ControlFacade& f = *facade_;
  const std::vector<std::string>& enabled = list.names;
  auto applyModuleIfEnabled = [&f, &enabled, &file]() -> std::string {
    if (std::find(enabled.begin(), enabled.end(), file) == enabled.end()) return {};
    auto report = f.reloadConfig(f.profilePath());
    if (report && report->ok) return {};
    return report && !report->error.empty() ? report->error : std::string("Could not apply module");
  };
  std::string error = installModule(f.profilePath(), file, text, source, previous, applyModuleIfEnabled);
  if (!error.empty()) return errorResponse(400, error);
  logInfo("[api] module {} installed ({} bytes{})", file, text.size(), source.empty() ? "" : " from its source");
  return emptyResponse(201);
}

Response ApiServer::routeModulePreview(const Request& req) {
  if (req.method != "POST") return errorResponse(405, "Expected POST");
  if (secret_.empty()) return errorResponse(403, "Remote module downloads require an API secret");
  if (toLowerAscii(req.header("content-type")).rfind("application/json", 0) != 0)
    return errorResponse(415, "Expected application/json");
  ApiJson body = ApiJson::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("url") || !body["url"].is_string())
    return errorResponse(400, "Expected module URL");
  std::string url = body["url"].get<std::string>();
  if (!validModuleUrl(url)) return errorResponse(400, "Invalid HTTP(S) module URL");
  if (!moduleFetcher_) return errorResponse(501, "Module download unavailable");
  bool compact = body.contains("compactPreview") && body["compactPreview"] == ApiJson(true);
  std::weak_ptr<bool> weakAlive = alive_;
  auto cors = withCors(emptyResponse(200), req).headers;
  return deferredResponse(
      [this, weakAlive, url, compact, cors](HttpServer::Reply reply) {
        auto answer = [reply = std::move(reply), cors](Response r) {
          r.headers.insert(r.headers.end(), cors.begin(), cors.end());
          reply(std::move(r));
        };
        moduleFetcher_(url, [this, weakAlive, url, compact, answer](std::string text, std::string disposition,
                                                                    std::string error) {
          auto alive = weakAlive.lock();
          if (!alive || !*alive) return;
          onModuleDownloaded(url, compact, std::move(text), std::move(disposition), error, answer);
        });
      },
      kPreviewTimeoutMs);
}

void ApiServer::onModuleDownloaded(const std::string& url, bool compact, std::string text, std::string disposition,
                                   const std::string& error, std::function<void(Response)> answer) {
  if (error == errorName(Error::BodyTooLarge))
    return answer(errorResponse(413, "Module exceeds the 8 MiB download limit"));
  if (!error.empty()) return answer(errorResponse(502, "Module download failed: " + error));
  if (!isCleanUtf8(text)) return answer(errorResponse(422, "Expected a UTF-8 module"));
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // Up to 8 MiB of downloaded lines: merged on the worker, not on the loop.
  std::weak_ptr<bool> weakAlive = alive_;
  auto checked = std::make_shared<std::string>(std::move(text));
  previewWorker_.run([this, weakAlive, url, compact, checked, disposition = std::move(disposition),
                      answer = std::move(answer)]() -> std::function<void()> {
    auto problem = std::make_shared<std::string>(previewModule(*checked, url));
    return [this, weakAlive, url, compact, checked, disposition, answer, problem] {
      auto alive = weakAlive.lock();
      if (!alive || !*alive) return;
      answer(previewAnswer(url, compact, std::move(*checked), disposition, *problem));
    };
  });
}

Response ApiServer::previewAnswer(const std::string& url, bool compact, std::string text,
                                  const std::string& disposition, const std::string& problem) {
  if (!problem.empty()) return errorResponse(422, problem);
  ApiJson o = ApiJson::object();
  o["disposition"] = isCleanUtf8(disposition) ? disposition : std::string();
  Response r;
  if (compact && text.size() > kCompactLimit) {
    auto preview = std::make_shared<ModulePreview>();
    preview->source = url;
    preview->previewId = toHex(ByteView(sha256(asBytes(text))));
    preview->content = text;
    currentPreview_ = preview;
    std::weak_ptr<ModulePreview> weak = preview;
    auto alive = alive_;
    loop_->addTimer(kPreviewLifetimeMs, [this, alive, weak] {
      if (!*alive) return;
      if (auto p = weak.lock(); p && p == currentPreview_) currentPreview_.reset();
    });
    o["sample"] = compactSample(text);
    o["size"] = static_cast<uint64_t>(text.size());
    o["previewId"] = preview->previewId;
    r = jsonResponse(o);
  } else if (text.size() > kFullLimit) {
    return errorResponse(413, "Refresh the dashboard to import large modules");
  } else {
    o["content"] = text;
    r = jsonResponse(o);
  }
  return noStore(std::move(r));
}

}  // namespace quor::control
