#include "outbound/dialer_adapters.h"

#include "core/log.h"

namespace quor {

void RoutedDialer::dial(const Endpoint& target, Completion done) {
  const std::string policy = route_(target);
  Outbound* ob = lookup_(policy);
  if (!ob || policy == "REJECT") {
    done(Error::Route);
    return;
  }
  ob->dial(target, std::move(done));
}

void ChainDialer::dial(const Endpoint& target, Completion done) {
  if (Outbound* ob = lookup_(chain_)) {
    ob->dial(target, std::move(done));
    return;
  }
  logWarn("outbound '{}' proxy chain '{}' does not exist or failed to initialize, dial failed", owner_, chain_);
  done(Error::Config);
}

void ChainPacketDialer::dial(const Endpoint& target, Completion done) {
  Outbound* ob = lookup_(chain_);
  PacketDialer* pd = ob ? ob->packetDialer() : nullptr;
  if (pd) {
    pd->dial(target, std::move(done));
    return;
  }
  logWarn("outbound '{}' proxy chain '{}' does not exist or does not forward UDP, dial failed", owner_, chain_);
  done(Error::Config);
}

bool ChainPacketDialer::suitsQuic() const {
  Outbound* ob = lookup_(chain_);
  PacketDialer* pd = ob ? ob->packetDialer() : nullptr;
  return pd && pd->suitsQuic();
}

void DeferredDialer::dial(const Endpoint& target, Completion done) {
  if (!dialFn) {
    done(Error::Config);
    return;
  }
  dialFn(target, std::move(done));
}

}  // namespace quor
