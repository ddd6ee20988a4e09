#include "core/url_util.h"

#include "core/encoding.h"
#include "core/hex_digit.h"

namespace quor {

bool findUrlAuthority(std::string_view url, size_t& start, size_t& end) {
  if (url.size() <= 2) return false;
  size_t p = url.find("://");
  if (p == std::string_view::npos) return false;
  start = p + 3;
  end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return true;
}

std::string urlLogName(std::string_view source) {
  if (source.rfind("http://", 0) != 0 && source.rfind("https://", 0) != 0) return std::string(source);
  std::string u = stripUserinfo(source);
  size_t s, e;
  if (findUrlAuthority(u, s, e)) u.resize(e);
  return u;
}

std::string stripUserinfo(std::string_view url, std::string* userinfo) {
  if (userinfo) userinfo->clear();
  size_t s, e;
  if (!findUrlAuthority(url, s, e)) return std::string(url);
  size_t at = url.substr(s, e - s).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  at += s;
  if (userinfo) *userinfo = std::string(url.substr(s, at - s));
  std::string out(url.substr(0, s));
  out.append(url.substr(at + 1));
  return out;
}

std::string urlHost(std::string_view url) {
  std::string u = stripUserinfo(url);
  size_t s, e;
  if (!findUrlAuthority(u, s, e)) return {};
  std::string_view a = std::string_view(u).substr(s, e - s);
  std::string_view h;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    h = a.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    h = a.substr(0, a.find(':'));
  }
  std::string out(h);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string withUserinfo(std::string_view url, std::string_view user, std::string_view password) {
  std::string u = stripUserinfo(url);
  size_t s, e;
  if (!findUrlAuthority(u, s, e)) return u;
  std::string out = u.substr(0, s);
  out += userinfoPercentEncode(user);
  out += ':';
  out += userinfoPercentEncode(password);
  out += '@';
  out.append(u, s, std::string::npos);
  return out;
}

std::string userinfoPercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string userinfoPercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string basicAuthValue(std::string_view userinfo) {
  return "Basic " + base64Encode(userinfoPercentDecode(userinfo));
}

std::string basicAuthFromCredentials(std::string_view user, std::string_view password) {
  std::string joined;
  joined.reserve(user.size() + 1 + password.size());
  joined.append(user).append(1, ':').append(password);
  return "Basic " + base64Encode(joined);
}

void appendPercentEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

namespace {
// Every value becomes "***"; a bare item ("?abc123") may be the token itself.
void appendRedactedQuery(std::string& out, std::string_view query) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    size_t eq = part.find('=');
    if (!part.empty()) {
      out.append(eq == std::string_view::npos ? std::string_view("***") : part.substr(0, eq + 1));
      if (eq != std::string_view::npos) out += "***";
    }
    if (amp < query.size()) out += '&';
    pos = amp + 1;
  }
}
}  // namespace

std::string redactUrl(std::string_view url) {
  std::string userinfo;
  std::string u = stripUserinfo(url, &userinfo);
  size_t s, e;
  if (!findUrlAuthority(u, s, e)) return u;
  // A user name alone is often the token itself, so the whole userinfo goes.
  if (!userinfo.empty()) {
    u.insert(s, "***@");
    e += 4;
  }
  size_t q = u.find('?', e);
  if (q == std::string::npos || (u.find('#', e) != std::string::npos && u.find('#', e) < q)) return u;
  size_t qend = u.find('#', q);
  if (qend == std::string::npos) qend = u.size();
  std::string out = u.substr(0, q + 1);
  appendRedactedQuery(out, std::string_view(u).substr(q + 1, qend - q - 1));
  out.append(u, qend, std::string::npos);
  return out;
}

std::string redactPath(std::string_view path) {
  size_t q = path.find('?');
  std::string_view p = path.substr(0, q);
  std::string out = (p.empty() || p == "/") ? std::string(p) : std::string("/***");
  if (q != std::string_view::npos) {
    out += '?';
    appendRedactedQuery(out, path.substr(q + 1));
  }
  return out;
}

std::string redactHost(std::string_view host) {
  bool literal = !host.empty() && (host.front() == '[' || host.find_first_not_of("0123456789.") == std::string_view::npos);
  if (literal) return std::string(host);
  size_t last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::string(host);
  size_t prev = host.rfind('.', last - 1);
  if (prev == std::string_view::npos) return std::string(host);
  return "***" + std::string(host.substr(prev));
}

}  // namespace quor
