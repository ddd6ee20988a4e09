// Flattening of an xhttp link's JSON "extra" and of a Clash proxy's
// "download-settings" into "xhttp-" and "download-" parameters.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "subscription/import_rules.h"

namespace quor::subscription {

// False refuses the entry; `detail` then says why ("extra 不是 JSON 对象",
// "extra 嵌套过深（最多 100 层）", "含未实现项 <key>").
bool applyXhttpExtra(std::string_view extra, ParamMap& params, std::string& detail);

// `item` is the flat key map of one YAML proxy; `sni` and `xhttpHost` are the
// proxy's own.
void applyDownloadSettingsYaml(const ParamMap& item, const std::string& sni, const std::string& xhttpHost,
                               ParamMap& params);

}  // namespace quor::subscription
