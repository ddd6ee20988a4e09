#include "app/fetch_route.h"

namespace quor::app {

RoutedDialer::Route rulesRoute(const HotRouter& router, std::string inbound) {
  return [&router, inbound = std::move(inbound)](const Endpoint& target) {
    return std::string(router.current()->match(target, inbound, nullptr, ProcessCtx{}));
  };
}

}  // namespace quor::app
