#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/log.h"
#include "core/printable_text.h"

namespace quor {

// Bounds for one match: beyond them the attempt fails cleanly.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;  // interpreter frames live on the heap
constexpr size_t kJitStackMax = 8 << 20;  // reserved, touched only as needed

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_code* whole = nullptr;  // "(?:pattern)\z" anchored: JIT runs it, unlike match-time anchoring
  ~Code() {
    pcre2_code_free(code);
    pcre2_code_free(whole);
  }
};

namespace {

// Per-thread match state: matching runs on the loop, the diversion thread
// and script workers alike.
struct MatchScratch {
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* jit = nullptr;
  pcre2_match_data* data = nullptr;
  uint32_t pairs = 0;

  MatchScratch() {
    mctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mctx, kMatchLimit);
    pcre2_set_depth_limit(mctx, kDepthLimit);
    jit = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (jit) pcre2_jit_stack_assign(mctx, nullptr, jit);
  }
  ~MatchScratch() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit);
    pcre2_match_context_free(mctx);
  }
  pcre2_match_data* dataFor(uint32_t groups) {
    if (!data || pairs < groups + 1) {
      pcre2_match_data_free(data);
      pairs = groups + 1;
      data = pcre2_match_data_create(pairs, nullptr);
    }
    return data;
  }
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

// Answers the match count (> 0) or <= 0 for no match or an aborted attempt.
int runMatch(const pcre2_code* code, uint32_t groups, std::string_view text, size_t start, uint32_t opts,
             pcre2_match_data*& md) {
  auto& s = scratch();
  md = s.dataFor(groups);
  if (!md) return -1;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, opts, md, s.mctx);
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
    PCRE2_UCHAR msg[128];
    pcre2_get_error_message(rc, msg, sizeof msg);
    logDebug("[regex] match abandoned ({}) on {} bytes", reinterpret_cast<const char*>(msg), text.size());
  }
  return rc;
}

}  // namespace

bool Regex::search(std::string_view text) const {
  pcre2_match_data* md;
  return code_ && runMatch(code_->code, 0, text, 0, 0, md) >= 0;
}

bool Regex::fullMatch(std::string_view text) const {
  pcre2_match_data* md;
  if (!code_) return false;
  if (code_->whole) return runMatch(code_->whole, static_cast<uint32_t>(groups_), text, 0, 0, md) >= 0;
  return runMatch(code_->code, 0, text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md) >= 0;
}

bool Regex::find(std::string_view text, std::vector<Group>& groups, size_t start) const {
  if (!code_ || start > text.size()) return false;
  pcre2_match_data* md;
  if (runMatch(code_->code, static_cast<uint32_t>(groups_), text, start, 0, md) < 0) return false;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  groups.assign(groups_ + 1, Group{});
  for (size_t i = 0; i <= groups_; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    groups[i].begin = ov[2 * i];
    groups[i].end = ov[2 * i + 1];
  }
  return true;
}

bool Regex::replaceFirst(std::string_view text, std::string_view rep, std::string& out) const {
  std::vector<Group> g;
  if (!find(text, g)) return false;
  std::string r(text.substr(0, g[0].begin));
  for (size_t i = 0; i < rep.size(); ++i) {
    char c = rep[i];
    if (c != '$' || i + 1 == rep.size()) {
      r += c;
      continue;
    }
    char n = rep[i + 1];
    if (n == '$') {
      r += '$';
      ++i;
    } else if (n == '&') {
      r.append(text.substr(g[0].begin, g[0].end - g[0].begin));
      ++i;
    } else if (n == '`') {
      r.append(text.substr(0, g[0].begin));
      ++i;
    } else if (n == '\'') {
      r.append(text.substr(g[0].end));
      ++i;
    } else if (n >= '0' && n <= '9') {
      // Two digits when that names an existing group, else one.
      size_t idx = static_cast<size_t>(n - '0');
      size_t used = 1;
      if (i + 2 < rep.size() && rep[i + 2] >= '0' && rep[i + 2] <= '9') {
        size_t two = idx * 10 + static_cast<size_t>(rep[i + 2] - '0');
        if (two >= 1 && two <= groups_) idx = two, used = 2;
      }
      if (idx >= 1 && idx <= groups_) {
        if (g[idx].matched()) r.append(text.substr(g[idx].begin, g[idx].end - g[idx].begin));
        i += used;
      } else {
        r += c;  // "$0" or a missing group stays literal
      }
    } else {
      r += c;
    }
  }
  r.append(text.substr(g[0].end));
  out = std::move(r);
  return true;
}

std::optional<Regex> compileRegex(std::string_view pattern, bool caseInsensitive) {
  bool icase = caseInsensitive;
  if (pattern.size() > 3 && pattern.substr(0, 4) == "(?i)") {
    pattern.remove_prefix(4);
    icase = true;
  }
  // JavaScript-compatible syntax: \u escapes, unset back-references match
  // empty, "[]" and "[^]" as in JavaScript, "$" only at the very end, "." stops
  // at CR and LF.
  uint32_t opts = PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS;
  if (icase) opts |= PCRE2_CASELESS;
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cctx, PCRE2_NEWLINE_ANYCRLF);
  pcre2_set_compile_extra_options(cctx, PCRE2_EXTRA_ALT_BSUX);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err,
                                   &off, cctx);
  pcre2_code* whole = nullptr;
  if (code) {
    std::string w = "(?:" + std::string(pattern) + ")\\z";
    int e2 = 0;
    whole = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(w.data()), w.size(), opts | PCRE2_ANCHORED, &e2, &off, cctx);
    if (whole) pcre2_jit_compile(whole, PCRE2_JIT_COMPLETE);
  }
  pcre2_compile_context_free(cctx);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    logWarn("regex '{}' is invalid ({}), dropped", shownValue(pattern), reinterpret_cast<const char*>(msg));
    return std::nullopt;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  auto c = std::make_shared<Regex::Code>();
  c->code = code;
  c->whole = whole;
  Regex r;
  r.code_ = std::move(c);
  r.pattern_ = std::string(pattern);
  r.icase_ = icase;
  r.groups_ = count;
  return r;
}

}  // namespace quor
