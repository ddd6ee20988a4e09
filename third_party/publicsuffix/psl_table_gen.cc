// Turns Debian's public_suffix_list.dat into a C++ table: every rule in
// lower-case ASCII (internationalised labels in Punycode), sorted by bytes.
// Usage: psl_table_gen <list.dat> <out.cc>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool decodeUtf8(const std::string& s, std::vector<uint32_t>& out) {
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) return false;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (uint8_t(s[i + k]) >> 6) != 2) return false;
      cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += n + 1;
  }
  return true;
}

char digit(uint32_t d) { return char(d < 26 ? 'a' + d : '0' + d - 26); }

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / 700 : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > 455) {  // ((base - tmin) * tmax) / 2
    delta /= 35;
    k += 36;
  }
  return k + 36 * delta / (delta + 38);
}

// RFC 3492 encoding of one label; false on bad UTF-8.
bool punycode(const std::string& label, std::string& out) {
  std::vector<uint32_t> cps;
  if (!decodeUtf8(label, cps)) return false;
  out.clear();
  for (uint32_t c : cps)
    if (c < 0x80) out.push_back(char(c));
  uint32_t h = uint32_t(out.size()), b = h;
  if (b > 0) out.push_back('-');
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (h < cps.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t c : cps)
      if (c >= n && c < m) m = c;
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : cps) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = 36;; k += 36) {
        uint32_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (36 - t)));
        q = (q - t) / (36 - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  out = "xn--" + out;
  return true;
}

bool toAscii(const std::string& rule, std::string& out) {
  out.clear();
  size_t start = 0;
  while (true) {
    size_t dot = rule.find('.', start);
    std::string label = rule.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool ascii = std::all_of(label.begin(), label.end(), [](char c) { return uint8_t(c) < 0x80; });
    std::string enc;
    if (ascii) {
      enc = label;
      for (char& c : enc)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    } else if (!punycode(label, enc)) {
      return false;
    }
    out += enc;
    if (dot == std::string::npos) return true;
    out += '.';
    start = dot + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: psl_table_gen <public_suffix_list.dat> <out.cc>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::string> rules;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string rule;
    if (!(words >> rule) || rule.rfind("//", 0) == 0) continue;
    std::string ascii;
    if (!toAscii(rule, ascii)) {
      std::cerr << "bad rule: " << rule << "\n";
      return 1;
    }
    rules.push_back(ascii);
  }
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
  std::ostringstream o;
  o << "// Generated from " << argv[1] << " by psl_table_gen; do not edit.\n"
    << "#include <cstddef>\n\nnamespace quor {\n\nextern const char* const publicSuffixRules[];\n"
    << "extern const size_t publicSuffixRuleCount;\n\nconst char* const publicSuffixRules[] = {\n";
  for (const auto& r : rules) o << "    \"" << r << "\",\n";
  o << "};\nconst size_t publicSuffixRuleCount = " << rules.size() << ";\n\n}  // namespace quor\n";
  std::ofstream out(argv[2], std::ios::trunc);
  out << o.str();
  return out.good() ? 0 : 1;
}
