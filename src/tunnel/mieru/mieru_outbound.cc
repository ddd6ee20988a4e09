#include "tunnel/mieru/mieru_outbound.h"

#include "core/answer_deadline_stream.h"
#include "core/log.h"
#include "tunnel/mieru/mieru_codec.h"
#include "tunnel/mieru/mieru_stream.h"

namespace quor {

MieruOutbound::MieruOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, std::string username,
                             std::string_view password, std::string name, mieru::PatternPtr pattern)
    : loop_(loop),
      dialer_(dialer),
      server_(std::move(server)),
      username_(std::move(username)),
      hashedPassword_(mieru::hashPassword(username_, password)),
      name_(std::move(name)),
      pattern_(std::move(pattern)) {
  if (!pattern_) {
    auto p = std::make_shared<mieru::TrafficPattern>();
    std::string ignored;
    mieru::parseTrafficPattern("", username_ + "@" + server_.toString(), username_, *p, ignored);
    pattern_ = std::move(p);
  }
}

// The completion keeps its own copies: a reload may retire this outbound
// before the dial ends.
void MieruOutbound::dial(const Endpoint& target, Completion done) {
  dialer_->dial(server_, [user = username_, hashed = hashedPassword_, pattern = pattern_, loop = &loop_, target,
                          name = name_, done = std::move(done)](Result<StreamPtr> r) mutable {
    if (!r) {
      done(r.error());
      return;
    }
    logDebug("[mieru] {} outbound ready", target.toString());
    auto st = std::make_unique<MieruStream>(r.take(), std::move(user), hashed, target, MieruStream::kConnect,
                                            std::move(pattern), loop);
    st->setName(name);
    // The session's open answer comes before any payload.
    done(StreamPtr(std::make_unique<AnswerDeadlineStream>(*loop, std::move(st), "[mieru] '" + name + "'")));
  });
}

}  // namespace quor
