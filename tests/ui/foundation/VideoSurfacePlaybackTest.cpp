// Playing a clip through: to its end on a machine kept busy, and on past a stream that broke off while the file
// still reads whole.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <QLabel>
#include <QMediaPlayer>
#include <QPointer>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QVideoSink>

#include "MediaFixtures.h"
#include "foundation/PipelineMessages.h"
#include "foundation/PlayerProgress.h"
#include "foundation/Theme.h"
#include "foundation/VideoSurface.h"
#include "foundation/VideoSurfaceFixture.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

using Test::BusyMachine;
using Test::PipelineMessages;
using Test::VideoSurfaceTest;
using Test::waitWhileProgressing;

// The offscreen platform has no sound server, so the system lists no sound output and the player gets none. On a
// machine kept busy, a clip with a sound track and one without play to their end from a press while the player
// still loads, and from a press at the end (the player starts again from the beginning) followed by a jump;
// the player's frames come faster than such a main thread paints them. Nothing stops the clip on the way: no pause
// or stop but at the end, and a stream that such a machine breaks off (the window's thread late for the player's
// hand-over of a frame) goes on by itself with a new player, one for each break. A read that the application's
// file source failed is no such break, though the surface goes on after it just the same (the file then reads
// whole): the file source raises no error at all. The play button shows what the player does, and the time shown
// at the end is the player's. (How many frames a busy machine shows on the way is its own affair.)
TEST_F(VideoSurfaceTest, PlaysToTheEndWithoutSoundOnABusyMachine)
{
    startModel();
    for (const bool sound : { true, false }) {
        SCOPED_TRACE(sound ? "with a sound track" : "without a sound track");
        Talvex::Test::Fixtures::Movie movie;
        movie.width = 1920;
        movie.height = 1080;
        movie.frameRateNumerator = 30;
        movie.frames = 180;
        movie.sound = sound;
        const QString file = path(sound ? u"sound.mp4"_s : u"silent.mp4"_s);
        ASSERT_TRUE(Talvex::Test::Fixtures::writeMovie(file, movie));
        Asset video = asset(file, MediaKind::Video);
        video.metadata.insert(u"duration"_s, u"6"_s);
        openProject({ video });

        const PipelineMessages posted;
        const BusyMachine busy;
        VideoSurface surface(model(), video);
        surface.resize(640, 420);
        surface.show();
        EXPECT_EQ(surface.player()->audioOutput(), nullptr);
        auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
        ASSERT_NE(play, nullptr);
        auto *message = surface.findChild<QLabel *>(u"message"_s);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(play->symbol(), u"play.fill"_s);
        // Every player the surface has, followed as it comes. Every stop of a player that has not failed must be
        // one at the end of the clip; a player that failed is stopped by the surface, and its stream may end after.
        std::vector<QMediaPlayer *> players;
        int broken = 0;
        int pauses = 0;
        int stops = 0;
        int ends = 0;
        QString failure;
        const auto follow = [&] {
            QMediaPlayer *player = surface.player();
            if (!players.empty() && players.back() == player)
                return;
            players.push_back(player);
            auto failed = std::make_shared<bool>(false);
            QObject::connect(
                player, &QMediaPlayer::errorOccurred, &surface, [&, failed](QMediaPlayer::Error, const QString &text) {
                    broken += *failed ? 0 : 1;
                    *failed = true;
                    failure = text;
                });
            QObject::connect(
                player, &QMediaPlayer::playbackStateChanged, &surface, [&, player](QMediaPlayer::PlaybackState state) {
                    if (player->error() != QMediaPlayer::NoError)
                        return;
                    pauses += state == QMediaPlayer::PausedState;
                    stops += state == QMediaPlayer::StoppedState;
                });
            QObject::connect(
                player, &QMediaPlayer::mediaStatusChanged, &surface, [&, player](QMediaPlayer::MediaStatus status) {
                    ends += status == QMediaPlayer::EndOfMedia && player->error() == QMediaPlayer::NoError;
                });
        };
        follow();
        QTimer following;
        QObject::connect(&following, &QTimer::timeout, &surface, follow);
        following.start(5);
        // Waits as long as the player gets on (it loads, starts, its time advances, or the surface gives the file
        // to a new one) until it stops at the end of the clip; a player that stands still for a minute or stops
        // anywhere else does not get there, nor does a clip whose broken stream is not taken up again.
        int endsBefore = 0;
        const auto playedToTheEnd = [&] {
            const bool ended = waitWhileProgressing(surface, [&] {
                follow();
                return stops > endsBefore
                    || (ends > endsBefore && play->symbol() == u"play.fill"_s
                        && surface.player()->playbackState() != QMediaPlayer::PlayingState);
            });
            endsBefore = ends;
            return ended && surface.player()->mediaStatus() == QMediaPlayer::EndOfMedia;
        };

        // Pressed while the player still loads the file: the button shows pause once the player plays.
        QTest::mouseClick(play, Qt::LeftButton);
        ASSERT_TRUE(waitWhileProgressing(surface, [&] {
            return surface.player()->playbackState() == QMediaPlayer::PlayingState;
        })) << failure.toStdString();
        ASSERT_TRUE(playedToTheEnd()) << failure.toStdString();
        EXPECT_EQ(surface.current(), surface.player()->position() / 1000.0);
        EXPECT_EQ(play->symbol(), u"play.fill"_s);

        // Pressed at the end, and at once a jump to 0.5 s while the player starts again: each time it starts from
        // a flushed pipeline, its clock standing still until its first picture is decoded again.
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(play->symbol(), u"pause.fill"_s);
        surface.seek(0.5);
        ASSERT_TRUE(playedToTheEnd()) << failure.toStdString();
        EXPECT_EQ(surface.current(), surface.player()->position() / 1000.0);
        EXPECT_EQ(play->symbol(), u"play.fill"_s);

        // Each break was taken up by one new player.
        follow();
        if (broken > 0)
            std::printf("the stream broke off %d time(s) (%s) and went on\n", broken, qPrintable(failure));
        EXPECT_EQ(players.size(), std::size_t(1 + broken));
        EXPECT_EQ(pauses, 0);
        EXPECT_EQ(stops, 2);
        EXPECT_EQ(ends, 2);
        EXPECT_FALSE(message->isVisible());

        // Played again, then paused by the button: the button follows.
        QTest::mouseClick(play, Qt::LeftButton);
        ASSERT_TRUE(waitWhileProgressing(surface, [&] { return surface.player()->position() > 0; }));
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(surface.player()->playbackState(), QMediaPlayer::PausedState);
        EXPECT_EQ(play->symbol(), u"play.fill"_s);

        // Every break on the way was the machine's.
        EXPECT_EQ(posted.fileSourceErrorsOfNewPipelines(), 0) << PipelineMessages::lastFileSourceError();
    }
}

// A clip whose stream breaks off while it plays though its file reads whole: the window's thread is held inside
// the player's hand-over of a frame for longer than the player waits for it (0.3 s), as a busy machine may hold it,
// and the player's stream fails with an internal data stream error. The read-out and the scrubber keep the time
// where it broke off, and the surface gives the file to a new player, which goes on from there without a press:
// the time shown never falls below it. The file source reports no failure of its own. Where every frame comes late, the
// new player fails as well as it starts: the file is given again by itself once only, and the clip stays where it broke
// off until play is pressed, which plays on from there.
TEST_F(VideoSurfaceTest, AStreamBrokenOffWhileItsFileReadsWholeGoesOnByItselfOnce)
{
    startModel();
    const Asset video = clip(u"clip.mp4"_s, 10);
    openProject({ video });
    for (const bool everyFrameLate : { false, true }) {
        SCOPED_TRACE(everyFrameLate ? "every frame late" : "one frame late");
        QPointer<QMediaPlayer> failed;
        {
            const PipelineMessages posted;
            VideoSurface surface(model(), video);
            surface.resize(640, 420);
            auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
            auto *scrubber = surface.findChild<QSlider *>(u"scrubber"_s);
            auto *readOut = surface.findChild<QLabel *>(u"timeText"_s);
            ASSERT_TRUE(play && scrubber && readOut);
            surface.show();
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return surface.player()->mediaStatus() == QMediaPlayer::LoadedMedia; }, 60000));
            // Every player the surface has, followed as it comes: while `late`, the window's thread is held inside
            // each hand-over of one of its frames, longer than the player waits. The time shown: the furthest while
            // the clip plays, the lowest from the break on.
            bool late = false;
            std::vector<QMediaPlayer *> players;
            std::vector<int> failures;
            double brokeOff = -1;
            double playedTo = 0;
            double lowestAfter = std::numeric_limits<double>::infinity();
            const auto follow = [&] {
                QMediaPlayer *player = surface.player();
                if (!players.empty() && players.back() == player)
                    return;
                const std::size_t index = players.size();
                players.push_back(player);
                failures.push_back(0);
                QObject::connect(player->videoSink(), &QVideoSink::videoFrameChanged, &surface, [&] {
                    if (late)
                        std::this_thread::sleep_for(std::chrono::milliseconds(600));
                });
                QObject::connect(player, &QMediaPlayer::errorOccurred, &surface, [&, index] {
                    if (++failures[index] == 1 && index == 0) {
                        brokeOff = surface.current();
                        late = everyFrameLate;
                    }
                });
            };
            follow();
            // Looked at every few milliseconds, and once more before each check.
            const auto look = [&] {
                follow();
                if (failures.front() == 0)
                    playedTo = std::max(playedTo, surface.current());
                else
                    lowestAfter = std::min(lowestAfter, surface.current());
            };
            QTimer watch;
            QObject::connect(&watch, &QTimer::timeout, &surface, look);
            watch.start(5);
            const auto playsOn = [&] {
                return surface.current() >= brokeOff + 0.5
                    && surface.player()->playbackState() == QMediaPlayer::PlayingState;
            };
            QTest::mouseClick(play, Qt::LeftButton);
            ASSERT_TRUE(waitWhileProgressing(surface, [&] { return surface.current() >= 1; }));
            failed = surface.player();
            late = true;
            ASSERT_TRUE(waitWhileProgressing(surface, [&] { return failures.front() > 0; }));
            std::printf("stream broke off at %.3f s\n", brokeOff);
            EXPECT_GE(brokeOff, playedTo) << "the time shown fell back at the break";
            // The pipeline failed, and none of it was a read of the file source: the count that the test on a busy
            // machine wants at nought tells such a break from the source's own failure.
            EXPECT_GT(posted.errorsOfNewPipelines(), 0);
            EXPECT_EQ(posted.fileSourceErrorsOfNewPipelines(), 0) << PipelineMessages::lastFileSourceError();
            if (everyFrameLate) {
                ASSERT_TRUE(waitWhileProgressing(surface, [&] { return failures.size() > 1 && failures[1] > 0; }));
                // Nothing more comes of it.
                QTest::qWait(1000);
                late = false;
                EXPECT_EQ(players.size(), 2u);
                EXPECT_NE(surface.player()->playbackState(), QMediaPlayer::PlayingState);
                EXPECT_EQ(play->symbol(), u"play.fill"_s);
                EXPECT_EQ(surface.current(), brokeOff);
                EXPECT_EQ(readOut->text(), timeText(brokeOff) + u" / "_s + timeText(10));
                EXPECT_EQ(scrubber->value(), int(std::llround(brokeOff * 1000)));
                QTest::mouseClick(play, Qt::LeftButton);
            }
            ASSERT_TRUE(waitWhileProgressing(surface, playsOn)) << surface.current();
            look();
            watch.stop();
            EXPECT_EQ(players.size(), everyFrameLate ? 3u : 2u);
            EXPECT_EQ(surface.player()->source(), QUrl::fromLocalFile(video.path));
            EXPECT_EQ(failures.back(), 0);
            EXPECT_GE(lowestAfter, brokeOff);
            EXPECT_EQ(play->symbol(), u"pause.fill"_s);
            QTest::mouseClick(play, Qt::LeftButton);
        }
        EXPECT_TRUE(VideoSurface::finishRetiredPlayers());
        EXPECT_TRUE(failed.isNull()) << "the failed player is let go";
    }
}

} // namespace
} // namespace Talvex
