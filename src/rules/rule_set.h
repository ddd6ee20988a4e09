// A rule set: a list of rule lines from a file or the built-in "LAN" list.
// The lines are indexed once at load (hash sets for names and AS numbers, a
// suffix set walked label by label, a keyword index, per-length address
// sets), so a match costs about the same for a thousand or a million lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/endpoint.h"
#include "rules/file_contents.h"
#include "rules/process_ctx.h"

namespace quor {

// The largest rule-set file read, the same as a download may be.
constexpr uint64_t kMaxRuleSetFileBytes = 64ull << 20;

class RuleSetIndex;

// Why openFile would refuse a local rule-set file, without reading it
// ("larger than 67108864 bytes", "empty", ...); empty when it would not.
std::string localRuleSetProblem(const std::string& path);

class RuleSet {
 public:
  RuleSet();
  ~RuleSet();
  RuleSet(RuleSet&&) noexcept;
  RuleSet& operator=(RuleSet&&) noexcept;

  // Reads and indexes a file; failures are reported with the path.
  bool openFile(const std::string& path);
  // openFile without its log lines, for a thread off the loop; the loop
  // then says them with reportLoaded.
  bool load(const std::string& path);
  // The load line, and one warning when some lines can never match.
  void reportLoaded(std::string_view label) const;
  // True (and loaded) only for "LAN" in any letter case.
  bool openBuiltin(std::string_view value);
  // Loads a list from memory (downloaded sets, tests).
  void loadText(std::string name, std::string text);
  // Recomputes the line count, the flags and the index from the text.
  void scan();

  // True when some line matches the target, process or request.
  bool match(const Endpoint& target, const ProcessCtx& ctx, uint32_t asn) const;

  std::string_view text() const { return builtin_ ? builtinText() : file_.view(); }
  uint64_t size() const { return text().size(); }
  bool empty() const { return text().empty(); }
  const std::string& name() const { return name_; }
  bool builtin() const { return builtin_; }
  uint64_t lineCount() const { return lineCount_; }
  bool needsDns() const { return needsDns_; }
  bool hasProcessLines() const { return hasProcessLines_; }
  bool hasAsnLines() const { return hasAsnLines_; }
  bool asnNeedsDns() const { return asnNeedsDns_; }
  // Lines of no known type, or whose value cannot be used: counted in
  // lineCount, never matched.
  uint64_t invalidLines() const { return invalidLines_; }
  uint64_t validLines() const { return lineCount_ - invalidLines_; }
  // NUL or control bytes, or bytes that are not UTF-8: no rule list at all.
  bool notText() const { return notText_; }

  static std::string_view builtinText();

 private:
  FileContents file_;
  bool builtin_ = false;
  std::string name_;
  uint64_t lineCount_ = 0;
  bool needsDns_ = false;
  bool hasProcessLines_ = false;
  bool hasAsnLines_ = false;
  bool asnNeedsDns_ = false;
  uint64_t invalidLines_ = 0;
  uint64_t firstInvalidLine_ = 0;  // 1-based line number
  std::string firstInvalidText_;
  bool notText_ = false;
  std::unique_ptr<RuleSetIndex> index_;
};

}  // namespace quor
