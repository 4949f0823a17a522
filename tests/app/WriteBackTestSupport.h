#pragma once

#include <functional>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>

#include "AppModelTestSupport.h"

namespace Talvex::Test
{

/// A model whose write-back workers wait only a millisecond, on real photos in the test's folder.
class WriteBackTest : public ModelTest
{
protected:
    WriteBackTest()
    {
        using std::chrono::milliseconds;
        timings = WriteBackTimings { milliseconds(1), milliseconds(1), milliseconds(1) };
    }

    /// A small JPEG written by Qt; returns its absolute path.
    QString makeJpeg(const QString &relative, QRgb colour = qRgb(40, 120, 200)) const
    {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QImage image(24, 16, QImage::Format_RGB32);
        image.fill(colour);
        EXPECT_TRUE(image.save(file, "JPEG")) << relative.toStdString();
        return file;
    }

    /// Everything in the file; empty when it cannot be read.
    static QByteArray readBytes(const QString &file)
    {
        QFile read(file);
        return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
    }

    /// A photo asset for the file, with its size as indexing records it.
    static Asset photoAt(const QString &file, qint64 rating = 0)
    {
        Asset asset = makeAsset(file, MediaKind::Photo, rating);
        asset.size = QFileInfo(file).size();
        return asset;
    }

    /// Stores the project, makes it the last one and starts a model that reopens it.
    AppModel &startWith(const Project &project)
    {
        storeProject(project);
        settings().setValue(QStringLiteral("lastProject"), project.id);
        AppModel &app = startModel();
        EXPECT_TRUE(app.project().has_value());
        return app;
    }

    /// The asset of the open project with the id.
    const Asset &openAsset(const QString &id)
    {
        for (const Asset &asset : model().project()->assets)
            if (asset.id == id)
                return asset;
        ADD_FAILURE() << "no such asset";
        static const Asset none;
        return none;
    }

    /// Runs the event loop until `done` holds; false after `timeout` milliseconds. The default only ends a wait that
    /// would never end: a write-back runs ExifTool several times a photo, which takes its time on a busy machine.
    template <typename Predicate> static bool spinUntil(Predicate done, int timeout = kEventWaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > timeout)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }
};

/// A write-back test whose support folder can be closed to new files while what is in it can still be written (the
/// immutable flag as root, held by a process that clears it however the test ends; the mode 0555 otherwise).
class ClosableSupportTest : public WriteBackTest
{
protected:
    // Opened again however the test ends, also after a failed assertion: the temporary folder must be removable.
    void TearDown() override
    {
        closeModel();
        openToNewFiles();
    }

    /// Closes the support folder to new files. False, with errno set, when it cannot.
    bool closeToNewFiles()
    {
        m_reopen = Talvex::Test::closeToNewFiles(support());
        return bool(m_reopen);
    }

    void openToNewFiles()
    {
        if (m_reopen)
            std::exchange(m_reopen, nullptr)();
    }

private:
    std::function<void()> m_reopen;
};

} // namespace Talvex::Test
