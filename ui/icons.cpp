#include "ui/icons.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPixmap>

namespace brevanta {
namespace {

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

QIcon tintedIcon(const QString& name, QStyle::StandardPixmap fallback, const QColor& colour, int side) {
  QPixmap source = themeIcon(name, fallback).pixmap(side, side);
  if (source.isNull()) return {};
  QPixmap tinted(source.size());
  tinted.setDevicePixelRatio(source.devicePixelRatio());
  tinted.fill(Qt::transparent);
  QPainter p(&tinted);
  p.drawPixmap(0, 0, source);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(tinted.rect(), colour);
  p.end();
  return QIcon(tinted);
}

}  // namespace brevanta
