/*
 * Finds V4L2 capture nodes, lists them as cameras and streams from the one opened. scan() probes
 * the nodes for both cameras() and open(); open() then gives a V4L2Camera a fresh descriptor,
 * which the device closes. Streaming maps driver buffers and starts a thread that takes a filled
 * buffer, converts it, gives it back and passes the frame to the handler. Stopping joins that
 * thread with m_ held, so run() does not take m_: it gets its settings by value and reports a loss
 * through an atomic flag.
 */
#include "platform/v4l2_camera.h"

#include "platform/camera_frame_converter.h"
#include "platform/clock.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace brevanta {
namespace {

// A signal may interrupt an ioctl before it is done; repeating it keeps callers from taking that
// for a device error.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

CameraOpenError openErrorFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return CameraOpenError::NoRights;
    case EBUSY: return CameraOpenError::Busy;
    case ENOENT:
    case ENODEV:
    case ENXIO: return CameraOpenError::NotFound;
    default: return CameraOpenError::Failed;
  }
}

std::optional<CameraPixelFormat> fromFourcc(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12: return CameraPixelFormat::NV12;
    case V4L2_PIX_FMT_YUYV: return CameraPixelFormat::YUYV;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return CameraPixelFormat::MJPEG;
    default: return std::nullopt;
  }
}

uint32_t toFourcc(CameraPixelFormat format) {
  switch (format) {
    case CameraPixelFormat::NV12: return V4L2_PIX_FMT_NV12;
    case CameraPixelFormat::YUYV: return V4L2_PIX_FMT_YUYV;
    case CameraPixelFormat::MJPEG: return V4L2_PIX_FMT_MJPEG;
  }
  return 0;
}

// V4L2 gives seconds per frame, so the fraction is turned over: 1001/30000 becomes about 29.97. A
// zero on either side yields 0, which callers take as no known rate.
double rateOf(const v4l2_fract& interval) {
  if (interval.numerator == 0 || interval.denominator == 0) return 0;
  return static_cast<double>(interval.denominator) / interval.numerator;
}

// The driver's fields have a fixed size; strnlen keeps the read inside one that has no terminating
// zero.
std::string text(const __u8* bytes, size_t size) {
  const auto* c = reinterpret_cast<const char*>(bytes);
  return std::string(c, strnlen(c, size));
}

// A capture node we can stream from (UVC cameras also show metadata nodes, which cannot).
bool isCaptureNode(int fd, v4l2_capability* cap) {
  std::memset(cap, 0, sizeof(*cap));
  if (xioctl(fd, VIDIOC_QUERYCAP, cap) < 0) return false;
  // capabilities describes the whole device, device_caps just this node; going by the first alone,
  // a metadata node could pass as a capture node.
  const uint32_t caps = (cap->capabilities & V4L2_CAP_DEVICE_CAPS) ? cap->device_caps : cap->capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// A discrete driver gives one interval per index, each becoming a range such as 30 to 30; a
// stepwise or continuous one says everything in its first answer, hence the break. The limit of 64
// ends the loop even if the driver does not.
std::vector<FrameRateRange> frameRates(int fd, uint32_t fourcc, int width, int height) {
  std::vector<FrameRateRange> rates;
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_frmivalenum ival{};
    ival.index = i;
    ival.pixel_format = fourcc;
    ival.width = static_cast<uint32_t>(width);
    ival.height = static_cast<uint32_t>(height);
    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) break;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      const double r = rateOf(ival.discrete);
      if (r > 0) rates.push_back({r, r});
    } else {
      // The longest interval is the lowest rate.
      const double lo = rateOf(ival.stepwise.max);
      const double hi = rateOf(ival.stepwise.min);
      if (hi > 0) rates.push_back({lo, hi});
      break;
    }
  }
  return rates;
}

std::vector<CameraFormat> enumerateFormats(int fd) {
  std::vector<CameraFormat> formats;
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) break;
    const auto format = fromFourcc(desc.pixelformat);
    if (!format) continue;
    for (uint32_t j = 0; j < 256; ++j) {
      v4l2_frmsizeenum size{};
      size.index = j;
      size.pixel_format = desc.pixelformat;
      if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
      auto add = [&](uint32_t w, uint32_t h) {
        // The bounds are checked on the driver's unsigned values, before they are narrowed to int.
        if (w < 2 || h < 2 || w > PixelBuffer::kMaxSide || h > PixelBuffer::kMaxSide) return;
        const int width = static_cast<int>(w);
        const int height = static_cast<int>(h);
        formats.push_back(CameraFormat{*format, width, height, frameRates(fd, desc.pixelformat, width, height)});
      };
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add(size.discrete.width, size.discrete.height);
      } else {
        // A continuous range: offer its two ends rather than every step.
        add(size.stepwise.max_width, size.stepwise.max_height);
        add(size.stepwise.min_width, size.stepwise.min_height);
        break;
      }
    }
  }
  return formats;
}

struct Node {
  std::filesystem::path path;
  CameraInfo info;
};

std::string sysfsName(const std::filesystem::path& node) {
  std::ifstream in("/sys/class/video4linux/" + node.filename().string() + "/name");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<Node> scan(const std::filesystem::path& devices) {
  std::vector<std::pair<int, std::filesystem::path>> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(devices, ec)) {
    const std::string name = entry.path().filename().string();
    // Together with the digit check below, accepts video followed by one to four digits, short
    // enough for stoi not to overflow.
    if (name.rfind("video", 0) != 0 || name.size() == 5 || name.size() > 9) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    paths.emplace_back(std::stoi(name.substr(5)), entry.path());
  }
  // By number, so video2 comes before video10, and the suffixes given below to equal ids follow
  // node order.
  std::sort(paths.begin(), paths.end());

  std::vector<Node> nodes;
  for (const auto& [number, path] : paths) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Listed all the same when we may not open it, so that choosing it says why it does not work.
      if (errno == EACCES || errno == EPERM) {
        // The bus and card cannot be queried without opening the node, so its path serves as the
        // id. While access is still denied, open() finds the same id, fails on the node and
        // returns NoRights.
        const std::string name = sysfsName(path);
        nodes.push_back(Node{path, CameraInfo{"path:" + path.string(), name.empty() ? path.filename().string() : name}});
      }
      continue;
    }
    v4l2_capability cap;
    if (isCaptureNode(fd, &cap) && !enumerateFormats(fd).empty()) {
      std::string id = "v4l2:" + text(cap.bus_info, sizeof cap.bus_info) + ":" + text(cap.card, sizeof cap.card);
      // One device may offer several capture nodes with the same bus and card.
      const std::string base = id;
      // Tries suffixes until the id is free: the second such node gets #2, the third #3.
      for (int k = 2; std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.info.id == id; }); ++k) {
        id = base + "#" + std::to_string(k);
      }
      nodes.push_back(Node{path, CameraInfo{id, text(cap.card, sizeof cap.card)}});
    }
    ::close(fd);
  }
  return nodes;
}

class V4L2Camera final : public CameraDevice {
public:
  // Takes over fd, which the destructor closes. The formats are read once, here.
  V4L2Camera(int fd, CameraInfo info) : fd_(fd), info_(std::move(info)), formats_(enumerateFormats(fd)) {}

  ~V4L2Camera() override {
    stop();
    ::close(fd_);
  }

  const CameraInfo& info() const override { return info_; }
  std::vector<CameraFormat> formats() const override { return formats_; }

  double setFormat(const CameraFormat& format, int rate) override {
    // Called only after the unlock, since a handler that calls back into this device needs m_.
    LostHandler lost;
    std::unique_lock<std::mutex> lock(m_);
    if (rate < 1) return 0;
    if (active_ && active_->pixelFormat == format.pixelFormat && active_->width == format.width &&
        active_->height == format.height && activeRate_ > 0 && rate == requestedRate_) {
      return activeRate_;
    }
    // A driver may refuse a new format while buffers are allocated, so the stream is torn down
    // first.
    const bool wasStreaming = streaming_;
    if (wasStreaming) stopStreamingLocked();

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = toFourcc(format.pixelFormat);
    fmt.fmt.pix.width = static_cast<uint32_t>(format.width);
    fmt.fmt.pix.height = static_cast<uint32_t>(format.height);
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    double applied = 0;
    // VIDIOC_S_FMT can succeed with something other than was asked. Another pixel format counts as
    // a refusal and returns 0; another size is accepted, and the size and line length are taken
    // from the driver because its buffers are laid out by them.
    if (xioctl(fd_, VIDIOC_S_FMT, &fmt) == 0 && fromFourcc(fmt.fmt.pix.pixelformat) == format.pixelFormat) {
      width_ = static_cast<int>(fmt.fmt.pix.width);
      height_ = static_cast<int>(fmt.fmt.pix.height);
      bytesPerLine_ = static_cast<int>(fmt.fmt.pix.bytesperline);
      // Kept as asked, not as adjusted, so that asking for it again matches the early return
      // above.
      active_ = format;
      requestedRate_ = rate;
      // The driver picks the supported interval nearest to the one asked for; what it took is read back.
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      parm.parm.capture.timeperframe = v4l2_fract{1, static_cast<uint32_t>(rate)};
      xioctl(fd_, VIDIOC_S_PARM, &parm);
      v4l2_streamparm back{};
      back.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd_, VIDIOC_G_PARM, &back) == 0) applied = rateOf(back.parm.capture.timeperframe);
      if (applied <= 0) applied = rate;  // a driver without rate control streams at its own pace
      activeRate_ = applied;
    }
    if (wasStreaming && startStreamingLocked() != CameraOpenError::None) {
      lost_ = true;
      lost = onLost_;
    }
    lock.unlock();
    if (lost) lost("camera stopped after a format change");
    return applied;
  }

  CameraOpenError start(FrameHandler onFrame, LostHandler onLost) override {
    stop();
    std::lock_guard<std::mutex> lock(m_);
    onFrame_ = std::move(onFrame);
    onLost_ = std::move(onLost);
    // Without an earlier setFormat() the device streams whatever the driver is set to. activeRate_
    // stays 0, which makes a later setFormat() go through to the driver.
    if (!active_) {
      v4l2_format fmt{};
      fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd_, VIDIOC_G_FMT, &fmt) < 0) return openErrorFromErrno(errno);
      const auto pf = fromFourcc(fmt.fmt.pix.pixelformat);
      if (!pf) return CameraOpenError::Failed;
      width_ = static_cast<int>(fmt.fmt.pix.width);
      height_ = static_cast<int>(fmt.fmt.pix.height);
      bytesPerLine_ = static_cast<int>(fmt.fmt.pix.bytesperline);
      active_ = CameraFormat{*pf, width_, height_, {}};
    }
    return startStreamingLocked();
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(m_);
    stopStreamingLocked();
  }

  bool running() const override {
    std::lock_guard<std::mutex> lock(m_);
    return streaming_ && !lost_;
  }

private:
  struct Buffer {
    void* data = MAP_FAILED;
    size_t length = 0;
  };

  // Needs m_ held, active_ set and no stream running. Buffers are requested, mapped and queued
  // before streaming is switched on, and the thread starts last, when everything it uses exists. A
  // failing step undoes the ones before it.
  CameraOpenError startStreamingLocked() {
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return openErrorFromErrno(errno);
    // The driver may grant a number other than four. With fewer than two it would have nothing to
    // fill while one is being converted.
    if (req.count < 2) {
      releaseBuffersLocked();
      return CameraOpenError::Failed;
    }
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      Buffer b;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) == 0) {
        b.length = buf.length;
        b.data = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      }
      // Covers a failed query too, as data then keeps its initial MAP_FAILED. errno is saved
      // because the release makes calls that may overwrite it.
      if (b.data == MAP_FAILED) {
        const int error = errno;
        releaseBuffersLocked();
        return openErrorFromErrno(error);
      }
      // Recorded before it is queued, so that a failure there unmaps it with the rest.
      buffers_.push_back(b);
      if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0) {
        const int error = errno;
        releaseBuffersLocked();
        return openErrorFromErrno(error);
      }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
      const int error = errno;
      releaseBuffersLocked();
      return openErrorFromErrno(error);
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      xioctl(fd_, VIDIOC_STREAMOFF, &type);
      releaseBuffersLocked();
      return CameraOpenError::Failed;
    }
    streaming_ = true;
    // Cleared before the thread starts, or a loss it reports at once would be wiped out.
    lost_ = false;
    thread_ = std::thread([this, format = active_->pixelFormat, w = width_, h = height_, bpl = bytesPerLine_,
                           onFrame = onFrame_, onLost = onLost_] { run(format, w, h, bpl, onFrame, onLost); });
    return CameraOpenError::None;
  }

  // Also cleans up after a loss, when the thread has ended but streaming_ is still true. The join
  // comes before the unmapping, since the thread may be reading a buffer, and before wake_ is
  // closed, since the thread polls it.
  void stopStreamingLocked() {
    if (!streaming_) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
    wake_ = -1;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
    releaseBuffersLocked();
    streaming_ = false;
  }

  // A request for zero buffers frees the driver's own; the mappings go first because a driver may
  // refuse while they exist.
  void releaseBuffersLocked() {
    for (auto& b : buffers_) {
      if (b.data != MAP_FAILED) munmap(b.data, b.length);
    }
    buffers_.clear();
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    xioctl(fd_, VIDIOC_REQBUFS, &req);
  }

  // The capture thread; the buffers stay mapped until stop() has joined it.
  void run(CameraPixelFormat format, int width, int height, int bytesPerLine, const FrameHandler& onFrame,
           const LostHandler& onLost) {
    // The thread must not take m_ (stop() holds it while joining).
    auto lose = [&](const std::string& reason) {
      lost_ = true;
      if (onLost) onLost(reason);
    };
    CameraFrameConverter converter;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      const int r = poll(fds, 2, 1000);
      if (r < 0 && errno == EINTR) continue;
      // Looked at before the camera's own events, so that a stop is not reported as a
      // disconnection.
      if (fds[1].revents) return;
      if (r < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        lose("camera disconnected");
        return;
      }
      if (r == 0) continue;
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
        // The descriptor is non-blocking: having no buffer ready is not a failure, so it polls
        // again.
        if (errno == EAGAIN) continue;
        lose(errno == ENODEV || errno == EIO ? "camera disconnected" : std::string("camera failed: ") + strerror(errno));
        return;
      }
      PixelBufferRef frame;
      // A buffer flagged as damaged yields no frame but is still queued again below, or the driver
      // would run out of buffers.
      if (!(buf.flags & V4L2_BUF_FLAG_ERROR) && buf.index < buffers_.size()) {
        const auto& b = buffers_[buf.index];
        // An MJPEG picture is usually shorter than its buffer; taking the smaller value also keeps
        // the read within the mapping.
        const size_t used = std::min<size_t>(buf.bytesused, b.length);
        frame = converter.convert(format, width, height, static_cast<const uint8_t*>(b.data), used, bytesPerLine);
      }
      int64_t nanos = Clock::system().nowNanos();
      if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
          (buf.timestamp.tv_sec != 0 || buf.timestamp.tv_usec != 0)) {
        // The driver's stamp leaves out the delay until this thread woke and converted: 12 s and
        // 500000 us give 12500000000 ns.
        nanos = static_cast<int64_t>(buf.timestamp.tv_sec) * 1'000'000'000 + static_cast<int64_t>(buf.timestamp.tv_usec) * 1000;
      }
      // Given back before the handler runs, so a slow handler does not keep this buffer from the
      // driver.
      if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0 && errno == ENODEV) {
        lose("camera disconnected");
        return;
      }
      if (frame && onFrame) onFrame(std::move(frame), nanos);
    }
  }

  int fd_;
  CameraInfo info_;
  std::vector<CameraFormat> formats_;

  mutable std::mutex m_;
  std::optional<CameraFormat> active_;
  int width_ = 0;
  int height_ = 0;
  int bytesPerLine_ = 0;
  int requestedRate_ = 0;
  double activeRate_ = 0;
  // True while the buffers, wake_ and thread_ are in place, so it outlasts a loss; running()
  // therefore checks lost_ as well.
  bool streaming_ = false;
  std::atomic<bool> lost_{false};
  std::vector<Buffer> buffers_;
  int wake_ = -1;
  std::thread thread_;
  FrameHandler onFrame_;
  LostHandler onLost_;
};

}  // namespace

V4L2CameraSystem::V4L2CameraSystem(std::filesystem::path devices) : devices_(std::move(devices)) {}

std::vector<CameraInfo> V4L2CameraSystem::cameras() {
  std::vector<CameraInfo> list;
  for (auto& node : scan(devices_)) list.push_back(std::move(node.info));
  return list;
}

CameraSystem::Opened V4L2CameraSystem::open(const std::string& id) {
  // Ids name devices, not node numbers, which change on every replug: find the node again.
  for (auto& node : scan(devices_)) {
    if (node.info.id != id) continue;
    const int fd = ::open(node.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Opened{nullptr, openErrorFromErrno(errno)};
    v4l2_capability cap;
    // Checked again, as the node may have come to stand for something else since the scan closed
    // it.
    if (!isCaptureNode(fd, &cap)) {
      ::close(fd);
      return Opened{nullptr, CameraOpenError::NotFound};
    }
    return Opened{std::make_unique<V4L2Camera>(fd, std::move(node.info)), CameraOpenError::None};
  }
  return Opened{nullptr, CameraOpenError::NotFound};
}

}  // namespace brevanta
