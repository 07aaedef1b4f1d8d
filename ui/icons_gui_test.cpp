#include "ui/icons.h"

#include <gtest/gtest.h>

#include "ui/gui_test_support.h"

namespace brevanta {
namespace {

// The theme's ".symbolic.png" files are found by one search of its folders, begun before the first look.
TEST(Icons, SymbolicNamesAreFoundAmongTheThemesSymbolicPngs) {
  testing::guiApp();
  startIconSearch();
  const QIcon stop = themeIcon("call-stop-symbolic", QStyle::SP_CustomBase);
  const QList<QSize> sizes = stop.availableSizes();
  // Adwaita ships this one as PNGs of several sizes, 96 x 96 among them.
  EXPECT_GE(sizes.size(), 3);
  EXPECT_TRUE(sizes.contains(QSize(96, 96)));
  // Another name of the same folders comes from the same search.
  EXPECT_FALSE(themeIcon("microphone-disabled-symbolic", QStyle::SP_CustomBase).availableSizes().isEmpty());
  // A name the theme does not have: Qt's own icon.
  const QIcon missing = themeIcon("no-such-icon-symbolic", QStyle::SP_DialogCloseButton);
  EXPECT_EQ(missing.cacheKey(), QApplication::style()->standardIcon(QStyle::SP_DialogCloseButton).cacheKey());
}

}  // namespace
}  // namespace brevanta
