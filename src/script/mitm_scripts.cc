#include "script/mitm_scripts.h"

#include "core/ascii.h"

namespace quor::script {

namespace {

void appendNote(std::string& note, const std::string& item) {
  if (!note.empty()) note += ", ";
  note += item;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c <= 0x7F) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

std::string originPrefix(std::string_view url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

}  // namespace

h1::HeaderList toHeaderList(const HeaderPairs& pairs) {
  h1::HeaderList list;
  for (const auto& [n, v] : pairs) list.add(n, v);
  return list;
}

HeaderPairs toHeaderPairs(const h1::HeaderList& list) {
  HeaderPairs out;
  for (const auto& [n, v] : list) out.emplace_back(n, v);
  return out;
}

std::optional<std::string> sameOriginPath(std::string_view oldUrl, std::string_view newUrl) {
  if (oldUrl.find("://") == std::string_view::npos || newUrl.find("://") == std::string_view::npos) return std::nullopt;
  std::string a = originPrefix(oldUrl), b = originPrefix(newUrl);
  if (a.size() != b.size() || !equalsIgnoreCase(a, b)) return std::nullopt;
  std::string_view rest = newUrl.substr(b.size());
  rest = rest.substr(0, rest.find('#'));
  return rest.empty() ? std::string("/") : std::string(rest);
}

bool scriptAcceptsBody(const Rule& rule, std::string_view body, bool hasBody) {
  return !hasBody || rule.binaryBodyMode || validUtf8(body);
}

HttpInput requestInput(const mitm::Request& request) {
  HttpInput in;
  in.url = request.url;
  if (request.head) {
    in.method = request.head->method;
    in.requestHeaders = toHeaderPairs(request.head->headers);
  }
  return in;
}

void runRequestScript(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules, const Rule& rule,
                      HttpInput input, std::function<void(RequestScriptResult)> done) {
  const std::string name = rule.name;
  const std::string url = input.url;
  auto live = runner.lock();
  if (!live) {
    RequestScriptResult none;
    none.url = url;
    done(std::move(none));
    return;
  }
  live->run(rule, std::move(input), [rules, name, url, done = std::move(done)](Outcome o) {
    RequestScriptResult r;
    r.url = url;
    r.note = describeOutcome(name, o);
    if (o.kind == Outcome::Ok) {
      if (o.abort) {
        r.kind = RequestScriptResult::Abort;
      } else if (o.response) {
        r.kind = RequestScriptResult::LocalReply;
        r.status = o.response->status;
        r.headers = toHeaderList(o.response->headers);
        r.body = std::move(o.response->body);
      } else {
        if (o.headers) r.requestHeaders = toHeaderList(*o.headers);
        if (o.url && *o.url != url) {
          if (auto p = sameOriginPath(url, *o.url)) {
            r.path = *p;
            r.url = *o.url;
          } else {
            appendNote(r.note, "URL change to another host ignored");
          }
        }
      }
    }
    done(std::move(r));
  });
}

bool runResponseScript(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules,
                       const mitm::ResponseView& view, std::function<void(mitm::ResponseEdit)> done) {
  const Rule* rule = rules ? rules->match(view.url, HttpResponse) : nullptr;
  auto live = runner.lock();
  if (!rule || !live) return false;
  HttpInput in;
  in.url = view.url;
  in.method = view.request.method;
  in.requestHeaders = toHeaderPairs(view.request.headers);
  in.status = view.response.status;
  in.responseHeaders = toHeaderPairs(view.response.headers);
  if (rule->requiresBody) {
    mitm::ResponseEdit e;
    e.script = responseBodyScript(runner, rules, *rule, std::move(in));
    done(std::move(e));
    return true;
  }
  const std::string name = rule->name;
  live->run(*rule, std::move(in), [rules, name, done = std::move(done)](Outcome o) {
    mitm::ResponseEdit e;
    e.note = describeOutcome(name, o);
    if (o.kind == Outcome::Ok) {
      if (o.abort) {
        e.kind = mitm::ResponseEdit::Close;
      } else if (o.headers || o.status) {
        e.kind = mitm::ResponseEdit::Modify;
        e.status = o.status.value_or(0);
        if (o.headers) e.headers = toHeaderList(*o.headers);
      }
    }
    done(std::move(e));
  });
  return true;
}

namespace {

mitm::BodyScript bodyScript(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules, const Rule& rule,
                            HttpInput input, bool responseSide) {
  mitm::BodyScript s;
  s.name = rule.name;
  s.maxBytes = rule.maxSize;
  const Rule* rp = &rule;  // kept valid by `rules`
  s.hook = [runner = std::move(runner), rules, rp, input = std::move(input), responseSide](
               std::string body, bool hasBody, std::function<void(mitm::BodyEdit)> done) {
    auto r = runner.lock();
    if (!r) {
      done(mitm::BodyEdit{});
      return;
    }
    if (!scriptAcceptsBody(*rp, body, hasBody)) {
      mitm::BodyEdit e;
      e.note = "Script " + rp->name + " skipped: body is not UTF-8 (use binary-body-mode=true)";
      done(std::move(e));
      return;
    }
    HttpInput in = input;
    if (hasBody) in.body = std::move(body);
    const std::string url = in.url;
    const std::string name = rp->name;
    r->run(*rp, std::move(in), [rules, url, name, responseSide, done = std::move(done)](Outcome o) {
      mitm::BodyEdit e;
      e.note = describeOutcome(name, o);
      if (o.kind == Outcome::Ok) {
        if (o.abort) {
          e.kind = mitm::BodyEdit::Close;
        } else if (!responseSide && o.response) {
          e.kind = mitm::BodyEdit::LocalReply;
          e.status = o.response->status;
          e.headers = toHeaderList(o.response->headers);
          e.body = std::move(o.response->body);
        } else if (!responseSide) {
          e.kind = mitm::BodyEdit::Modify;
          if (o.headers) e.headers = toHeaderList(*o.headers);
          if (o.body) e.body = std::move(*o.body);
          if (o.url && *o.url != url) {
            if (auto p = sameOriginPath(url, *o.url)) e.target = *p;
            else appendNote(e.note, "URL change to another host ignored");
          }
        } else if (o.headers || o.status || o.body) {
          e.kind = mitm::BodyEdit::Modify;
          e.status = o.status.value_or(0);
          if (o.headers) e.headers = toHeaderList(*o.headers);
          if (o.body) e.body = std::move(*o.body);
        }
      }
      done(std::move(e));
    });
  };
  return s;
}

}  // namespace

mitm::BodyScript requestBodyScript(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules, const Rule& rule,
                                   HttpInput input) {
  return bodyScript(runner, std::move(rules), rule, std::move(input), false);
}

mitm::BodyScript responseBodyScript(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules, const Rule& rule,
                                    HttpInput input) {
  return bodyScript(std::move(runner), std::move(rules), rule, std::move(input), true);
}

MitmScripts::MitmScripts(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules)
    : runner_(std::move(runner)), rules_(std::move(rules)) {}

namespace {

mitm::ExchangeScripts::Match matchOf(const Rule* rule) {
  mitm::ExchangeScripts::Match m;
  if (!rule) return m;
  m.found = true;
  m.requiresBody = rule->requiresBody;
  m.name = rule->name;
  return m;
}

}  // namespace

mitm::ExchangeScripts::Match MitmScripts::requestScript(std::string_view url) const {
  return matchOf(rules_->match(url, HttpRequest));
}

mitm::ExchangeScripts::Match MitmScripts::responseScript(std::string_view url) const {
  return matchOf(rules_->match(url, HttpResponse));
}

bool MitmScripts::hasResponseScripts() const {
  for (const Rule& r : rules_->rules)
    if (r.type == HttpResponse) return true;
  return false;
}

void MitmScripts::runRequest(const mitm::Request& request, std::function<void(RequestScriptResult)> done) {
  const Rule* rule = rules_->match(request.url, HttpRequest);
  if (!rule) {
    RequestScriptResult none;
    none.url = request.url;
    done(std::move(none));
    return;
  }
  runRequestScript(runner_, rules_, *rule, requestInput(request), std::move(done));
}

mitm::BodyScript MitmScripts::requestBodyScript(const mitm::Request& request) {
  const Rule* rule = rules_->match(request.url, HttpRequest);
  if (!rule || !rule->requiresBody) return {};
  return script::requestBodyScript(runner_, rules_, *rule, requestInput(request));
}

bool MitmScripts::runResponse(const mitm::ResponseView& view, std::function<void(mitm::ResponseEdit)> done) {
  return runResponseScript(runner_, rules_, view, std::move(done));
}

bool hasHttpScripts(const Rules& rules) {
  for (const Rule& r : rules.rules)
    if (r.type == HttpRequest || r.type == HttpResponse) return true;
  return false;
}

}  // namespace quor::script
