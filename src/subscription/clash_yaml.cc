#include "subscription/clash_yaml.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "subscription/xhttp_settings.h"

namespace quor::subscription {

namespace {

constexpr std::string_view kDownloadPrefix = "download-settings.";
// Flow maps nest a few levels in real documents; a server's body must not
// recurse the reader off the stack.
constexpr int kMaxFlowDepth = 16;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isQuote(char c) { return c == '"' || c == '\''; }

// The keys the conversion of the current item looked up, present or not.
thread_local std::vector<std::string_view>* tLookedUp = nullptr;

std::string valueOf(const ParamMap& m, const char* key) {
  if (tLookedUp) tLookedUp->push_back(key);
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Marks `key` read when it says true: it then asks for what the type does
// anyway (UDP of a protocol that always carries it, TLS under REALITY). A
// false stays unread, so the setting it would have switched off is named.
void noteWhenTrue(const ParamMap& m, const char* key) {
  auto it = m.find(key);
  if (it != m.end() && parseBoolWord(it->second) && tLookedUp) tLookedUp->push_back(key);
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool hex4(std::string_view v, size_t at, uint32_t& out) {
  if (at + 4 > v.size()) return false;
  out = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = v[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    out = out * 16 + uint32_t(d);
  }
  return true;
}

// The escapes JSON writers use (a JSON document is YAML too): "\/" for "/",
// "\"" and "\u" code points. An escape not known here stays as written.
std::string unescapeDoubleQuoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    char e = v[i + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'n': simple = "\n"; break;
      case 't': simple = "\t"; break;
      case 'r': simple = "\r"; break;
      default: break;
    }
    if (simple) {
      out += simple;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    if (e == 'u' && hex4(v, i + 2, cp)) {
      size_t used = 6;
      uint32_t low = 0;
      if (cp >= 0xD800 && cp < 0xDC00 && i + 7 < v.size() && v[i + 6] == '\\' && v[i + 7] == 'u' &&
          hex4(v, i + 8, low) && low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        used = 12;
      }
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
      appendUtf8(out, cp);
      i += used - 1;
      continue;
    }
    out += v[i];
  }
  return out;
}

// One pair of matching outer quotes goes; inside double quotes the escapes
// are read, inside single quotes a doubled quote is one quote.
std::string scalarText(std::string_view v) {
  if (v.size() < 2 || !isQuote(v.front()) || v.back() != v.front()) return std::string(v);
  std::string_view inner = v.substr(1, v.size() - 2);
  if (v.front() == '"') return unescapeDoubleQuoted(inner);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

// Where a quoted run that opens at `at` ends (its closing quote), or npos.
// A backslash inside double quotes escapes the next character.
size_t quoteEnd(std::string_view text, size_t at) {
  const char q = text[at];
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (q == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == q) {
      return i;
    }
  }
  return std::string_view::npos;
}

// "key: value" with the key's quotes read off, as JSON writes every key.
// False when the text holds no ":".
bool splitKeyValue(std::string_view piece, std::string& key, std::string_view& value) {
  if (!piece.empty() && isQuote(piece.front())) {
    size_t close = quoteEnd(piece, 0);
    if (close != std::string_view::npos) {
      std::string_view after = trimSpace(piece.substr(close + 1));
      if (!after.empty() && after.front() == ':') {
        key = scalarText(piece.substr(0, close + 1));
        value = trimSpace(after.substr(1));
        return true;
      }
    }
  }
  size_t colon = piece.find(':');
  if (colon == std::string_view::npos) return false;
  key = std::string(trimSpace(piece.substr(0, colon)));
  value = trimSpace(piece.substr(colon + 1));
  return true;
}

// Drops the opening bracket and, when it is there, the closing one.
std::string_view insideBrackets(std::string_view v, char close) {
  v.remove_prefix(1);
  if (!v.empty() && v.back() == close) v.remove_suffix(1);
  return v;
}

// "key: value" pairs split at commas outside quotes and brackets. A nested
// map adds its keys under their own names; only "download-settings" gives
// its subtree a prefix, so its "path" cannot replace the proxy's own.
void readYamlFlowPairs(std::string_view text, ParamMap& map, std::string_view prefix, int nesting = 0) {
  std::vector<std::string_view> pieces;
  char quote = 0;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (quote == '"' && c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (isQuote(c)) {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));

  for (std::string_view raw : pieces) {
    std::string key;
    std::string_view value;
    if (!splitKeyValue(trimSpace(raw), key, value)) continue;
    std::string fullKey = std::string(prefix) + key;
    if (!value.empty() && value.front() == '{') {
      if (nesting < kMaxFlowDepth)
        readYamlFlowPairs(insideBrackets(value, '}'), map, key == "download-settings" ? kDownloadPrefix : prefix,
                          nesting + 1);
    } else if (!value.empty() && value.front() == '[') {
      std::string_view inside = insideBrackets(value, ']');
      std::string joined;
      size_t pos = 0;
      while (pos <= inside.size()) {
        size_t comma = inside.find(',', pos);
        if (comma == std::string_view::npos) comma = inside.size();
        std::string element = scalarText(trimSpace(inside.substr(pos, comma - pos)));
        pos = comma + 1;
        if (element.empty()) continue;
        if (!joined.empty()) joined += ',';
        joined += element;
      }
      map[fullKey] = std::move(joined);
    } else {
      map[fullKey] = scalarText(value);
    }
  }
}

// The line reader over the proxy list: each "-" at the item's indentation
// opens an item, deeper lines fill it, and a bad line costs at most its item.
class ProxyListReader {
 public:
  ProxyListReader(ImportReport& report, size_t maxEntries) : report_(report), maxEntries_(maxEntries) {}

  void line(std::string_view raw) {
    size_t indent = 0;
    while (indent < raw.size() && isBlank(raw[indent])) ++indent;
    std::string_view text = trimSpace(raw);
    if (text.empty()) return;
    if (text.front() != '-') {
      if (text.front() == '#') return;
      if (open_) readYamlBlockLine(text, indent);
      return;
    }
    if (open_ && itemIndent_ < indent) {
      if (stack_.empty()) return;
      // An element of a block sequence under the innermost open key.
      std::string key = (underDownloadSettings() ? std::string(kDownloadPrefix) : std::string()) + stack_.back().second;
      std::string element = scalarText(trimSpace(text.substr(1)));
      std::string& value = map_[key];
      if (!value.empty()) value += ',';
      value += element;
      return;
    }
    if (!openItem(indent)) return;
    std::string_view rest = trimSpace(text.substr(1));
    if (rest.empty()) return;
    if (rest.front() == '{') {
      readYamlFlowPairs(insideBrackets(rest, '}'), map_, "");
    } else {
      // The first key of a block item sits at its own column, right of the "-".
      readYamlBlockLine(rest, static_cast<size_t>(rest.data() - raw.data()));
    }
  }

  // One element of a flow sequence on the "proxies:" line: a flow map is an
  // item, anything else an item with no keys.
  void flowItem(std::string_view element) {
    if (!openItem(0)) return;
    if (!element.empty() && element.front() == '{') readYamlFlowPairs(insideBrackets(element, '}'), map_, "");
    flush();
  }

  // Converts the open item, if any.
  void flush() {
    if (!open_) return;
    OutboundCfg entry;
    std::string reason;
    std::vector<std::string> unread;
    if (convertClashProxy(map_, entry, reason, &unread)) {
      entries_.push_back(std::move(entry));
      for (const std::string& key : unread) report_.unread.note(key);
    } else {
      ++report_.skipped[reason.empty() ? "<无 type>" : reason];
    }
    ++report_.total;
    map_.clear();
    open_ = false;
  }

  std::vector<OutboundCfg> take() { return std::move(entries_); }
  bool full() const { return full_; }

 private:
  // Closes the item before and opens one; false past the bound on entries.
  bool openItem(size_t indent) {
    flush();
    if (entries_.size() >= maxEntries_) {
      // A further item past the bound: the list is read no further.
      full_ = true;
      return false;
    }
    open_ = true;
    itemIndent_ = indent;
    // The keys of the item before have no say over this one.
    stack_.clear();
    return true;
  }

  bool underDownloadSettings() const {
    for (const auto& [indent, key] : stack_)
      if (key == "download-settings") return true;
    return false;
  }

  void readYamlBlockLine(std::string_view text, size_t indent) {
    while (!stack_.empty() && stack_.back().first >= indent) stack_.pop_back();
    readYamlFlowPairs(text, map_, underDownloadSettings() ? kDownloadPrefix : std::string_view());
    std::string key;
    std::string_view value;
    // "key:" alone: its value follows on deeper lines.
    if (splitKeyValue(text, key, value) && value.empty()) stack_.emplace_back(indent, std::move(key));
  }

  ImportReport& report_;
  const size_t maxEntries_;
  std::vector<OutboundCfg> entries_;
  ParamMap map_;
  std::vector<std::pair<size_t, std::string>> stack_;
  bool open_ = false;
  bool full_ = false;
  size_t itemIndent_ = 0;
};

// "proxies: [ {...}, {...} ]", as JSON writers put the list; it may run
// over several lines. Elements split at commas outside quotes and nested
// brackets; the body's own size bounds the scan.
void readFlowList(std::string_view text, ProxyListReader& reader, ImportReport& report) {
  int depth = 0;
  size_t start = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isQuote(c)) {
      size_t end = quoteEnd(text, i);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) {
        std::string_view element = trimSpace(text.substr(start, i - start));
        if (!element.empty()) reader.flowItem(element);
        return;
      }
    } else if (c == ',' && depth == 1) {
      reader.flowItem(trimSpace(text.substr(start, i - start)));
      start = i + 1;
    }
    if (reader.full()) {
      report.truncated = true;
      return;
    }
  }
  // Unclosed: what was read to the end of the body is the last element.
  std::string_view element = trimSpace(text.substr(std::min(start, text.size())));
  if (!element.empty() && !reader.full()) reader.flowItem(element);
  if (reader.full()) report.truncated = true;
}

}  // namespace

std::vector<OutboundCfg> parseClashYamlProxies(std::string_view body, ImportReport& report, size_t maxEntries) {
  ProxyListReader reader(report, maxEntries);
  bool inside = false;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (!inside) {
      const size_t keyEnd = proxiesKeyLength(line);
      inside = keyEnd > 0;
      std::string_view rest = inside ? trimSpace(line.substr(keyEnd)) : std::string_view();
      if (!rest.empty() && rest.front() == '[') {
        readFlowList(body.substr(size_t(rest.data() - body.data())), reader, report);
        return reader.take();
      }
      continue;
    }
    // The next top-level key, or a comment at the left margin, ends the list.
    if (!trimSpace(line).empty() && line.front() != ' ' && line.front() != '\t' && trimSpace(line).front() != '-')
      break;
    reader.line(line);
    if (reader.full()) {
      report.truncated = true;
      break;
    }
  }
  reader.flush();
  return reader.take();
}

namespace {

// Keys that ask for a check of the server: left unread, the entry would
// connect checking less than it says, or (with skip-cert-verify) nothing.
constexpr std::string_view kSecurityKeys[] = {"fingerprint", "ca", "ca-str", "public-key", "certificate",
                                              "private-key"};

bool convertItem(const ParamMap& m, OutboundCfg& out, std::string& reason);

}  // namespace

bool convertClashProxy(const ParamMap& m, OutboundCfg& out, std::string& reason, std::vector<std::string>* unread) {
  std::vector<std::string_view> lookedUp;
  std::vector<std::string_view>* outer = tLookedUp;
  tLookedUp = &lookedUp;
  const bool ok = convertItem(m, out, reason);
  tLookedUp = outer;
  if (!ok) return false;
  std::sort(lookedUp.begin(), lookedUp.end());
  const bool xhttp = out.params.count("network") && out.params.at("network") == "xhttp";
  std::vector<std::string> left;
  for (const auto& [key, value] : m) {
    // An empty value is a nested map's own key, or says nothing.
    if (value.empty() || std::binary_search(lookedUp.begin(), lookedUp.end(), std::string_view(key))) continue;
    if (xhttp && std::string_view(key).starts_with(kDownloadPrefix)) continue;  // the download leg's reader
    for (std::string_view security : kSecurityKeys) {
      if (key != security) continue;
      reason = out.type + "(" + key + " 未支持：不能照办的安全设置)";
      return false;
    }
    left.push_back(key);
  }
  if (unread) {
    std::sort(left.begin(), left.end());
    *unread = std::move(left);
  }
  return true;
}

namespace {

bool convertItem(const ParamMap& m, OutboundCfg& out, std::string& reason) {
  const std::string type = valueOf(m, "type");
  reason = type;
  if (type.empty()) return false;
  if (!isSupportedProxyType(type)) {
    if (type == "masque") reason += "(Clash YAML 不收，请用配置文件的代理行或 masque:// 链接)";
    return false;
  }
  const std::string network = valueOf(m, "network");
  if (!transportSupported(network)) {
    reason += "(" + network + " 传输未支持)";
    return false;
  }
  const std::string name = valueOf(m, "name");
  const std::string server = valueOf(m, "server");
  const std::string rawPort = valueOf(m, "port");
  uint64_t port = leadingNumber(rawPort);
  if (type == "mieru" && port < 1) port = parsePortRangeStart(valueOf(m, "port-range"));
  if ((type == "hysteria2" || type == "hy2") && port < 1) port = leadingNumber(valueOf(m, "ports"));
  const std::string transport = valueOf(m, "transport");
  if (type == "mieru" && (transport == "UDP" || transport == "udp")) {
    reason += "(UDP 传输未支持)";
    return false;
  }
  if (server.empty() || port < 1 || port > 65535) return false;

  out.name = name.empty() ? server + ":" + rawPort : name;
  out.type = type;
  out.server = server;
  out.port = uint16_t(port);
  ParamMap& p = out.params;
  auto set = [&](const char* param, const std::string& v) {
    if (!v.empty()) p[param] = v;
  };
  auto always = [&](const char* param, const char* key) { p[param] = valueOf(m, key); };
  auto ifPresent = [&](const char* param, const char* key) {
    if (std::string v = valueOf(m, key); m.count(key)) p[param] = parseBoolWord(v) ? "true" : "false";
  };

  std::string sni = valueOf(m, "sni");
  if (sni.empty()) sni = valueOf(m, "servername");
  set("sni", sni);
  set("fingerprint", valueOf(m, "client-fingerprint"));
  set("alpn", valueOf(m, "alpn"));
  // A chained node reaches its server only through the node it names.
  set("underlying-proxy", valueOf(m, "dialer-proxy"));
  if (parseBoolWord(valueOf(m, "skip-cert-verify"))) p["insecure"] = "true";
  if (parseBoolWord(valueOf(m, "enable"))) {
    std::string config = valueOf(m, "config");
    if (!config.empty()) {
      p["ech-config"] = config;
    } else {
      p["ech"] = "true";
      set("ech-query-name", valueOf(m, "query-server-name"));
    }
    if (echNeedsDnsLookup(p)) {
      reason += "(ECH DNS 查询未支持)";
      return false;
    }
  }

  std::string host = valueOf(m, "Host");
  if (host.empty()) host = valueOf(m, "host");
  if (network == "ws") {
    p["network"] = "ws";
    set("ws-path", valueOf(m, "path"));
    set("ws-host", host);
  } else if (network == "xhttp" || network == "splithttp") {
    p["network"] = "xhttp";
    set("xhttp-path", valueOf(m, "path"));
    set("xhttp-host", host);
    set("xhttp-mode", valueOf(m, "mode"));
    applyDownloadSettingsYaml(m, sni, host, p);
  }

  if (type == "vless") {
    // The only encryption a VLESS client here speaks is none.
    if (std::string enc = valueOf(m, "encryption"); !enc.empty() && enc != "none") {
      reason += "(encryption 未支持)";
      return false;
    }
    always("uuid", "uuid");
    set("flow", valueOf(m, "flow"));
    std::string pk = valueOf(m, "public-key");
    if (!pk.empty()) {
      p["reality"] = "true";
      p["public-key"] = pk;
      set("short-id", valueOf(m, "short-id"));
      noteWhenTrue(m, "tls");
    } else {
      ifPresent("tls", "tls");
    }
    noteWhenTrue(m, "udp");
  } else if (type == "anytls" || type == "trojan") {
    always("password", "password");
    noteWhenTrue(m, "udp");
  } else if (type == "ss" || type == "shadowsocks") {
    always("cipher", "cipher");
    always("password", "password");
    ifPresent("udp", "udp");
    set("plugin", valueOf(m, "plugin"));
  } else if (type == "mieru") {
    always("username", "username");
    always("password", "password");
    set("traffic-pattern", valueOf(m, "traffic-pattern"));
    set("transport", transport);
    ifPresent("udp", "udp");
  } else if (type == "hysteria2" || type == "hy2") {
    out.type = "hysteria2";
    always("password", "password");
    set("upload-bandwidth", valueOf(m, "up"));
    set("download-bandwidth", valueOf(m, "down"));
    if (std::string obfs = valueOf(m, "obfs"); obfs != "none") set("obfs", obfs);
    set("obfs-password", valueOf(m, "obfs-password"));
    set("port-hopping", valueOf(m, "ports"));
    set("port-hopping-interval", valueOf(m, "hop-interval"));
    set("pin-sha256", valueOf(m, "fingerprint"));
    ifPresent("udp", "udp");
  } else if (type == "snell") {
    always("psk", "psk");
    set("version", valueOf(m, "version"));
    if (std::string mode = valueOf(m, "mode"); mode != "none") set("obfs", mode);
    set("obfs-host", valueOf(m, "host"));
    ifPresent("reuse", "reuse");
    ifPresent("udp", "udp");
  } else if (type == "http") {
    set("username", valueOf(m, "username"));
    set("password", valueOf(m, "password"));
    if (parseBoolWord(valueOf(m, "tls"))) out.type = "https";
  } else if (type == "socks5" || type == "socks") {
    set("username", valueOf(m, "username"));
    set("password", valueOf(m, "password"));
    ifPresent("tls", "tls");
    ifPresent("udp", "udp");
  }
  return true;
}

}  // namespace

}  // namespace quor::subscription
