#include "script/script_rules.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "core/config_diagnostics.h"
#include "core/file_util.h"
#include "core/fnv_hash.h"
#include "core/log.h"
#include "core/url_util.h"
#include "core/printable_text.h"

namespace quor::script {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool flag(std::string_view v) { return v == "1" || v == "true"; }

// Decimal digits making up the whole text; none on overflow of 64 bits.
std::optional<uint64_t> decimal(std::string_view v) {
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isHex64(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

const char* ruleTypeName(int32_t type) {
  if (type == HttpResponse) return "http-response";
  if (type == Cron) return "cron";
  return "http-request";
}

std::string remoteCacheFile(const std::string& cacheDir, std::string_view url) {
  const uint64_t h = fnv1a64(url);
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  size_t slash = rest.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  last = last.substr(0, 48);
  std::string kept;
  for (char c : last)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') kept.push_back(c);
  if (kept.size() < 3 || kept.compare(kept.size() - 3, 3, ".js") != 0) kept += ".js";
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return (std::filesystem::path(cacheDir) / (std::string(hex) + "-" + kept)).string();
}

bool readScriptFile(const std::string& path, std::string& source, std::string& error) {
  std::string text;
  // Never opens a FIFO or device (whose open would wait for a writer).
  switch (readRegularFile(path, text, kMaxScriptFileBytes)) {
    case FileRead::Ok: break;
    case FileRead::TooLarge: error = "script file too large"; return false;
    case FileRead::NotRegular: error = "script-path is not a regular file"; return false;
    default: error = "cannot read script-path"; return false;
  }
  if (text.size() > 2 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  source = std::move(text);
  return true;
}

bool Rules::add(std::string_view line, const std::string& baseDir, std::string& error) {
  size_t eq = line.find('=');
  if (trim(line).empty() || eq == std::string_view::npos) {
    error = "expected '<name> = type=\xE2\x80\xA6, pattern=\xE2\x80\xA6, script-path=\xE2\x80\xA6'";
    return false;
  }
  Rule rule;
  rule.name = std::string(trim(line.substr(0, eq)));
  if (rule.name.empty()) {
    error = "empty script name";
    return false;
  }
  // Commas inside double quotes do not split; the quotes themselves go.
  std::vector<std::string> items(1);
  bool quoted = false;
  for (char c : line.substr(eq + 1)) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) items.emplace_back();
    else items.back().push_back(c);
  }
  std::string type;
  bool timeoutGiven = false;
  for (const std::string& raw : items) {
    std::string_view item = trim(raw);
    if (item.empty()) continue;
    size_t ieq = item.find('=');
    std::string key = lower(trim(item.substr(0, ieq)));
    std::string_view value = ieq == std::string_view::npos ? std::string_view() : trim(item.substr(ieq + 1));
    if (key == "type") {
      type = lower(value);
    } else if (key == "pattern") {
      rule.pattern = std::string(value);
    } else if (key == "script-path") {
      rule.scriptPath = std::string(value);
    } else if (key == "argument") {
      rule.argument = std::string(value);
    } else if (key == "requires-body") {
      rule.requiresBody = flag(value);
    } else if (key == "debug") {
      rule.debug = flag(value);
    } else if (key == "binary-body-mode") {
      rule.binaryBodyMode = flag(value);
    } else if (key == "max-size") {
      auto n = decimal(value);
      if (!n || *n == 0) {
        error = "invalid max-size";
        return false;
      }
      rule.maxSize = *n > kDefaultMaxSize ? kDefaultMaxSize : *n;
    } else if (key == "timeout") {
      auto n = decimal(value);
      if (!n || *n == 0 || *n > 4294967295ull) {
        error = "invalid timeout";
        return false;
      }
      // The field holds milliseconds in 32 bits: larger values are capped, not wrapped.
      constexpr uint64_t kMaxSeconds = 4294967295ull / 1000;
      if (*n > kMaxSeconds) {
        logWarn("[Script] {}: timeout {} s is too large, capped at {} s", rule.name, *n, kMaxSeconds);
        *n = kMaxSeconds;
      }
      rule.timeoutMs = static_cast<uint32_t>(*n * 1000);
      timeoutGiven = true;
    } else if (key == "cronexp" || key == "cron") {
      rule.cronexp = std::string(value);
    } else if (key == "script-update-interval") {
      auto n = decimal(value);
      if (!n || *n > 4294967295ull) {
        error = "invalid script-update-interval";
        return false;
      }
      rule.updateInterval = static_cast<uint32_t>(*n);
    } else if (key == "script-sha256") {
      if (!isHex64(value)) {
        error = "invalid script-sha256";
        return false;
      }
      rule.sha256 = lower(value);
    }
  }
  if (type.empty()) {
    error = "missing type";
    return false;
  }
  if (type == "http-request" || type == "http-response") {
    rule.type = type == "http-request" ? HttpRequest : HttpResponse;
    if (rule.pattern.empty()) {
      error = "missing pattern";
      return false;
    }
    {
      ConfigDiagnostics quiet;  // the line's own message replaces the regex warning
      rule.regex = compileRegex(rule.pattern);
    }
    if (!rule.regex) {
      error = "invalid pattern";
      return false;
    }
  } else if (type == "cron") {
    rule.type = Cron;
    if (rule.cronexp.empty()) {
      error = "missing cronexp";
      return false;
    }
    rule.cron = parseCronExpression(rule.cronexp, error);
    if (!rule.cron) return false;
    if (!timeoutGiven) rule.timeoutMs = kDefaultCronTimeoutMs;
    rule.requiresBody = false;
  } else {
    error = "unsupported type '" + shownValue(type) + "' (supported: http-request, http-response, cron)";
    return false;
  }
  if (rule.scriptPath.empty()) {
    error = "missing script-path";
    return false;
  }
  if (findByName(rule.name)) {
    error = "duplicate script name";
    return false;
  }
  const std::string lowPath = lower(rule.scriptPath);
  const bool remote = lowPath.rfind("http://", 0) == 0 || lowPath.rfind("https://", 0) == 0;
  if (remote) {
    if (cacheDir.empty()) {
      error = "remote script-path needs a state directory";
      return false;
    }
    if (lowPath.rfind("http://", 0) == 0 && rule.sha256.empty())
      logWarn("[Script] {}: remote script {} is fetched over plain http and can be altered in transit; "
              "use https or pin it with script-sha256",
              rule.name, redactUrl(rule.scriptPath));
    rule.remoteUrl = rule.scriptPath;
    const std::string file = remoteCacheFile(cacheDir, rule.remoteUrl);
    const bool cached = isRegularFile(file);
    Remote* known = nullptr;
    for (Remote& r : remotes)
      if (r.url == rule.remoteUrl) known = &r;
    if (known) {
      known->updateInterval = std::min(known->updateInterval, rule.updateInterval);
      if (known->sha256.empty()) known->sha256 = rule.sha256;
    } else {
      remotes.push_back(Remote{rule.name, rule.remoteUrl, file, rule.updateInterval, cached, rule.sha256});
    }
    if (!cached) {
      pending.emplace_back(rule.name, rule.remoteUrl);
      error = kNotDownloadedYet;
      return false;
    }
    if (!readScriptFile(file, rule.source, error)) return false;
  } else {
    std::filesystem::path p(rule.scriptPath);
    if (p.is_relative() && !baseDir.empty()) p = std::filesystem::path(baseDir) / p;
    if (!readScriptFile(p.string(), rule.source, error)) return false;
  }
  if (rule.type == HttpRequest) ++requestCount;
  else if (rule.type == HttpResponse) ++responseCount;
  else ++cronCount;
  rules.push_back(std::move(rule));
  return true;
}

const Rule* Rules::findByName(std::string_view name) const {
  for (const Rule& r : rules)
    if (r.name == name) return &r;
  return nullptr;
}

const Rule* Rules::match(std::string_view url, int32_t type) const {
  uint64_t count = type == HttpRequest ? requestCount : type == HttpResponse ? responseCount : 0;
  if (count == 0) return nullptr;
  for (const Rule& r : rules)
    if (r.type == type && r.regex && r.regex->search(url)) return &r;
  return nullptr;
}

}  // namespace quor::script
