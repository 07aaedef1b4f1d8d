// For tests of the session's requests: the studio's web service on this machine over HTTPS, trusted
// through its test authority, and settings that point the guest at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "session/service_host.h"
#include "tools/studio/local_studio.h"

namespace brevanta::testing {

class StudioServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(studio.start(), "");
    ::setenv("SSL_CERT_FILE", studio.certificates().authority.c_str(), 1);
    settings.setString(kServiceHostKey, studio.httpsHost());
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  studio::LocalStudio studio;
  Settings settings{studio.folder() / "settings.json"};
  MainQueue queue;
  HttpClient http{queue};
};

}  // namespace brevanta::testing
