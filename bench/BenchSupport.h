#pragma once

// What several benchmarks share: a project of photos to open, waiting on the event loop, camera JPEGs made at run
// time, medians and milliseconds, the load average and the resident memory.
//
// A camera JPEG: a photo-like picture (gradients, shapes and fine noise, so a JPEG of it costs what a real photo
// costs to decode), written by Qt and then given a camera's EXIF block through ExifTool: the tags of a sample
// camera JPEG of the corpus when it is there (make, model, maker notes), and the 160 x 120 thumbnail cameras
// store, the picture letterboxed on black.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <unistd.h>

#include "Models.h"

namespace Talvex::Bench
{

/// A project named `name` holding one photo asset per path (fresh ids), the one at `current` selected.
inline Project photoProject(const QStringList &paths, const QString &name, int current = 0)
{
    Project project;
    project.name = name;
    for (const QString &path : paths) {
        Asset asset;
        asset.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        asset.path = path;
        asset.kind = MediaKind::Photo;
        project.assets.push_back(asset);
    }
    project.selectedID = project.assets.at(std::size_t(current)).id;
    return project;
}

/// Runs the event loop until `done` answers true; false when `milliseconds` pass first. The loop sleeps between
/// events (a timer wakes it every 2 ms to look again), so waiting takes no processor time from what is measured.
inline bool waitUntil(const std::function<bool()> &done, int milliseconds = 20000)
{
    QElapsedTimer timer;
    timer.start();
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(2);
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline QImage photoLike(quint32 seed, int width = 6000, int height = 4000)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, width, height);
    sky.setColorAt(0, QColor(70, 120, 190));
    sky.setColorAt(1, QColor(230, 190, 140));
    painter.fillRect(image.rect(), sky);
    QRandomGenerator random(seed);
    for (int i = 0; i < 400; ++i) {
        painter.setBrush(QColor::fromRgb(random.bounded(256), random.bounded(256), random.bounded(256)));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(
            QPointF(random.bounded(width), random.bounded(height)), random.bounded(400), random.bounded(400));
    }
    painter.end();
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int noise = int(random.bounded(17)) - 8;
            const QRgb p = line[x];
            line[x] = qRgb(std::clamp(qRed(p) + noise, 0, 255), std::clamp(qGreen(p) + noise, 0, 255),
                std::clamp(qBlue(p) + noise, 0, 255));
        }
    }
    return image;
}

/// The thumbnail a camera stores: 160 x 120, the picture letterboxed on black.
inline QImage cameraThumbnail(const QImage &photo)
{
    QImage thumbnail(160, 120, QImage::Format_RGB32);
    thumbnail.fill(Qt::black);
    const QImage scaled = photo.scaled(thumbnail.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&thumbnail);
    painter.drawImage(
        QPoint((thumbnail.width() - scaled.width()) / 2, (thumbnail.height() - scaled.height()) / 2), scaled);
    return thumbnail;
}

/// The sample camera JPEG of the corpus beside the source tree whose EXIF block is copied; empty when absent.
inline QString sampleCameraJpeg()
{
    const QString file = QFileInfo(QStringLiteral(__FILE__)).absolutePath()
        + QStringLiteral("/../../shared/corpus/photos/Canon_40D.jpg");
    return QFileInfo::exists(file) ? QFileInfo(file).canonicalFilePath() : QString();
}

inline bool exiftool(const QStringList &arguments)
{
    QProcess process;
    process.start(
        QStringLiteral("/usr/bin/exiftool"), QStringList { QStringLiteral("-overwrite_original") } + arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

/// `photo` as a camera JPEG at quality 92; false when Qt or ExifTool fails.
inline bool writeCameraJpeg(const QString &path, const QImage &photo)
{
    if (!photo.save(path, "JPEG", 92))
        return false;
    if (const QString sample = sampleCameraJpeg();
        !sample.isEmpty() && !exiftool({ QStringLiteral("-TagsFromFile"), sample, QStringLiteral("-all:all"), path }))
        return false;
    const QString stored = path + QStringLiteral(".thumbnail.jpg");
    if (!cameraThumbnail(photo).save(stored, "JPEG", 85))
        return false;
    const bool written
        = exiftool({ QStringLiteral("-n"), QStringLiteral("-Make=Canon"), QStringLiteral("-Model=Canon EOS 5D Mark IV"),
            QStringLiteral("-Orientation=1"), QStringLiteral("-ExifImageWidth=%1").arg(photo.width()),
            QStringLiteral("-ExifImageHeight=%1").arg(photo.height()), QStringLiteral("-ThumbnailImage<=") + stored,
            path });
    QFile::remove(stored);
    return written;
}

/// The machine's load average over the last minute.
inline double loadAverage()
{
    double load[3] = {};
    return getloadavg(load, 3) == 3 ? load[0] : -1;
}

/// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double elapsedMs(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

/// The process's resident memory in bytes.
inline long residentBytes()
{
    FILE *statm = std::fopen("/proc/self/statm", "r");
    long size = 0;
    long resident = 0;
    if (statm) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace Talvex::Bench
