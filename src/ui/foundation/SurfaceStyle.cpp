// The fonts and the screen scale of the photo and video surfaces.
#include "foundation/SurfaceStyle.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

namespace Talvex::SurfaceStyle
{

QFont monospaced(int pixels)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixels);
    return font;
}

QFont systemFont(int pixels, QFont::Weight weight)
{
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

double screenScale()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->devicePixelRatio();
    return 2;
}

} // namespace Talvex::SurfaceStyle
