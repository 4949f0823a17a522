#pragma once

// What the photo and the video surface both draw with: fonts at a pixel size and the screen's scale.

#include <QFont>

namespace Talvex::SurfaceStyle
{

QFont monospaced(int pixels);
QFont systemFont(int pixels, QFont::Weight weight = QFont::Normal);
/// The device pixel ratio of the primary screen; 2 without a screen.
double screenScale();

} // namespace Talvex::SurfaceStyle
