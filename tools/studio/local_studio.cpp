/*
 * Runs the web service out of a fresh temporary folder: the constructor makes the folder and sets
 * up the service, start() writes the certificates before listening, and the destructor stops the
 * service before deleting the folder.
 */
#include "tools/studio/local_studio.h"

#include <stdlib.h>

namespace brevanta::studio {

namespace {

std::filesystem::path makePrivateFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brevanta-studio-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path; on failure the empty
  // path makes start() report the error.
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace

LocalStudio::LocalStudio() : folder_(makePrivateFolder()), certificates_(CertificateFiles::in(folder_)) {
  WebServiceOptions options;
  options.httpPort = 0;
  options.httpsPort = 0;
  options.certificates = certificates_;
  service_ = std::make_unique<WebService>(options);
}

LocalStudio::~LocalStudio() {
  service_->stop();
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::string LocalStudio::start() {
  if (folder_.empty()) return "cannot make a temporary folder";
  if (auto error = writeTestCertificates(folder_); !error.empty()) return error;
  return service_->start();
}

}  // namespace brevanta::studio
