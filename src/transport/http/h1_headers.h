// HTTP/1 header fields: an ordered list of (name, value) pairs whose names
// compare ASCII case-insensitively, and the token and list grammar helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::h1 {

class HeaderList {
 public:
  using Pair = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Pair>::const_iterator;

  void add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
  // The value of the first pair with this name, or null.
  const std::string* find(std::string_view name) const;
  size_t count(std::string_view name) const;
  // Every value of the name in order, joined with ", "; empty when none.
  std::string joined(std::string_view name) const;
  // True when one element of the joined list equals the token, ignoring case.
  bool hasToken(std::string_view name, std::string_view token) const;
  // The first match takes the value (its name stays as written), later ones
  // go; with no match the pair is appended.
  void set(std::string name, std::string value);
  // Erases every match; answers how many went.
  size_t remove(std::string_view name);

  void reserve(size_t n) { pairs_.reserve(n); }
  void clear() { pairs_.clear(); }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  const Pair& operator[](size_t i) const { return pairs_[i]; }
  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }
  bool operator==(const HeaderList&) const = default;

 private:
  std::vector<Pair> pairs_;
};

// A non-empty run of RFC 7230 tchar bytes.
bool isToken(std::string_view text);
// Split at every ',' with spaces and tabs trimmed; at least one element.
std::vector<std::string_view> splitList(std::string_view text);

}  // namespace quor::h1
