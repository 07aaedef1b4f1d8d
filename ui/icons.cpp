#include "ui/icons.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPixmap>

namespace brevanta {
namespace {

int tintings = 0;  // the interface's thread only

// Adwaita ships its symbolic icons as "<name>.symbolic.png" next to SVGs that need an extra image plugin;
// the theme lookup does not find those names by itself.
QIcon symbolicPngs(const QString& name) {
  static QHash<QString, QIcon> cache;
  if (auto it = cache.find(name); it != cache.end()) return *it;
  QIcon icon;
  const QString theme = QIcon::themeName().isEmpty() ? QStringLiteral("Adwaita") : QIcon::themeName();
  for (const QString& root : QIcon::themeSearchPaths()) {
    const QString dir = root + '/' + theme;
    if (!QFileInfo(dir).isDir()) continue;
    QDirIterator files(dir, {name + ".symbolic.png"}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) icon.addFile(files.next());
    if (!icon.isNull()) break;
  }
  cache.insert(name, icon);
  return icon;
}

}  // namespace

QIcon themeIcon(const QString& name, QStyle::StandardPixmap fallback) {
  // The symbolic files first: the theme lookup, failing on "<name>-symbolic", falls back to shorter names
  // ("emblem-system", "emblem") and would find a full-colour icon instead.
  if (name.endsWith("-symbolic")) {
    if (QIcon icon = symbolicPngs(name); !icon.isNull()) return icon;
  }
  QIcon icon = QIcon::fromTheme(name);
  if (!icon.isNull() && !icon.availableSizes().isEmpty()) return icon;
  return QApplication::style()->standardIcon(fallback);
}

QPixmap tintedPixmap(const QString& name, QStyle::StandardPixmap fallback, const QColor& colour, int side) {
  // Kept for the process's life, one per look: painting reads the same pixmap every time, so a button that
  // repaints with every program picture neither tints again nor adds entries to Qt's pixmap cache.
  static QHash<QString, QPixmap> made;
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  const QString key = QStringLiteral("%1/%2/%3/%4/%5")
                          .arg(name)
                          .arg(static_cast<int>(fallback))
                          .arg(colour.rgba(), 8, 16, QChar('0'))
                          .arg(side)
                          .arg(ratio);
  if (auto it = made.constFind(key); it != made.constEnd()) return *it;
  QPixmap tinted;
  const QPixmap source = themeIcon(name, fallback).pixmap(side, side);
  if (!source.isNull()) {
    tinted = QPixmap(source.size());
    tinted.setDevicePixelRatio(source.devicePixelRatio());
    tinted.fill(Qt::transparent);
    QPainter p(&tinted);
    p.drawPixmap(0, 0, source);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), colour);
  }
  made.insert(key, tinted);
  ++tintings;
  return tinted;
}

QIcon tintedIcon(const QString& name, QStyle::StandardPixmap fallback, const QColor& colour, int side) {
  const QPixmap pixmap = tintedPixmap(name, fallback, colour, side);
  if (pixmap.isNull()) return {};
  // One icon per pixmap, so the icon's own scaled copies are made and cached once as well.
  static QHash<qint64, QIcon> icons;
  if (auto it = icons.constFind(pixmap.cacheKey()); it != icons.constEnd()) return *it;
  return *icons.insert(pixmap.cacheKey(), QIcon(pixmap));
}

int tintedPixmapsMade() { return tintings; }

}  // namespace brevanta
