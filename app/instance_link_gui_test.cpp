// The listening side of the single-instance link on Qt's event loop: what it takes, what it refuses, and a
// real second launch of the program handing its link over and going away.
#include "app/instance_link.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstring>
#include <future>
#include <thread>

#include "tests/fixtures/child_process.h"
#include "ui/gui_test_support.h"

namespace brevanta {
namespace {

constexpr uid_t kNobody = 65534;

// Connects to `path` as the calling process, sends `bytes` and returns what came back before the close.
std::string talkTo(const std::string& path, const std::string& bytes, int waitMs = 3000) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "<no connection>";
  }
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[64];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  return answer;
}

class InstanceLinkTest : public ::testing::Test {
protected:
  InstanceLinkTest() {
    testing::guiApp();
    chmod(folder_.path().c_str(), 0700);
    EXPECT_TRUE(link_.claim());
    EXPECT_EQ(link_.listen(), "");
    QObject::connect(&link_, &InstanceLink::textReceived, [this](const QString& text) { received_ << text; });
  }

  // `bytes` sent from another thread while the loop runs here.
  std::string sendWhileSpinning(const std::string& bytes) {
    auto answer = std::async(std::launch::async, [&] { return talkTo(link_.socketPath(), bytes); });
    testing::spinUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8000);
    return answer.get();
  }

  testing::TempDir folder_;
  InstanceLink link_{folder_.path().string()};
  QStringList received_;
};

TEST_F(InstanceLinkTest, TakesTheOwnersLinkAndRefusesOversizeText) {
  struct stat st {};
  ASSERT_EQ(stat(link_.socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is for its user alone";

  auto delivered = std::async(std::launch::async, [&] {
    return link_.handOver("  brevanta://join/ABCDEFGH ", std::chrono::seconds(3));
  });
  testing::spinUntil([&] { return delivered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8000);
  EXPECT_EQ(delivered.get(), HandOver::delivered);
  testing::spinUntil([&] { return !received_.isEmpty(); }, 1000);
  EXPECT_EQ(received_, QStringList{"brevanta://join/ABCDEFGH"});

  // Past the cap, with or without a line break: dropped without a receipt, nothing handed on.
  received_.clear();
  EXPECT_EQ(sendWhileSpinning(std::string(kMaxHandedTextBytes + 100, 'A')), "");
  EXPECT_EQ(sendWhileSpinning(std::string(kMaxHandedTextBytes + 100, 'A') + "\n"), "");
  // Exactly at the cap is still a text.
  EXPECT_EQ(sendWhileSpinning(std::string(kMaxHandedTextBytes, 'B') + "\n"), "ok\n");
  testing::spinUntil([&] { return !received_.isEmpty(); }, 1000);
  ASSERT_EQ(received_.size(), 1);
  EXPECT_EQ(received_[0].size(), static_cast<qsizetype>(kMaxHandedTextBytes));
}

TEST_F(InstanceLinkTest, AnIdleConnectionIsDroppedAndBlocksNobody) {
  auto idle = std::async(std::launch::async, [&] { return talkTo(link_.socketPath(), "", 6000); });
  testing::spin(100);
  EXPECT_EQ(sendWhileSpinning("CODE2345\n"), "ok\n");
  // The idle one is closed by the server after its read timeout, long before its own 6 s.
  QElapsedTimer timer;
  timer.start();
  testing::spinUntil([&] { return idle.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8000);
  EXPECT_EQ(idle.get(), "");
  EXPECT_LT(timer.elapsed(), 5000);
  EXPECT_EQ(received_, QStringList{"CODE2345"});
}

// Even with the socket's file opened to everybody (a umask slip, a shared runtime folder), a process of
// another user hands nothing over: the kernel's word on the peer decides, not the file's rights.
TEST_F(InstanceLinkTest, RefusesAnotherUsersConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  chmod(folder_.path().c_str(), 0711);
  chmod(link_.socketPath().c_str(), 0666);
  const std::string path = link_.socketPath();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const std::string answer = talkTo(path, "brevanta://join/FOREIGNX\n");
    _exit(answer == "<no connection>" ? 3 : answer.empty() ? 0 : 1);
  }
  int status = 0;
  testing::spinUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 8000);
  testing::spin(100);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the foreign process got a receipt; 3: it could not connect at all";
  EXPECT_TRUE(received_.isEmpty());
  // The owner is still served afterwards.
  EXPECT_EQ(sendWhileSpinning("CODE2345\n"), "ok\n");
}

// A second launch of the real program never becomes a second session: it hands its link to the running
// one and exits.
TEST_F(InstanceLinkTest, ASecondLaunchHandsItsLinkOverAndExits) {
  QProcess second;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder_.path().string()));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString((folder_.path() / "config").string()));
  env.insert("XDG_CACHE_HOME", QString::fromStdString((folder_.path() / "cache").string()));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("BREVANTA_CAMERA", "synthetic");
  second.setProcessEnvironment(env);
  second.start(BREVANTA_GUEST_BINARY, {"--", "brevanta://join/SECONDLINK"});
  ASSERT_TRUE(second.waitForStarted(5000));
  const bool ended = testing::spinUntil([&] { return second.state() == QProcess::NotRunning; }, 10000);
  if (!ended) {
    second.kill();
    second.waitForFinished(2000);
  }
  ASSERT_TRUE(ended) << "the second launch kept running: " << second.readAllStandardError().toStdString();
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  testing::spinUntil([&] { return !received_.isEmpty(); }, 1000);
  EXPECT_EQ(received_, QStringList{"brevanta://join/SECONDLINK"});
}

}  // namespace
}  // namespace brevanta
