// The netfilter side of diversion on Linux: iptables chains that send the
// first packet of each new outgoing flow to an NFQUEUE (bypassed when nobody
// reads it), marks that carry the verdict, and policy routing plus TPROXY
// that bring diverted flows to the redirect ports. Everything added is
// journalled in the state folder first, so the next start removes what a
// crash left.
#pragma once

#include <memory>

#include "inbound/divert/linux/netfilter_diverter.h"

namespace quor {

std::unique_ptr<DivertKernel> createNetfilterKernel();

// Removes whatever the journal names; true when it named something.
bool removeJournalledDivertRules();

}  // namespace quor
