// What the interface's thread spends on one 1080p program picture shown in a 960 x 540 picture area:
// before, it converted the whole picture to RGB and scaled it in software at every repaint; then the view's
// worker converted it straight to the shown size and the interface's thread drew it with smoothing on (a
// span fill that Qt splits over its thread pool and waits for); now it copies it into the window as it is.
// Real time counts: the pool's share runs on other threads.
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

void smoothPaint(QImage& window, const QImage& image) {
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
    smoothPaint(window, image);
    benchmark::DoNotOptimize(window.constBits());
  }
}
BENCHMARK(BM_InterfaceThreadPerPicture_FullSizeAndScaledPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// The interface's thread per picture, before: the image at its shown size, drawn with smoothing.
void BM_InterfaceThreadPerPicture_ShownSizeSmoothPaint(benchmark::State& state) {
  PixelTransfer transfer;
  const QImage image = pictureImage(picture(), transfer, shownSize({kWidth, kHeight}, kArea, false));
  QImage window(kArea, QImage::Format_RGB32);
  for (auto _ : state) {
    smoothPaint(window, image);
    benchmark::DoNotOptimize(window.constBits());
  }
}
BENCHMARK(BM_InterfaceThreadPerPicture_ShownSizeSmoothPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// The interface's thread per picture, now: the view's own paint of the image at its shown size.
void BM_InterfaceThreadPerPicture_ShownSizeCopy(benchmark::State& state) {
  PixelTransfer transfer;
  const QImage image = pictureImage(picture(), transfer, shownSize({kWidth, kHeight}, kArea, false));
  QImage window(kArea, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter p(&window);
    paintFitted(p, window.rect(), image);
    p.end();
    benchmark::DoNotOptimize(window.constBits());
  }
}
BENCHMARK(BM_InterfaceThreadPerPicture_ShownSizeCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The self tile over the program, before: mirrored, cut, clipped to its rounded corners and outlined at
// every repaint; now the view's worker makes that image once per camera picture and the repaint copies it.
void BM_InterfaceThreadPerRepaint_SelfTileComposed(benchmark::State& state) {
  PixelTransfer transfer;
  const QSize tile(120, 160);
  const QImage image = pictureImage(picture(), transfer, shownSize({kWidth, kHeight}, tile, true));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tileImage(image, tile, {12, true}).constBits());
  }
}
BENCHMARK(BM_InterfaceThreadPerRepaint_SelfTileComposed)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InterfaceThreadPerRepaint_SelfTileCopy(benchmark::State& state) {
  PixelTransfer transfer;
  const QSize tile(120, 160);
  const QImage composed =
      tileImage(pictureImage(picture(), transfer, shownSize({kWidth, kHeight}, tile, true)), tile, {12, true});
  QImage window(kArea, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter p(&window);
    p.drawImage(QPoint(800, 20), composed);
    p.end();
    benchmark::DoNotOptimize(window.constBits());
  }
}
BENCHMARK(BM_InterfaceThreadPerRepaint_SelfTileCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
