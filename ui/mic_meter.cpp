/*
 * Turns a level in dB into a fill, a colour and a text, and shows them as an animated bar beside a
 * label. MicMeter::setLevel replaces a non-finite level with the floor once and passes the result
 * to both, so they agree. The bar takes its new colour at once, while its fill moves to the target
 * over 80 ms, repainting at each step.
 */
#include "ui/mic_meter.h"

#include "ui/icons.h"
#include "ui/ui_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brevanta {

float meterLevel(float level) { return std::isfinite(level) ? level : kMeterFloor; }

float meterFill(float level) {
  level = meterLevel(level);
  // The bar spans -60 to 0 dB: -30 gives 30 / 60 = 0.5, and levels outside the span are clamped to
  // empty or full.
  const float fill = (level + 60.0f) / 60.0f;
  return std::clamp(fill, 0.0f, 1.0f);
}

MeterColour meterColour(float level) {
  level = meterLevel(level);
  // The comparisons are strict, so exactly -3 is still yellow and exactly -12 still green.
  if (level > -3.0f) return MeterColour::red;
  if (level > -12.0f) return MeterColour::yellow;
  return MeterColour::green;
}

QColor meterQColor(MeterColour colour) {
  switch (colour) {
    case MeterColour::red: return QColor(255, 69, 58);
    case MeterColour::yellow: return QColor(255, 214, 10);
    case MeterColour::green: break;
  }
  return QColor(48, 209, 88);
}

QString meterText(float level) {
  level = meterLevel(level);
  // Tested before rounding: -88.6 passes and is printed as "-89 dB", while -89 itself shows the
  // infinity sign.
  if (level <= -89.0f) return QStringLiteral("-∞ dB");
  char text[32];
  std::snprintf(text, sizeof text, "%.0f dB", static_cast<double>(level));
  return QString::fromLatin1(text);
}

MicMeterBar::MicMeterBar(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
  setFixedSize(110, 6);
  animation_->setDuration(80);
  animation_->setEasingCurve(QEasingCurve::Linear);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    fill_ = v.toFloat();
    update();
  });
}

void MicMeterBar::setLevel(float level) {
  colour_ = meterColour(level);
  const float target = meterFill(level);
  // An equal target, such as -70 after -90, must not restart a running animation, which would
  // begin its 80 ms again.
  if (target == target_) {
    update();
    return;
  }
  target_ = target;
  animation_->stop();
  // Starts from the fill now shown, perhaps midway to the old target, so the bar does not jump.
  animation_->setStartValue(fill_);
  animation_->setEndValue(target_);
  animation_->start();
}

void MicMeterBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const qreal r = height() / 2.0;
  p.setBrush(QColor(255, 255, 255, 46));
  p.drawRoundedRect(QRectF(rect()), r, r);
  const qreal w = width() * std::clamp(fill_, 0.0f, 1.0f);
  if (w > 0) {
    p.setBrush(meterQColor(colour_));
    // A fill narrower than the bar's height gets a smaller horizontal radius: at w = 4 it is 2,
    // not 3.
    p.drawRoundedRect(QRectF(0, 0, w, height()), std::min(r, w / 2), r);
  }
}

MicMeter::MicMeter(QWidget* parent) : QWidget(parent), bar_(new MicMeterBar(this)), label_(new QLabel(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* icon = new QLabel(this);
  icon->setPixmap(tintedIcon("audio-input-microphone-symbolic", QStyle::SP_MediaVolume, secondaryTextColour(), 14)
                      .pixmap(14, 14));
  row->addWidget(icon, 0, Qt::AlignVCenter);
  row->addWidget(bar_, 0, Qt::AlignVCenter);
  // DejaVu Sans's digits are all one width already, so the label does not jitter as the level moves.
  QFont font = styledFont(TextStyle::caption);
  label_->setFont(font);
  label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, secondaryTextColour());
  label_->setPalette(palette);
  // Wide enough for "-88 dB" in the monospaced digits, so the row never jumps as the level moves.
  label_->setFixedWidth(std::max(58, QFontMetrics(font).horizontalAdvance(QStringLiteral("-88 dB")) + 4));
  row->addWidget(label_, 0, Qt::AlignVCenter);
  // Gives the label its first text; the bar's target is already 0, so no animation starts.
  setLevel(kMeterFloor);
}

void MicMeter::setLevel(float level) {
  level_ = meterLevel(level);
  bar_->setLevel(level_);
  label_->setText(meterText(level_));
}

QString MicMeter::text() const { return label_->text(); }

}  // namespace brevanta
