// The /modules routes against module files on disk: listing, installs from
// text and from a previewed download, the enabled order, and the checks that
// keep a stale panel or a foreign file name from writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/control_facade_impl.h"
#include "config/module_store.h"
#include "control/api_server.h"
#include "core/event_loop.h"

namespace quor::control {
namespace {

namespace fs = std::filesystem;
using Action = ControlFacade::ModuleAction;

const std::string kModule = "#!name=Extra\n#!desc=more rules\n[Rule]\nDOMAIN,a.test,DIRECT\n";

// A facade whose module handler lists and saves the real module folder of a
// profile in a temporary directory, like the shell's handler does.
struct ModuleApi {
  explicit ModuleApi(std::string secret = "") : loop(createEventLoop()), api(*loop, facade) {
    dir = fs::temp_directory_path() / ("quor-modules-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    profile = (dir / "quor.conf").string();
    std::ofstream(profile) << "[General]\nloglevel = info\n";
    facade.setConfigPath(profile);
    facade.moduleHandler = [this](Action action, const std::optional<std::vector<std::string>>& names) {
      ControlFacade::ModuleReport r;
      if (action == Action::Set) {
        r.error = saveModuleList(profile, *names);
        r.names = *names;
        r.active = *names;
        r.needRestart = {"tun"};
        return r;
      }
      r.error = listModules(profile, r.files, r.names);
      r.active = r.names;
      return r;
    };
    facade.setReloadHandler([this](const std::string&) {
      ++reloads;
      ControlFacade::ReloadReport r;
      r.ok = reloadOk;
      if (!reloadOk) r.error = "module breaks the profile";
      return r;
    });
    EXPECT_EQ(api.start("127.0.0.1", 0, std::move(secret)), Error::Ok);
  }
  ~ModuleApi() { fs::remove_all(dir); }

  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    Request r;
    r.method = method;
    r.path = path;
    r.headers["host"] = "127.0.0.1:9090";
    r.headers["content-type"] = "application/json";
    r.headers["authorization"] = "Bearer k";
    r.body = body;
    Response out = api.route(r);
    if (out.deferred) {
      Response got;
      bool answered = false;
      out.deferred([&](Response x) {
        got = std::move(x);
        answered = true;
        loop->stop();
      });
      answeredAtOnce = answered;
      if (!answered) {
        uint64_t guard = loop->addTimer(60000, [this] { loop->stop(); });
        loop->run();
        loop->cancelTimer(guard);
      }
      EXPECT_TRUE(answered) << path;
      out = std::move(got);
    }
    return out;
  }
  ApiJson list() {
    Response r = call("GET", "/modules");
    EXPECT_EQ(r.status, 200) << r.body;
    return ApiJson::parse(r.body);
  }
  std::string fileText(const std::string& name) const {
    std::ifstream in(dir / "modules" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<EventLoop> loop;
  app::AppControlFacade facade;
  ApiServer api;
  fs::path dir;
  std::string profile;
  int reloads = 0;
  bool reloadOk = true;
  bool answeredAtOnce = false;  // the last deferred call answered before the loop ran
};

std::string message(const Response& r) { return ApiJson::parse(r.body).value("message", ""); }

std::string headerOf(const Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

TEST(ApiModules, InstallListsTheModuleAndTheOrderIsSavedOnlyFromTheShownOne) {
  ModuleApi a;
  ApiJson empty = a.list();
  EXPECT_EQ(empty["available"], ApiJson::array());
  EXPECT_EQ(empty["enabled"], ApiJson::array());

  Response put = a.call("POST", "/modules", ApiJson{{"file", "extra.modules"}, {"content", kModule}}.dump());
  ASSERT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(a.fileText("extra.modules"), kModule);

  Response got = a.call("GET", "/modules");
  EXPECT_EQ(headerOf(got, "Cache-Control"), "no-store");
  ApiJson doc = ApiJson::parse(got.body);
  ASSERT_EQ(doc["available"].size(), 1u);
  EXPECT_EQ(doc["available"][0]["file"], "extra.modules");
  EXPECT_EQ(doc["available"][0]["name"], "Extra");
  EXPECT_EQ(doc["available"][0]["desc"], "more rules");

  // A panel that shows an old order cannot overwrite a newer one.
  Response stale = a.call("PUT", "/modules", R"({"previous":["gone.modules"],"enabled":["extra.modules"]})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(message(stale), "Module order changed; refresh");
  Response badName = a.call("PUT", "/modules", R"({"previous":[],"enabled":[5]})");
  EXPECT_EQ(badName.status, 400);
  EXPECT_EQ(message(badName), "Invalid module name");
  EXPECT_EQ(a.call("PUT", "/modules", R"({"enabled":[]})").status, 400);

  Response set = a.call("PUT", "/modules", R"({"previous":[],"enabled":["extra.modules"]})");
  ASSERT_EQ(set.status, 200) << set.body;
  ApiJson after = ApiJson::parse(set.body);
  EXPECT_EQ(after["enabled"], ApiJson::array({"extra.modules"}));
  EXPECT_EQ(after["needRestart"], ApiJson::array({"tun"}));
  EXPECT_EQ(after["available"].size(), 1u);
  EXPECT_EQ(a.list()["enabled"], ApiJson::array({"extra.modules"}));
  EXPECT_EQ(a.call("DELETE", "/modules").status, 405);
}

TEST(ApiModules, InstallRefusesForeignNamesAndMalformedBodies) {
  ModuleApi a;
  struct Case {
    ApiJson body;
    int status;
    std::string text;  // empty: any message
  } cases[] = {
      {ApiJson{{"content", kModule}}, 400, "Expected .modules file"},
      {ApiJson{{"file", 7}, {"content", kModule}}, 400, "Expected .modules file"},
      {ApiJson{{"file", "x.modules"}, {"content", kModule}, {"source", 1}}, 400, "Invalid module metadata"},
      {ApiJson{{"file", "x.modules"}, {"content", kModule}, {"previous", false}}, 400, "Invalid module metadata"},
      {ApiJson{{"file", "x.modules"}}, 400, "Expected module content or preview ID"},
      {ApiJson{{"file", "x.modules"}, {"previewId", "ab"}, {"content", kModule}}, 400,
       "Expected a preview ID without inline content"},
      {ApiJson{{"file", "x.modules"}, {"previewId", "ab"}}, 409,
       "Preview expired. Preview the module again before saving."},
      {ApiJson{{"file", "../escape.modules"}, {"content", kModule}}, 400, ""},
      {ApiJson{{"file", "sub/x.modules"}, {"content", kModule}}, 400, ""},
      {ApiJson{{"file", "..modules"}, {"content", kModule}}, 400, ""},
      {ApiJson{{"file", "profile.conf"}, {"content", kModule}}, 400, ""},
      {ApiJson{{"file", "x.modules"}, {"content", "[Nope\n"}}, 400, ""},
  };
  for (const auto& c : cases) {
    Response r = a.call("POST", "/modules", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(message(r), c.text) << c.body.dump();
    }
  }
  EXPECT_FALSE(fs::exists(a.dir / "escape.modules"));
  EXPECT_EQ(a.list()["available"], ApiJson::array());
}

TEST(ApiModules, PreviewedDownloadInstallsOnlyWhileCurrentAndSourcesStayConsistent) {
  ModuleApi a("k");
  std::string big = "#!name=Big\n[Rule]\n";
  while (big.size() < 9000) big += "DOMAIN,host" + std::to_string(big.size()) + ".test,DIRECT\n";
  int fetches = 0;
  a.api.setModuleFetcher([&](const std::string&, std::function<void(std::string, std::string, std::string)> done) {
    ++fetches;
    done(big, "attachment; filename=big.modules", "");
  });
  const std::string url = "https://modules.test/big.modules";
  Response pv = a.call("POST", "/modules/preview", ApiJson{{"url", url}, {"compactPreview", true}}.dump());
  ASSERT_EQ(pv.status, 200) << pv.body;
  ApiJson p = ApiJson::parse(pv.body);
  ASSERT_TRUE(p.contains("previewId"));
  EXPECT_EQ(p["disposition"], "attachment; filename=big.modules");
  std::string id = p["previewId"];

  // The preview belongs to its URL: another source cannot use it.
  Response other = a.call("POST", "/modules",
                          ApiJson{{"file", "big.modules"}, {"source", "https://elsewhere.test/m"}, {"previewId", id}}.dump());
  EXPECT_EQ(other.status, 409);
  Response ok = a.call("POST", "/modules", ApiJson{{"file", "big.modules"}, {"source", url}, {"previewId", id}}.dump());
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(a.fileText("big.modules"), "#!quor-web-source=" + url + "\n" + big);
  EXPECT_EQ(fetches, 1);

  ApiJson listed = a.list()["available"][0];
  EXPECT_EQ(listed["source"], url);
  std::string revision = listed["revision"];
  EXPECT_EQ(revision.size(), 64u);
  // The same source saved under another name, or over an older revision, is
  // a panel out of date.
  for (const auto& [file, previous] : {std::pair<std::string, std::string>{"copy.modules", revision},
                                       {"big.modules", std::string(64, '0')}}) {
    Response r = a.call("POST", "/modules",
                        ApiJson{{"file", file}, {"source", url}, {"previous", previous}, {"previewId", id}}.dump());
    EXPECT_EQ(r.status, 409) << file;
    EXPECT_EQ(message(r), "Module source changed; refresh and retry");
  }
}

// A downloaded module is checked off the loop: the download's completion
// returns before the check, and the answer comes from the loop afterwards,
// also for a text the check refuses.
TEST(ApiModules, DownloadedModuleIsCheckedOffTheLoop) {
  ModuleApi a("k");
  std::string served;
  a.api.setModuleFetcher([&](const std::string&, std::function<void(std::string, std::string, std::string)> done) {
    done(served, "", "");
  });
  std::string many = "[Host]\n";
  for (int i = 0; i < 200000; ++i) many += "h" + std::to_string(i % 1000) + ".test = 10.0.0.1\n";
  const struct {
    std::string text;
    int status;
    std::string message;
  } cases[] = {
      {kModule, 200, ""},
      {"# only a comment\n", 422, "No supported module entries"},
      {"[Proxy]\n", 422, "download.modules:1 unsupported module section [Proxy]"},
      {many, 413, "Refresh the dashboard to import large modules"},
  };
  for (const auto& c : cases) {
    served = c.text;
    Response r = a.call("POST", "/modules/preview", ApiJson{{"url", "https://modules.test/m.modules"}}.dump());
    EXPECT_FALSE(a.answeredAtOnce) << c.message;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(message(r), c.message);
    }
  }
  // Refused before any check: no worker involved.
  served = "\xff";
  Response bad = a.call("POST", "/modules/preview", ApiJson{{"url", "https://modules.test/m.modules"}}.dump());
  EXPECT_TRUE(a.answeredAtOnce);
  EXPECT_EQ(message(bad), "Expected a UTF-8 module");
}

TEST(ApiModules, ReplacingAnEnabledModuleReloadsAndARefusedReloadKeepsTheOldFile) {
  ModuleApi a("k");
  const std::string url = "https://modules.test/m.modules";
  std::string served = kModule;
  a.api.setModuleFetcher([&](const std::string&, std::function<void(std::string, std::string, std::string)> done) {
    done(served, "", "");
  });
  auto fetchAndInstall = [&](const std::string& previous) {
    Response pv = a.call("POST", "/modules/preview", ApiJson{{"url", url}}.dump());
    EXPECT_EQ(pv.status, 200) << pv.body;
    std::string content = ApiJson::parse(pv.body)["content"];
    return a.call("POST", "/modules",
                  ApiJson{{"file", "m.modules"}, {"source", url}, {"previous", previous}, {"content", content}}.dump());
  };
  ASSERT_EQ(fetchAndInstall("").status, 201);
  ASSERT_EQ(a.call("PUT", "/modules", R"({"previous":[],"enabled":["m.modules"]})").status, 200);
  const std::string first = a.fileText("m.modules");

  served = kModule + "DOMAIN,b.test,REJECT\n";
  a.reloadOk = false;
  std::string rev = a.list()["available"][0]["revision"];
  Response refused = fetchAndInstall(rev);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "module breaks the profile");
  EXPECT_EQ(a.fileText("m.modules"), first);
  EXPECT_EQ(a.reloads, 1);

  a.reloadOk = true;
  Response applied = fetchAndInstall(rev);
  EXPECT_EQ(applied.status, 201) << applied.body;
  EXPECT_EQ(a.fileText("m.modules"), "#!quor-web-source=" + url + "\n" + served);
  EXPECT_EQ(a.reloads, 2);
}

}  // namespace
}  // namespace quor::control
