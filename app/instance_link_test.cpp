// The single-instance pieces that need no event loop: whose connection it is, who holds the lock, which
// folder is private enough, and how a launch's arguments read.
#include "app/instance_link.h"
#include "app/guest_options.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tests/fixtures/child_process.h"

namespace brevanta {
namespace {

constexpr uid_t kNobody = 65534;

TEST(PeerIsOwner, TellsTheOwnerFromAnybodyElse) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(peerIsOwner(pair[0], geteuid()));
  EXPECT_FALSE(peerIsOwner(pair[0], geteuid() + 1));
  EXPECT_FALSE(peerIsOwner(pair[0], kNobody));
  close(pair[0]);
  close(pair[1]);
  // Not a socket, or no descriptor at all: the kernel cannot vouch for anybody.
  const int file = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(peerIsOwner(file, geteuid()));
  close(file);
  EXPECT_FALSE(peerIsOwner(-1, geteuid()));
}

// A real process of another user connects: the check sees that user, whatever the socket's file rights.
TEST(PeerIsOwner, RefusesAnotherUsersProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  testing::TempDir folder;
  chmod(folder.path().c_str(), 0755);
  const std::string path = (folder.path() / "s.sock").string();
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  chmod(path.c_str(), 0666);
  ASSERT_EQ(listen(server, 4), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 3);
  }
  const int connection = accept(server, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  EXPECT_FALSE(peerIsOwner(connection, geteuid()));
  EXPECT_TRUE(peerIsOwner(connection, kNobody));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(connection);
  close(server);
}

TEST(InstanceLink, OneHolderOfTheLockAtATime) {
  testing::TempDir folder;
  auto first = std::make_unique<InstanceLink>(folder.path().string());
  InstanceLink second(folder.path().string());
  EXPECT_TRUE(first->claim());
  EXPECT_FALSE(second.claim());
  // Nobody listens yet: the later launch gives up after its patience instead of hanging.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second.handOver("brevanta://join/ABCDEFGH", std::chrono::milliseconds(300)), HandOver::noListener);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The holder gone (or crashed: the kernel drops the lock with the process), the next one takes it.
  first.reset();
  EXPECT_TRUE(second.claim());
}

TEST(PrivateRuntimeFolder, TakesOnlyAFolderClosedToOthers) {
  testing::TempDir runtime;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  chmod(runtime.path().c_str(), 0700);
  EXPECT_EQ(privateRuntimeFolder(), runtime.path().string());
  // Open to the group or others: another local user could listen in our place.
  chmod(runtime.path().c_str(), 0770);
  std::string why;
  const auto fallback = privateRuntimeFolder(&why);
  ASSERT_TRUE(fallback) << why;
  EXPECT_NE(*fallback, runtime.path().string());
  struct stat st {};
  ASSERT_EQ(lstat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, geteuid());
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

TEST(GuestOptions, ReadsScriptOptionsAndKeepsLinksOutOfThem) {
  unsetenv("BREVANTA_CAMERA");
  const struct {
    std::vector<std::string> args;
    bool ok;
    std::string link;
    bool join;
    double seconds;
    bool synthetic;
  } cases[] = {
      {{}, true, "", false, 0, false},
      {{"brevanta://join/ABCDEFGH"}, true, "brevanta://join/ABCDEFGH", false, 0, false},
      // The desktop's form: whatever follows "--" is the link, even when it looks like an option.
      {{"--", "--join"}, true, "--join", false, 0, false},
      {{"--join", "--seconds", "12.5", "--camera", "synthetic", "CODE2345"}, true, "CODE2345", true, 12.5, true},
      {{"--seconds", "0"}, false, "", false, 0, false},
      {{"--seconds", "5x"}, false, "", false, 0, false},
      {{"--seconds"}, false, "", false, 0, false},
      {{"--camera", "usb"}, false, "", false, 0, false},
      {{"--frobnicate"}, false, "", false, 0, false},
      {{"one", "two"}, false, "", false, 0, false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto options = parseGuestOptions(c.args, &error);
    ASSERT_EQ(options.has_value(), c.ok) << (c.args.empty() ? "" : c.args[0]) << " " << error;
    if (!options) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options->link, c.link);
    EXPECT_EQ(options->join, c.join);
    EXPECT_EQ(options->seconds, c.seconds);
    EXPECT_EQ(options->syntheticCamera, c.synthetic);
  }
  setenv("BREVANTA_CAMERA", "synthetic", 1);
  EXPECT_TRUE(parseGuestOptions({}, nullptr)->syntheticCamera);
  unsetenv("BREVANTA_CAMERA");
}

}  // namespace
}  // namespace brevanta
