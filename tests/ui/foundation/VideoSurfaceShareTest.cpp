// The video surface over a clip on a share (a file system of the test's own) whose reads wait or fail on demand:
// presses of play while the clip loads, and play again after the stream broke off.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <QDir>
#include <QLabel>
#include <QMediaPlayer>
#include <QPointer>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "FailingFolder.h"
#include "KilledRuns.h"
#include "MediaFixtures.h"
#include "UiModelFixture.h"
#include "foundation/PipelineMessages.h"
#include "foundation/PlayerProgress.h"
#include "foundation/Theme.h"
#include "foundation/VideoFileSource.h"
#include "foundation/VideoSurface.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

using Test::PipelineMessages;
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
            // The player outlives this block (the surface retires it): its signals reach the count only while the
            // count is there.
            const QObject counting;
            QObject::connect(surface.player(), &QMediaPlayer::playbackStateChanged, &counting,
                [&](QMediaPlayer::PlaybackState state) { started += state == QMediaPlayer::PlayingState; });
            surface.show();
            for (int press = 1; press <= presses; ++press) {
                QTest::mouseClick(play, Qt::LeftButton);
                EXPECT_EQ(surface.player()->mediaStatus(), QMediaPlayer::LoadingMedia);
                EXPECT_EQ(play->isChecked(), press % 2 == 1) << "after press " << press;
                EXPECT_EQ(play->symbol(), u"play.fill"_s);
            }
            share.holdReads(false);
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return surface.player()->mediaStatus() != QMediaPlayer::LoadingMedia; }, 60000));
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
// demuxer stops with an internal data stream error and the player stops where it was. From then on the read-out
// and the scrubber keep the time where the stream broke off, whatever the failed player still reports, and the
// file, which does not read whole while the share fails, is not given again by itself. Once the share answers
// again, one press of play gives the player its file again and plays on from the time shown, never from the start:
// - the window's thread comes late to the failure (held until the pipeline has posted its end of stream, as a busy
//   machine may hold it), so that the failed player's end of stream comes after the player was stopped;
// - the window's thread is held again from the press until the player made for it has failed to start its picture
//   (it waits a second at most for the window to take the picture's format): the clip goes on all the same;
// - the user looks further on before pressing play: it plays from there.
TEST_F(VideoSurfaceShareTest, PlayAfterTheStreamBrokeOffGivesThePlayerItsFileAgainAndPlaysFromTheTimeShown)
{
    struct Case {
        const char *name;
        bool lateToTheFailure;
        bool lateAfterThePress;
        bool looksFurther;
    };
    const Case cases[] = {
        { "the window's thread late to the failure", true, false, false },
        { "the window's thread late after the press", false, true, false },
        { "the user looks further on", false, false, true },
    };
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
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        QPointer<QMediaPlayer> failed;
        {
            VideoSurface surface(model(), video);
            surface.resize(640, 420);
            auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
            auto *scrubber = surface.findChild<QSlider *>(u"scrubber"_s);
            auto *readOut = surface.findChild<QLabel *>(u"timeText"_s);
            ASSERT_TRUE(play && scrubber && readOut);
            surface.show();
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return surface.player()->mediaStatus() == QMediaPlayer::LoadedMedia; }, 60000));
            ASSERT_TRUE(QTest::qWaitFor([&] { return surface.story().size() == 8; }, 60000));
            failed = surface.player();
            int failures = 0;
            int ends = 0;
            double brokeOff = -1;
            QString failure;
            int failuresAfter = 0;
            // The players outlive this block (the surface retires them): their signals reach what they count only
            // while it is there.
            const QObject counting;
            QObject::connect(
                failed, &QMediaPlayer::errorOccurred, &counting, [&](QMediaPlayer::Error, const QString &text) {
                    if (failures++ == 0)
                        brokeOff = surface.current();
                    failure = text;
                });
            QObject::connect(failed, &QMediaPlayer::mediaStatusChanged, &counting,
                [&](QMediaPlayer::MediaStatus status) { ends += status == QMediaPlayer::EndOfMedia; });
            // Every time shown: the furthest while the clip plays, the lowest and highest from the break to the
            // press, and the lowest from the press on.
            const double infinity = std::numeric_limits<double>::infinity();
            double playedTo = 0;
            double lowestKept = infinity;
            double highestKept = -infinity;
            double lowestAfter = infinity;
            bool pressed = false;
            // Looked at every few milliseconds, and once more before each check.
            const auto look = [&] {
                const double shown = surface.current();
                if (pressed) {
                    lowestAfter = std::min(lowestAfter, shown);
                } else if (failures > 0) {
                    lowestKept = std::min(lowestKept, shown);
                    highestKept = std::max(highestKept, shown);
                } else {
                    playedTo = std::max(playedTo, shown);
                }
            };
            QTimer watch;
            QObject::connect(&watch, &QTimer::timeout, &surface, look);
            watch.start(5);
            QTest::mouseClick(play, Qt::LeftButton);
            ASSERT_TRUE(waitWhileProgressing(surface, [&] { return surface.current() >= 1; }));

            const PipelineMessages posted;
            share.failReads(true);
            if (test.lateToTheFailure) {
                ASSERT_TRUE(PipelineMessages::holdUntil(
                    [&] { return posted.endsOfStream() > 0; }, std::chrono::milliseconds(60000)));
            }
            ASSERT_TRUE(waitWhileProgressing(surface, [&] { return failures > 0; }));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return failed->playbackState() != QMediaPlayer::PlayingState && play->symbol() == u"play.fill"_s;
                },
                60000));
            if (test.lateToTheFailure) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return ends > 0; }, 60000)) << "the failed player's end of stream";
            }
            EXPECT_GT(share.failedReads(), 0);
            std::printf("stream broke off at %.3f s: %s\n", brokeOff, qPrintable(failure));
            EXPECT_GE(brokeOff, playedTo) << "the time shown fell back at the break";
            // The file is read whole, to no avail, while the share fails; the share answers again once it is done.
            ASSERT_TRUE(QTest::qWaitFor([] { return VideoFileSource::readsInFlight() == 0; }, 60000));
            share.failReads(false);
            look();
            EXPECT_EQ(surface.current(), brokeOff);
            EXPECT_EQ(lowestKept, brokeOff);
            EXPECT_EQ(highestKept, brokeOff);
            EXPECT_EQ(readOut->text(), timeText(brokeOff) + u" / "_s + timeText(8));
            EXPECT_EQ(scrubber->value(), int(std::llround(brokeOff * 1000)));
            EXPECT_EQ(surface.player(), failed.data()) << "given again while its file did not read whole";

            double from = brokeOff;
            if (test.looksFurther) {
                from = std::max(5.0, std::ceil(brokeOff + 1));
                ASSERT_LT(from, 7.0);
                scrubber->setValue(int(std::llround(from * 1000)));
                ASSERT_EQ(surface.current(), from);
            }
            pressed = true;
            const PipelineMessages afterThePress;
            QTest::mouseClick(play, Qt::LeftButton);
            // The file goes to a player with nothing of the failure left in it.
            QMediaPlayer *player = surface.player();
            EXPECT_NE(player, failed.data());
            EXPECT_EQ(player->source(), QUrl::fromLocalFile(video.path));
            QObject::connect(
                player, &QMediaPlayer::errorOccurred, &counting, [&](QMediaPlayer::Error, const QString &text) {
                    ++failuresAfter;
                    failure = text;
                });
            if (test.lateAfterThePress) {
                ASSERT_TRUE(PipelineMessages::holdUntil(
                    [&] { return afterThePress.errorsOfNewPipelines() > 0; }, std::chrono::milliseconds(60000)));
            }
            EXPECT_TRUE(waitWhileProgressing(surface, [&] {
                return (surface.current() >= from + 0.5
                           && surface.player()->playbackState() == QMediaPlayer::PlayingState)
                    || (failuresAfter > 0 && !test.lateAfterThePress);
            })) << surface.current();
            look();
            watch.stop();
            EXPECT_GE(surface.current(), from + 0.5);
            EXPECT_EQ(surface.player()->playbackState(), QMediaPlayer::PlayingState);
            EXPECT_GE(lowestAfter, from);
            EXPECT_EQ(play->symbol(), u"pause.fill"_s);
            if (test.lateAfterThePress) {
                // That player could not start its picture; the clip went on with another.
                EXPECT_GT(failuresAfter, 0);
                EXPECT_NE(surface.player(), player);
            } else {
                EXPECT_EQ(failuresAfter, 0) << failure.toStdString();
                EXPECT_EQ(surface.player(), player);
            }
            QTest::mouseClick(play, Qt::LeftButton);
        }
        EXPECT_TRUE(VideoSurface::finishRetiredPlayers());
        EXPECT_TRUE(failed.isNull()) << "the failed player is let go";
    }
}

// The program that runs the first test above, killed with SIGKILL at random moments while its share is mounted (as a
// test runner's time limit, `timeout` or a user ends it, and as a crash or a sanitizer's report does), leaves nothing
// mounted on the machine: a share whose program is gone would stay behind in the temporary folder, a folder that
// answers every look with "Transport endpoint is not connected", which not even root's `rm -rf` gets past. Nor does
// any process of it run on.
TEST_F(VideoSurfaceShareTest, NothingStaysMountedWhenTheProgramIsKilledWhileItsShareIsMounted)
{
    {
        ASSERT_TRUE(QDir().mkpath(path(u"probe/share"_s)) && QDir().mkpath(path(u"probe/mounted"_s)));
        const Talvex::Test::FailingFolder probe(path(u"probe/share"_s), path(u"probe/mounted"_s));
        if (!probe.whyNotMounted().isEmpty())
            GTEST_SKIP() << probe.whyNotMounted().toStdString();
    }
    using Talvex::Test::KillWay;
    std::vector<KillWay> ways { KillWay::Program, KillWay::ProcessGroup, KillWay::Descendants };
    // Mounted where everybody sees it, the share is unmounted by a process of fusermount3's that waits for the program
    // to end: a kill of every process of the program's takes that one along.
    if (!Talvex::Test::inMountNamespaceOfItsOwn()) {
        std::printf("no mount namespace of its own (root only): not killed with all its descendants\n");
        ways.pop_back();
    }
    constexpr int kRounds = 3;
    const Talvex::Test::KilledRuns runs = Talvex::Test::killAtRandomMoments(
        u"VideoSurfaceShareTest.PressesWhileTheClipLoadsAlternateAndTheHeldOneShows"_s, path(u"runs"_s), kRounds,
        Talvex::Test::KillMoment::WhileMounted, ways);
    std::printf("%s", runs.account().c_str());
    EXPECT_EQ(runs.killedWhileRunning, kRounds * int(ways.size())) << runs.account();
    EXPECT_GT(runs.killedWhileMounted, 0) << runs.account();
    EXPECT_EQ(runs.mountsLeft, 0) << runs.account();
    EXPECT_EQ(runs.processesLeft, 0) << runs.account();
}

} // namespace
} // namespace Talvex
