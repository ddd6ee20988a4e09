#include "control/ctl_frame_reader.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quor {

bool CtlFrameReader::feed(std::string_view bytes) {
  if (badLength_ != 0) return false;
  while (!bytes.empty() || (inBody_ && bodyLeft_ == 0)) {
    if (!inBody_) {
      size_t n = std::min(bytes.size(), sizeof head_ - headLen_);
      std::copy_n(bytes.data(), n, head_ + headLen_);
      headLen_ += n;
      bytes.remove_prefix(n);
      if (headLen_ < sizeof head_) break;
      uint32_t len = uint32_t(head_[0]) | uint32_t(head_[1]) << 8 | uint32_t(head_[2]) << 16 | uint32_t(head_[3]) << 24;
      if (len > maxFrame_) {
        badLength_ = len;
        return false;
      }
      headLen_ = 0;
      inBody_ = true;
      bodyLeft_ = len;
      bodySize_ = len;
      body_.clear();
      depth_.reset();
      continue;
    }
    size_t n = std::min<size_t>(bytes.size(), bodyLeft_);
    std::string_view piece = bytes.substr(0, n);
    bytes.remove_prefix(n);
    bodyLeft_ -= static_cast<uint32_t>(n);
    if (!depth_.tooDeep()) {
      size_t cut = depth_.feed(piece);
      body_.append(piece.substr(0, cut == JsonDepthScanner::kNotDeep ? piece.size() : cut));
    }
    if (bodyLeft_ == 0) finishFrame();
  }
  return true;
}

void CtlFrameReader::finishFrame() {
  inBody_ = false;
  CtlInFrame f;
  f.size = bodySize_;
  if (depth_.tooDeep()) {
    f.tooDeep = true;
    f.id = ctlRequestIdOf(body_, maxDepth_, f.isObject);
    body_.clear();
  } else {
    f.text = std::move(body_);
  }
  body_ = std::string();
  frames_.push_back(std::move(f));
}

void CtlFrameReader::reset() {
  frames_.clear();
  headLen_ = 0;
  inBody_ = false;
  bodyLeft_ = 0;
  body_ = std::string();
  badLength_ = 0;
  depth_.reset();
}

namespace {

// Follows the text only as far as the top-level members and never builds a
// document; stops at the first level past the limit.
class RequestIdSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RequestIdSax(size_t maxDepth) : maxDepth_(maxDepth) {}
  uint64_t id = 0;
  bool isObject = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override { return value(v >= 0 ? static_cast<uint64_t>(v) : 0); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    idNext_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A later "id" replaces an earlier one, as in a parsed document; one
  // that is no non-negative integer counts as none.
  bool value(uint64_t v = 0) {
    if (idNext_) id = v;
    idNext_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) isObject = object;
    value();
    return ++depth_ <= maxDepth_;
  }
  bool close() {
    if (depth_ > 0) --depth_;
    return true;
  }

  size_t maxDepth_;
  size_t depth_ = 0;
  bool idNext_ = false;
};

}  // namespace

uint64_t ctlRequestIdOf(std::string_view text, size_t maxDepth, bool& isObject) {
  RequestIdSax sax(maxDepth);
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  isObject = sax.isObject;
  return sax.id;
}

}  // namespace quor
