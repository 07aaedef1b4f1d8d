// For tests: the web service on 127.0.0.1 (HTTPS and HTTP on free ports) under a fresh test authority in
// a private temporary folder.
#pragma once

#include <filesystem>
#include <string>

#include "tools/studio/test_certificates.h"
#include "tools/studio/web_service.h"

namespace brevanta::studio {

class LocalStudio {
public:
  LocalStudio();
  // Stops the service and removes the folder.
  ~LocalStudio();
  LocalStudio(const LocalStudio&) = delete;
  LocalStudio& operator=(const LocalStudio&) = delete;

  // Writes the certificates and starts listening; returns why it failed, or an empty text.
  std::string start();

  WebService& service() { return *service_; }
  JoinDesk& joinDesk() { return service_->joinDesk(); }
  const CertificateFiles& certificates() const { return certificates_; }
  const std::filesystem::path& folder() const { return folder_; }
  // "127.0.0.1:<https port>", the form of the service-host setting.
  std::string httpsHost() const { return service_->httpsHost(); }

private:
  std::filesystem::path folder_;
  CertificateFiles certificates_;
  std::unique_ptr<WebService> service_;
};

}  // namespace brevanta::studio
