// Icons from the freedesktop icon theme (Adwaita's symbolic set), with Qt's own as the fallback.
#pragma once

#include <QColor>
#include <QIcon>
#include <QStyle>

namespace brevanta {

// The theme's icon `name` (a "-symbolic" name may also be found as the theme's ".symbolic.png" files),
// else Qt's `fallback`.
QIcon themeIcon(const QString& name, QStyle::StandardPixmap fallback);

// The same icon painted in one colour, so symbolic icons read on dark and light circles alike.
QIcon tintedIcon(const QString& name, QStyle::StandardPixmap fallback, const QColor& colour, int side = 24);

}  // namespace brevanta
