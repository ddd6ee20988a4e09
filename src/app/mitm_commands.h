// The MITM handlers of the control facade: status, the certificate
// authority (certificate, export, regeneration, import), the skip table, the
// request history and the HAR capture. Loop thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control/control_facade.h"
#include "app/mitm_wiring.h"

namespace quor::app {

struct MitmCommands {
  MitmScriptContext* ctx = nullptr;
  const Config* config = nullptr;
  std::string captureFolder;
  std::vector<std::string> captureStartHosts;  // of the running capture, for its summary
  std::function<void(ControlFacade::MitmCapture)> captureDone;

  ControlFacade::MitmStatus status() const;
  ControlFacade::MitmResult caCert();
  ControlFacade::MitmResult caExport(const std::string& passphrase);
  ControlFacade::MitmResult caRegenerate();
  ControlFacade::MitmResult caImport(const std::string& certPem, const std::string& keyPem);
  ControlFacade::MitmRequests requests(uint64_t afterId, uint64_t limit) const;
  ControlFacade::MitmResult startCapture(const ControlFacade::MitmCaptureStart& request,
                                         std::function<void(ControlFacade::MitmCapture)> done);
  bool stopCapture(ControlFacade::MitmCapture& out);
  ControlFacade::MitmCapture captureStatus() const;
  void setCaptureHosts(std::vector<std::string> hosts);
};

// Fills every handler of `facade.mitmHandlers` from `commands`, which must
// outlive the facade's use of them.
void installMitmHandlers(ControlFacade& facade, MitmCommands& commands);

// "quor-capture-YYYYMMDD-HHMMSS.har" for a wall-clock time in ms, UTC.
std::string captureFileName(uint64_t unixMs);

// The capture file for `unixMs` in `folder`; a second capture in the same
// second gets "-2", "-3", ... before ".har" instead of overwriting the first.
std::string freshCapturePath(const std::string& folder, uint64_t unixMs);

}  // namespace quor::app
