// The immutable MITM rule set: which hosts and ports are decrypted, and the
// four kinds of rewrite. Built on the loop, then shared read-only (the loop
// and the body-job thread read it without locks); a reload replaces it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mitm/body_rewriter.h"
#include "mitm/header_rewriter.h"
#include "mitm/local_mapper.h"
#include "mitm/url_rewriter.h"

namespace quor::mitm {

struct HostPattern {
  std::string pattern;  // lower case, '*' and '?' wildcards
  uint16_t port = 443;
};

struct Rules {
  std::vector<HostPattern> includes;
  std::vector<HostPattern> excludes;
  std::vector<uint16_t> ports;
  UrlRewriter urlRewriter;
  HeaderRewriter headerRewriter;
  LocalMapper localMapper;
  BodyRewriter bodyRewriter;
  bool plainHttp = false;
  bool skipServerCertVerify = false;
  bool autoSkipPinned = true;

  // Parses the comma-separated [MITM] hostname list; answers the refused
  // entries, for the caller to report.
  std::vector<std::string> setHostnames(std::string_view text);
  bool matchesHost(std::string_view host, uint16_t port) const;
  bool hasPort(uint16_t port) const;
  bool hasRewrites() const {
    return !urlRewriter.empty() || !headerRewriter.empty() || !localMapper.empty() || !bodyRewriter.empty();
  }
};

// Splits one rewrite line into tokens: white-space separated, or quoted
// (quotes dropped; with `quoteEscapes` a backslash-quote stands for a quote).
std::vector<std::string> tokenizeRuleLine(std::string_view line, bool quoteEscapes);

}  // namespace quor::mitm
