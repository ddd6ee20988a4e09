// Which parameter keys of one entry its readers consumed while it was built,
// so that a key nothing read can be named as ignored. Readers call note();
// it costs nothing while no tracker watches the map.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quor {

class ParamReads {
 public:
  using Params = std::unordered_map<std::string, std::string>;

  // Watches `params` on this thread until destroyed (trackers nest).
  explicit ParamReads(const Params& params);
  ~ParamReads();
  ParamReads(const ParamReads&) = delete;
  ParamReads& operator=(const ParamReads&) = delete;

  // A reader looked `key` up in `params`, present or not.
  static void note(const Params& params, std::string_view key);

  // The keys of the watched map that nothing looked up, sorted.
  std::vector<std::string> unread() const;

 private:
  const Params* params_;
  std::unordered_set<std::string> read_;
  ParamReads* previous_;
};

// "'a', 'b'": the unread keys as a warning names them.
std::string quotedKeyList(const std::vector<std::string>& keys);

}  // namespace quor
