// The microphone level meter: an icon, a 110 x 6 bar and the level in dB.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;
class QVariantAnimation;

namespace brevanta {

constexpr float kMeterFloor = -90.0f;

// The level the meter shows: the floor for a value that is not a finite number.
float meterLevel(float level);
// The bar's fill fraction, 0 … 1.
float meterFill(float level);
enum class MeterColour { green, yellow, red };
MeterColour meterColour(float level);
QColor meterQColor(MeterColour colour);
// "-∞ dB" at and below −89, else the level in whole dB.
QString meterText(float level);

class MicMeterBar : public QWidget {
  Q_OBJECT
public:
  explicit MicMeterBar(QWidget* parent = nullptr);
  void setLevel(float level);  // an already sanitised level
  float fill() const { return fill_; }
  float targetFill() const { return target_; }
  MeterColour colour() const { return colour_; }
  QSize sizeHint() const override { return {110, 6}; }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  QVariantAnimation* animation_;
  float fill_ = 0;
  float target_ = 0;
  MeterColour colour_ = MeterColour::green;
};

class MicMeter : public QWidget {
  Q_OBJECT
public:
  explicit MicMeter(QWidget* parent = nullptr);

  void setLevel(float level);
  float level() const { return level_; }
  MicMeterBar& bar() const { return *bar_; }
  QString text() const;

private:
  MicMeterBar* bar_;
  QLabel* label_;
  float level_ = kMeterFloor;
};

}  // namespace brevanta
