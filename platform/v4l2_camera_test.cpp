#include "platform/v4l2_camera.h"

#include "tests/fixtures/child_process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brevanta {
namespace {

TEST(V4L2CameraTest, AMachineWithoutCamerasListsNoneAndOpensNone) {
  testing::TempDir dev("brevanta-dev");
  // Nodes that look like video devices but are not: they are skipped, not errors.
  std::ofstream(dev.path() / "video0") << "not a device";
  std::ofstream(dev.path() / "video12") << "";
  std::filesystem::create_directory(dev.path() / "video3");
  V4L2CameraSystem system(dev.path());
  EXPECT_TRUE(system.cameras().empty());
  EXPECT_FALSE(system.defaultCamera().has_value());
  auto opened = system.open("v4l2:usb-0000:00:14.0-1:Any Camera");
  EXPECT_EQ(opened.device, nullptr);
  EXPECT_EQ(opened.error, CameraOpenError::NotFound);
  // A path outside the device folder is never opened.
  EXPECT_EQ(system.open("path:/etc/passwd").error, CameraOpenError::NotFound);

  V4L2CameraSystem missing(dev.path() / "absent");
  EXPECT_TRUE(missing.cameras().empty());
}

// Whatever this machine has: every listed camera opens and offers at least one format it can deliver.
TEST(V4L2CameraTest, TheSystemsCamerasOpenWithFormats) {
  V4L2CameraSystem system;
  const auto cameras = system.cameras();
  if (cameras.empty()) GTEST_SKIP() << "no video capture device on this machine";
  auto opened = system.open(cameras.front().id);
  if (opened.error == CameraOpenError::NoRights || opened.error == CameraOpenError::Busy) GTEST_SKIP();
  ASSERT_NE(opened.device, nullptr);
  EXPECT_FALSE(opened.device->formats().empty());
}

}  // namespace
}  // namespace brevanta
