#include "control/api_mitm.h"

#include <gtest/gtest.h>

#include "app/control_facade_impl.h"

namespace quor::control {
namespace {

TEST(ApiMitm, RequestHostIsTheAuthorityWithoutUserInformation) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://user:pw@a.example:8443/p?q#f", "a.example:8443"},
      {"http://a@b@c.example?x=1", "c.example"},
      {"https://a.example#frag", "a.example"},
      {"a.example/path", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mitmUrlHost(c.url), c.host) << c.url;
}

TEST(ApiMitm, MissingHandlersAndFailedCertificateAnswers) {
  app::AppControlFacade f;
  EXPECT_EQ(apiMitmCaResponse(f).status, 501);
  EXPECT_EQ(apiHttpsDiagnosticsJson(f).dump(), R"({"available":false})");
  EXPECT_TRUE(apiMitmRequestsJson(f, std::nullopt).empty());

  f.mitmHandlers.status = [] { return ControlFacade::MitmStatus{}; };
  ControlFacade::MitmResult failed;
  failed.code = 3;
  f.mitmHandlers.caCert = [&] { return failed; };
  Response r = apiMitmCaResponse(f);
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("CA unavailable"), std::string::npos);
  failed.text = "no CA loaded";
  EXPECT_NE(apiMitmCaResponse(f).body.find("no CA loaded"), std::string::npos);
}

TEST(ApiMitm, ConnectionFilterKeepsOnlyThatConnectionsRecordsInOrder) {
  app::AppControlFacade f;
  uint64_t askedAfter = 99, askedLimit = 0;
  f.mitmHandlers.requests = [&](uint64_t after, uint64_t limit) {
    askedAfter = after;
    askedLimit = limit;
    ControlFacade::MitmRequests out;
    for (uint64_t id : {3, 4, 5}) {
      ControlFacade::MitmRequest q;
      q.id = id;
      q.connId = id == 4 ? 8 : 7;
      q.url = "http://h.example/" + std::to_string(id);
      out.requests.push_back(q);
    }
    return out;
  };
  ApiJson all = apiMitmRequestsJson(f, std::nullopt);
  EXPECT_EQ(askedAfter, 0u);
  EXPECT_EQ(askedLimit, 200u);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["connId"], "7");
  EXPECT_EQ(all[0]["host"], "h.example");
  EXPECT_EQ(all[0]["https"], false);
  ApiJson seven = apiMitmRequestsJson(f, 7);
  ASSERT_EQ(seven.size(), 2u);
  EXPECT_EQ(seven[0]["id"], 3);
  EXPECT_EQ(seven[1]["id"], 5);
}

}  // namespace
}  // namespace quor::control
