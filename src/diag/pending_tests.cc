#include "diag/diag_runner.h"

namespace quor::diag {

void Runner::startXfer(bool) { finish(false, "the transfer tests are not in this build yet"); }
void Runner::xferUnsubscribe() {}

}  // namespace quor::diag
