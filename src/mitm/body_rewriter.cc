#include "mitm/body_rewriter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "mitm/rules.h"

namespace quor::mitm {

namespace {

constexpr const char* kGrammar = "expected 'http-request|http-response <url-regex> <regex> <replacement> [...]'";
constexpr uint32_t kHeapLimitKib = 65536;

std::string pcreMessage(int code) {
  PCRE2_UCHAR buf[128];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "unknown error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isUtfError(int rc) { return rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21; }

}  // namespace

BodyRewriter::Step::~Step() { pcre2_code_free(static_cast<pcre2_code*>(code)); }

bool BodyRewriter::add(std::string_view line, std::string& error) {
  auto tok = tokenizeRuleLine(line, true);
  if (tok.empty()) {
    error = kGrammar;
    return false;
  }
  if (tok[0] == "http-request-jq" || tok[0] == "http-response-jq") {
    error = "jq body rewrite is not supported yet";
    return false;
  }
  if (tok[0] != "http-request" && tok[0] != "http-response") {
    error = kGrammar;
    return false;
  }
  if (tok.size() < 4 || tok.size() % 2 != 0) {
    error = "expected <regex> <replacement> pairs after the URL regex";
    return false;
  }
  auto url = compileRegex(tok[1]);
  if (!url) {
    error = "invalid URL regex";
    return false;
  }
  auto entry = std::make_unique<Entry>(Entry{std::move(*url),
                                             tok[0] == "http-request" ? HeaderRewriter::Dir::Request
                                                                      : HeaderRewriter::Dir::Response,
                                             {}});
  for (size_t i = 2; i + 1 < tok.size(); i += 2) {
    const std::string& pat = tok[i];
    if (pat.empty()) {
      error = "empty body regex";
      return false;
    }
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(), PCRE2_UTF | PCRE2_MULTILINE,
                                   &code, &offset, nullptr);
    if (!re) {
      error = "invalid body regex '" + pat + "' at offset " + std::to_string(offset) + ": " + pcreMessage(code);
      return false;
    }
    entry->steps.push_back(std::make_unique<Step>(re, tok[i + 1]));
  }
  if (entry->dir == HeaderRewriter::Dir::Request)
    ++requestCount_;
  else
    ++responseCount_;
  entries_.push_back(std::move(entry));
  return true;
}

std::vector<size_t> BodyRewriter::select(std::string_view url, HeaderRewriter::Dir dir) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i]->dir == dir && entries_[i]->urlRegex.search(url)) out.push_back(i);
  return out;
}

std::optional<uint64_t> BodyRewriter::apply(const std::vector<size_t>& indexes, std::string& body, uint64_t limit,
                                            std::string& error) const {
  pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
  if (!mctx) {
    error = "out of memory";
    return std::nullopt;
  }
  pcre2_set_heap_limit(mctx, kHeapLimitKib);
  struct Free {
    pcre2_match_context* m;
    ~Free() { pcre2_match_context_free(m); }
  } freeCtx{mctx};

  // Two scratch buffers alternate; the body is assigned once at the end.
  std::string bufs[2];
  int cur = -1;  // -1: the caller's body is the current text
  uint64_t total = 0;
  const uint32_t opts =
      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_UNKNOWN_UNSET | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  for (size_t idx : indexes) {
    if (idx >= entries_.size()) continue;
    for (const auto& step : entries_[idx]->steps) {
      const std::string& subject = cur < 0 ? body : bufs[cur];
      std::string& out = bufs[cur == 0 ? 1 : 0];
      const uint64_t n = subject.size();
      PCRE2_SIZE size = static_cast<PCRE2_SIZE>(std::min<uint64_t>(n + n / 8 + 256, limit) + 1);
      out.resize(size);
      int rc = 0;
      for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE outLen = size;
        rc = pcre2_substitute(static_cast<pcre2_code*>(step->code), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                              subject.size(), 0, opts, nullptr, mctx,
                              reinterpret_cast<PCRE2_SPTR>(step->replacement.data()), step->replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outLen);
        if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
          if (outLen > limit + 1) {
            error = "rewritten body too large";
            return std::nullopt;
          }
          size = outLen;
          out.resize(size);
          continue;
        }
        if (rc >= 0) out.resize(outLen);
        break;
      }
      if (rc < 0) {
        if (rc == PCRE2_ERROR_HEAPLIMIT)
          error = "regex heap limit exceeded";
        else if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT)
          error = "regex match limit exceeded";
        else if (isUtfError(rc))
          error = "body is not valid UTF-8";
        else
          error = pcreMessage(rc);
        return std::nullopt;
      }
      if (rc > 0) {
        total += static_cast<uint64_t>(rc);
        cur = cur == 0 ? 1 : 0;
      }
    }
  }
  if (total > 0 && cur >= 0) body = std::move(bufs[cur]);
  return total;
}

}  // namespace quor::mitm
