// What the interface's thread spends on one 1080p program picture shown in a 960 x 540 picture area:
// before, it converted the whole picture to RGB and scaled it in software at every repaint; now the view's
// worker converts it straight to the shown size and the interface's thread only blits it.
#include "platform/pixel_transfer.h"
#include "platform/test_pattern.h"
#include "ui/picture_view.h"

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

namespace brevanta {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const QSize kArea(960, 540);

ProgramPicture picture() {
  auto buffer = PixelBuffer::create(PixelFormat::I420, kWidth, kHeight);
  drawTestPattern(*buffer, 3);
  ProgramPicture p;
  p.buffer = buffer;
  return p;
}

void paint(QImage& window, const QImage& image) {
  QPainter p(&window);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.fillRect(window.rect(), Qt::black);
  p.drawImage(fittedRect(image.size(), window.rect()), image);
}

// The interface's thread per picture, before: full-size conversion, then one paint scaling it.
void BM_InterfaceThreadPerPicture_FullSizeAndScaledPaint(benchmark::State& state) {
  const ProgramPicture source = picture();
  PixelTransfer transfer;
  QImage window(kArea, QImage::Format_RGB32);
  for (auto _ : state) {
    const QImage image = pictureImage(source, transfer);
    paint(window, image);
    benchmark::DoNotOptimize(window.constBits());
  }
}
BENCHMARK(BM_InterfaceThreadPerPicture_FullSizeAndScaledPaint)->Unit(benchmark::kMillisecond);

// The interface's thread per picture, now: one paint of the image at the size it is shown at.
void BM_InterfaceThreadPerPicture_ShownSizePaint(benchmark::State& state) {
  PixelTransfer transfer;
  const QImage image = pictureImage(picture(), transfer, shownSize({kWidth, kHeight}, kArea, false));
  QImage window(kArea, QImage::Format_RGB32);
  for (auto _ : state) {
    paint(window, image);
    benchmark::DoNotOptimize(window.constBits());
  }
}
BENCHMARK(BM_InterfaceThreadPerPicture_ShownSizePaint)->Unit(benchmark::kMillisecond);

// What moved to the view's worker: the conversion straight to the shown size.
void BM_WorkerPerPicture_ConvertToShownSize(benchmark::State& state) {
  const ProgramPicture source = picture();
  PixelTransfer transfer;
  const QSize size = shownSize({kWidth, kHeight}, kArea, false);
  for (auto _ : state) benchmark::DoNotOptimize(pictureImage(source, transfer, size).constBits());
}
BENCHMARK(BM_WorkerPerPicture_ConvertToShownSize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevanta
