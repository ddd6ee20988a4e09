// The control channel's site-icon side: "icons.get" over the facade's
// icon service and the "icon.ready" events it pushes while subscribed.
#include <set>

#include "control/control_facade.h"
#include "control/ctl_server.h"
#include "diag/icons/icon_service.h"
#include "diag/icons/registrable_domain.h"

namespace quor {

void CtlServer::installIconHook() {
  icons::Service* service = facade_.siteIcons();
  if (!service) return;
  service->onReady = [this, alive = alive_](const icons::Icon& icon) {
    if (!alive->load() || !iconsSubscribed_) return;
    Json data{{"site", icon.site}, {"state", icon.state}};
    if (!icon.etag.empty()) data["etag"] = icon.etag;
    sendEvent("icon.ready", std::move(data), true);
  };
}

void CtlServer::replyIcons(const Request& r) {
  icons::Service* service = facade_.siteIcons();
  if (!service) return fail(r, 1002, "site icon service unavailable");
  const Json* domains = r.params.is_object() && r.params.contains("domains") ? &r.params["domains"] : nullptr;
  if (!domains || !domains->is_array() || domains->size() > 100)
    return fail(r, 1000, "domains must be an array of up to 100 names");
  std::vector<std::string> names;
  for (const Json& d : *domains) {
    if (!d.is_string() || d.get_ref<const std::string&>().size() > 254) return fail(r, 1000, "invalid domain");
    names.push_back(d.get<std::string>());
  }
  std::map<std::string, std::string> known;
  if (r.params.contains("known")) {
    const Json& k = r.params["known"];
    if (!k.is_object()) return fail(r, 1000, "invalid known map");
    std::set<std::string> sites;
    for (const auto& n : names) sites.insert(registrableDomain(n));
    for (auto it = k.begin(); it != k.end(); ++it) {
      if (!it.value().is_string() || it.value().get_ref<const std::string&>().size() > 128 || it.key().size() > 253)
        return fail(r, 1000, "invalid known etag");
      if (sites.count(it.key())) known[it.key()] = it.value().get<std::string>();
    }
  }
  icons::Service::GetResult got = service->get(names, known);
  if (!got.accepted) return fail(r, 1002, "site icon queue full");
  Json list = Json::array();
  for (size_t i = 0; i < got.icons.size() && i < names.size(); ++i) {
    const icons::Icon& icon = got.icons[i];
    Json doc{{"domain", names[i]}, {"site", icon.site}, {"state", icon.state}};
    if (!icon.etag.empty()) {
      doc["etag"] = icon.etag;
      doc["mime"] = icon.mime;
    }
    if (!icon.data.empty()) doc["data"] = icon.data;
    if (icon.more) doc["more"] = true;
    list.push_back(std::move(doc));
  }
  reply(r, Json{{"icons", std::move(list)}});
}

}  // namespace quor
