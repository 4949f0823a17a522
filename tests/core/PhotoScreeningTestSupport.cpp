/*
 * Builds pictures for the screening tests. A seed always gives the same textured photo, since
 * every tone and noise value comes from one seeded generator.
 */
#include "PhotoScreeningTestSupport.h"

#include <algorithm>

#include <QRandomGenerator>

namespace Talvex::Test::Screening
{

QImage imageOf(const GreyRendering &grey)
{
    QImage image(kGreyWidth, kGreyHeight, QImage::Format_Grayscale8);
    // Each row is copied on its own because a Grayscale8 scan line is padded to 4 bytes, so rows
    // are not contiguous when kGreyWidth is not a multiple of 4.
    for (int y = 0; y < kGreyHeight; ++y)
        std::copy_n(grey.begin() + y * kGreyWidth, kGreyWidth, image.scanLine(y));
    return image;
}

QImage texturedPhoto(int width, int height, quint32 seed)
{
    QRandomGenerator random(seed);
    int tones[8][9];
    for (auto &row : tones)
        for (int &tone : row)
            tone = 40 + int(random.bounded(180));
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // The cell is y·8/height by x·9/width, so for height 80, y = 79 lands in tone row 7.
            // The noise adds −15 to 14 before the clamp to 0–255.
            const int value = std::clamp(tones[y * 8 / height][x * 9 / width] + int(random.bounded(30)) - 15, 0, 255);
            line[x] = qRgb(value, std::clamp(value + 8, 0, 255), std::clamp(value - 8, 0, 255));
        }
    }
    return image;
}

} // namespace Talvex::Test::Screening
