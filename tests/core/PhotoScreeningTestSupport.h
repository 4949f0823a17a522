#pragma once

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include "PhotoScreening.h"
#include "TestSupport.h"

// What the photo screening test files share: pictures made for the analysis and the fixture that saves them.
namespace Talvex::Test::Screening
{

using namespace Qt::Literals::StringLiterals;
using namespace PhotoScreening;
using namespace PhotoScreening::Internal;

/// The rendering as an 8-bit grey image of its own size.
QImage imageOf(const GreyRendering &grey);

// A photo-like picture: a 9 × 8 grid of random tones with fine noise, different for each seed.
QImage texturedPhoto(int width, int height, quint32 seed);

class PhotoScreeningTest : public Test::TempDirTest
{
protected:
    QString saveImage(const QString &relative, const QImage &image, const char *format = nullptr, int quality = 95)
    {
        const QString full = path(relative);
        QDir().mkpath(QFileInfo(full).absolutePath());
        EXPECT_TRUE(image.save(full, format, quality)) << full.toStdString();
        return full;
    }
    QString saveGrey(const QString &relative, const GreyRendering &grey) { return saveImage(relative, imageOf(grey)); }
};

} // namespace Talvex::Test::Screening
