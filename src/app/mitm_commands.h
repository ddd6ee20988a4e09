// The MITM handlers of the control facade: status, the certificate
// authority (certificate, export, regeneration, import), the skip table, the
// request history and the HAR capture. Loop thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/control_facade_impl.h"
#include "app/mitm_wiring.h"

namespace quor::app {

struct MitmCommands {
  MitmScriptContext* ctx = nullptr;
  const Config* config = nullptr;
  std::string captureFolder;
  std::vector<std::string> captureStartHosts;  // of the running capture, for its summary
  std::function<void(control::ControlFacade::MitmCapture)> captureDone;

  control::ControlFacade::MitmStatus status() const;
  control::ControlFacade::MitmResult caCert();
  control::ControlFacade::MitmResult caExport(const std::string& passphrase);
  control::ControlFacade::MitmResult caRegenerate();
  control::ControlFacade::MitmResult caImport(const std::string& certPem, const std::string& keyPem);
  control::ControlFacade::MitmRequests requests(uint64_t afterId, uint64_t limit) const;
  control::ControlFacade::MitmResult startCapture(const control::ControlFacade::MitmCaptureStart& request,
                                                  std::function<void(control::ControlFacade::MitmCapture)> done);
  bool stopCapture(control::ControlFacade::MitmCapture& out);
  control::ControlFacade::MitmCapture captureStatus() const;
  void setCaptureHosts(std::vector<std::string> hosts);
};

// Fills every handler of `facade.mitmHandlers` from `commands`, which must
// outlive the facade's use of them.
void installMitmHandlers(AppControlFacade& facade, MitmCommands& commands);

// "quor-capture-YYYYMMDD-HHMMSS.har" for a wall-clock time in ms, UTC.
std::string captureFileName(uint64_t unixMs);

// The capture file for `unixMs` in `folder`; a second capture in the same
// second gets "-2", "-3", ... before ".har" instead of overwriting the first.
std::string freshCapturePath(const std::string& folder, uint64_t unixMs);

}  // namespace quor::app
