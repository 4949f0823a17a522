// The video surface over a clip on a share (a file system of the test's own) whose reads wait or fail on demand:
// presses of play while the clip loads, and play again after the stream broke off.
#include "foundation/VideoSurface.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <QDir>
#include <QMediaPlayer>
#include <QPointer>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "FailingFolder.h"
#include "MediaFixtures.h"
#include "UiModelFixture.h"
#include "foundation/PlayerProgress.h"
#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

using Test::waitWhileProgressing;

class VideoSurfaceShareTest : public Test::UiModelTest
{
};

// Play and pause alternate while the player still loads the clip (its file on a share whose reads wait): one
// press is held, shown by the play button checked, and carried out once the clip has loaded; a second takes it
// back, and the clip does not start; a third holds it again. The button shows pause only once the player plays.
TEST_F(VideoSurfaceShareTest, PressesWhileTheClipLoadsAlternateAndTheHeldOneShows)
{
    startModel();
    ASSERT_TRUE(QDir().mkpath(path(u"share"_s)) && QDir().mkpath(path(u"mounted"_s)));
    Talvex::Test::Fixtures::Movie movie;
    movie.frames = 20;
    ASSERT_TRUE(Talvex::Test::Fixtures::writeMovie(path(u"share/clip.mp4"_s), movie));
    Talvex::Test::FailingFolder share(path(u"share"_s), path(u"mounted"_s));
    if (!share.whyNotMounted().isEmpty())
        GTEST_SKIP() << share.whyNotMounted().toStdString();
    Asset video = asset(path(u"mounted/clip.mp4"_s), MediaKind::Video);
    video.metadata.insert(u"duration"_s, u"10"_s);
    openProject({ video });
    for (const int presses : { 1, 2, 3 }) {
        SCOPED_TRACE(presses);
        const bool held = presses % 2 == 1;
        share.holdReads(true);
        {
            VideoSurface surface(model(), video);
            surface.resize(640, 420);
            auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
            ASSERT_NE(play, nullptr);
            int started = 0;
            QObject::connect(surface.player(), &QMediaPlayer::playbackStateChanged,
                [&](QMediaPlayer::PlaybackState state) { started += state == QMediaPlayer::PlayingState; });
            surface.show();
            for (int press = 1; press <= presses; ++press) {
                QTest::mouseClick(play, Qt::LeftButton);
                EXPECT_EQ(surface.player()->mediaStatus(), QMediaPlayer::LoadingMedia);
                EXPECT_EQ(play->isChecked(), press % 2 == 1) << "after press " << press;
                EXPECT_EQ(play->symbol(), u"play.fill"_s);
            }
            share.holdReads(false);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return surface.player()->mediaStatus() != QMediaPlayer::LoadingMedia; }, 60000));
            if (held) {
                ASSERT_TRUE(waitWhileProgressing(surface, [&] { return surface.current() > 0; }));
                EXPECT_EQ(play->symbol(), u"pause.fill"_s);
                EXPECT_FALSE(play->isChecked());
            } else {
                // Nothing starts it afterwards either.
                QTest::qWait(1000);
                EXPECT_EQ(started, 0);
                EXPECT_EQ(play->symbol(), u"play.fill"_s);
                EXPECT_FALSE(play->isChecked());
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return surface.story().size() == 8; }, 60000));
        }
        EXPECT_TRUE(VideoSurface::finishRetiredPlayers());
    }
}

// A clip whose stream breaks off while it plays: its file is on a share whose reads start failing, so that the
// demuxer stops with an internal data stream error and the player stops where it was. Once the share answers
// again, the user looks further on and presses play: the player is given its file again and plays from the time
// shown, never from the start or from where it broke off.
TEST_F(VideoSurfaceShareTest, PlayAfterTheStreamBrokeOffGivesThePlayerItsFileAgainAndPlaysFromTheTimeShown)
{
    startModel();
    ASSERT_TRUE(QDir().mkpath(path(u"share"_s)) && QDir().mkpath(path(u"mounted"_s)));
    Talvex::Test::Fixtures::Movie movie;
    movie.width = 640;
    movie.height = 360;
    movie.frameRateNumerator = 10;
    movie.frames = 80;
    movie.grain = true;
    ASSERT_TRUE(Talvex::Test::Fixtures::writeMovie(path(u"share/clip.mp4"_s), movie));
    Talvex::Test::FailingFolder share(path(u"share"_s), path(u"mounted"_s));
    if (!share.whyNotMounted().isEmpty())
        GTEST_SKIP() << share.whyNotMounted().toStdString();
    Asset video = asset(path(u"mounted/clip.mp4"_s), MediaKind::Video);
    video.metadata.insert(u"duration"_s, u"8"_s);
    openProject({ video });
    QPointer<QMediaPlayer> failed;
    {
        VideoSurface surface(model(), video);
        surface.resize(640, 420);
        auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
        auto *scrubber = surface.findChild<QSlider *>(u"scrubber"_s);
        ASSERT_TRUE(play && scrubber);
        int failures = 0;
        QString failure;
        QObject::connect(surface.player(), &QMediaPlayer::errorOccurred, [&](QMediaPlayer::Error, const QString &text) {
            ++failures;
            failure = text;
        });
        surface.show();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return surface.player()->mediaStatus() == QMediaPlayer::LoadedMedia; }, 60000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return surface.story().size() == 8; }, 60000));
        QTest::mouseClick(play, Qt::LeftButton);
        ASSERT_TRUE(waitWhileProgressing(surface, [&] { return surface.current() >= 1; }));

        share.failReads(true);
        ASSERT_TRUE(waitWhileProgressing(surface, [&] { return failures > 0; }));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return surface.player()->playbackState() != QMediaPlayer::PlayingState && play->symbol() == u"play.fill"_s;
        }, 60000));
        EXPECT_GT(share.failedReads(), 0);
        const double brokeOff = surface.current();
        std::printf("stream broke off at %.3f s: %s\n", brokeOff, qPrintable(failure));
        share.failReads(false);

        const double shown = std::max(5.0, std::ceil(brokeOff + 1));
        ASSERT_LT(shown, 7.0);
        scrubber->setValue(int(std::llround(shown * 1000)));
        ASSERT_EQ(surface.current(), shown);
        failed = surface.player();
        // Every time shown from the press on, not only the last.
        double lowest = std::numeric_limits<double>::infinity();
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &surface, [&] { lowest = std::min(lowest, surface.current()); });
        watch.start(5);
        QTest::mouseClick(play, Qt::LeftButton);
        // The file goes to a player with nothing of the failure left in it.
        QMediaPlayer *player = surface.player();
        EXPECT_NE(player, failed.data());
        EXPECT_EQ(player->source(), QUrl::fromLocalFile(video.path));
        int failuresAfter = 0;
        QObject::connect(player, &QMediaPlayer::errorOccurred, [&](QMediaPlayer::Error, const QString &text) {
            ++failuresAfter;
            failure = text;
        });
        EXPECT_TRUE(waitWhileProgressing(surface, [&] { return surface.current() >= shown + 0.5 || failuresAfter > 0; }))
            << surface.current();
        watch.stop();
        EXPECT_GE(surface.current(), shown + 0.5);
        EXPECT_EQ(failuresAfter, 0) << failure.toStdString();
        EXPECT_EQ(player->playbackState(), QMediaPlayer::PlayingState);
        EXPECT_GE(lowest, shown);
        EXPECT_EQ(play->symbol(), u"pause.fill"_s);
        QTest::mouseClick(play, Qt::LeftButton);
    }
    EXPECT_TRUE(VideoSurface::finishRetiredPlayers());
    EXPECT_TRUE(failed.isNull()) << "the failed player is let go";
}

} // namespace
} // namespace Talvex
