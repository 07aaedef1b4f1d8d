// Icons from the freedesktop icon theme (Adwaita's symbolic set), with Qt's own as the fallback.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QStyle>

namespace brevanta {

// The theme's icon `name` (a "-symbolic" name may also be found as the theme's ".symbolic.png" files),
// else Qt's `fallback`.
QIcon themeIcon(const QString& name, QStyle::StandardPixmap fallback);
// Begins finding the theme's ".symbolic.png" files on a thread of its own (one walk of the theme's
// folders), so that the first icons do not walk them on the interface's thread. The first look waits for
// it, and begins it when nothing did. Call it once the application object exists.
void startIconSearch();

// The icon painted in one colour at `side` pixels, so symbolic icons read on dark and light circles alike.
// Made once per name, fallback, colour, size and screen ratio, then the same pixmap is handed out again.
// The interface's thread only.
QPixmap tintedPixmap(const QString& name, QStyle::StandardPixmap fallback, const QColor& colour, int side);
// The same, as an icon (one icon per tinted pixmap).
QIcon tintedIcon(const QString& name, QStyle::StandardPixmap fallback, const QColor& colour, int side = 24);
// How many tinted pixmaps were made so far.
int tintedPixmapsMade();

}  // namespace brevanta
