// [Body Rewrite]: PCRE2 search-and-replace steps over whole decoded bodies
// of matching requests or responses. `apply` runs on the body-job thread and
// only reads the entries; each call makes its own match context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"
#include "mitm/header_rewriter.h"

namespace quor::mitm {

class BodyRewriter {
 public:
  static constexpr uint64_t kOutputLimit = 10485760;

  struct Step {
    Step(void* code, std::string replacement) : code(code), replacement(std::move(replacement)) {}
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    void* code;  // pcre2_code, owned
    std::string replacement;
  };
  struct Entry {
    Regex urlRegex;
    HeaderRewriter::Dir dir;
    std::vector<std::unique_ptr<Step>> steps;
  };

  bool add(std::string_view line, std::string& error);
  std::vector<size_t> select(std::string_view url, HeaderRewriter::Dir dir) const;
  // The replacement count (0: body untouched), or none with the reason in
  // `error`; on failure the body is left as it was.
  std::optional<uint64_t> apply(const std::vector<size_t>& indexes, std::string& body, uint64_t limit,
                                std::string& error) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  uint32_t requestCount() const { return requestCount_; }
  uint32_t responseCount() const { return responseCount_; }

 private:
  std::vector<std::unique_ptr<Entry>> entries_;
  uint32_t requestCount_ = 0;
  uint32_t responseCount_ = 0;
};

}  // namespace quor::mitm
