#include "ui/icons.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QStringList>

#include <future>

namespace brevanta {
namespace {

int tintings = 0;  // the interface's thread only

using SymbolicFiles = QHash<QString, QStringList>;

// Adwaita ships its symbolic icons as "<name>.symbolic.png" next to SVGs that need an extra image plugin;
// the theme lookup does not find those names by itself. A name is taken from the first folder that has
// it, as the theme lookup would.
SymbolicFiles findSymbolicPngs(const QStringList& roots, const QString& theme) {
  static const QString suffix = QStringLiteral(".symbolic.png");
  SymbolicFiles found;
  for (const QString& root : roots) {
    const QString dir = root + '/' + theme;
    if (!QFileInfo(dir).isDir()) continue;
    SymbolicFiles here;
    QDirIterator files(dir, {'*' + suffix}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      const QString path = files.next();
      here[QFileInfo(path).fileName().chopped(suffix.size())].append(path);
    }
    for (auto it = here.cbegin(); it != here.cend(); ++it) {
      if (!found.contains(it.key())) found.insert(it.key(), it.value());
    }
  }
  return found;
}

std::shared_future<SymbolicFiles> symbolicSearch;  // the interface's thread only

QIcon symbolicPngs(const QString& name) {
  static QHash<QString, QIcon> cache;
  if (auto it = cache.find(name); it != cache.end()) return *it;
  startIconSearch();
  QIcon icon;
  for (const QString& file : symbolicSearch.get().value(name)) icon.addFile(file);
  cache.insert(name, icon);
  return icon;
}

}  // namespace

void startIconSearch() {
  if (symbolicSearch.valid()) return;
  const QString theme = QIcon::themeName().isEmpty() ? QStringLiteral("Adwaita") : QIcon::themeName();
  symbolicSearch = std::async(std::launch::async, findSymbolicPngs, QIcon::themeSearchPaths(), theme).share();
}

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
