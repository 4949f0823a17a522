// The video surface over a real clip made by the test: time text, storyboard, in and out points around seeks,
// the add button, and a fresh player for every asset.
#include "foundation/VideoSurface.h"

#include <cmath>
#include <limits>

#include <QAudioOutput>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>

#include "MediaFixtures.h"
#include "UiModelFixture.h"
#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

TEST(TimeText, FormatsHoursMinutesSecondsAndTruncatedMilliseconds)
{
    struct Case {
        double seconds;
        QString text;
    };
    const Case cases[] = {
        { 3725.5, u"01:02:05.500"_s },
        { 0, u"00:00:00.000"_s },
        { -0.0, u"00:00:00.000"_s },
        { 59.9999, u"00:00:59.999"_s },
        { 360000, u"100:00:00.000"_s },
        { -1, u"--:--"_s },
        { std::numeric_limits<double>::infinity(), u"--:--"_s },
        { std::numeric_limits<double>::quiet_NaN(), u"--:--"_s },
        // Far beyond any integer: formatted, never overflowing.
        { 9.3e18, u"2583333333333333:20:00.000"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(timeText(c.seconds), c.text);
    }
    const QString huge = timeText(std::numeric_limits<double>::max());
    EXPECT_TRUE(huge.endsWith(u".000"_s));
    EXPECT_FALSE(huge.contains(u'-'));
}

TEST(StoryboardTimes, EightFramesAcrossTheLength)
{
    EXPECT_EQ(VideoSurface::storyboardTimes(16), (std::vector<double> { 0, 2, 4, 6, 8, 10, 12, 14 }));
    EXPECT_EQ(VideoSurface::storyboardTimes(0), std::vector<double>(8, 0.0));
}

class VideoSurfaceTest : public Test::UiModelTest
{
protected:
    Asset clip(const QString &name, double seconds, std::optional<QString> duration = {}, bool sound = false)
    {
        Talvex::Test::Fixtures::Movie movie;
        movie.frames = int(seconds * 2);
        movie.sound = sound;
        const QString file = path(name);
        EXPECT_TRUE(Talvex::Test::Fixtures::writeMovie(file, movie));
        Asset made = asset(file, MediaKind::Video);
        made.metadata.insert(u"duration"_s, duration.value_or(QString::number(seconds, 'f', 3)));
        return made;
    }
};

TEST_F(VideoSurfaceTest, InAndOutPointsAroundSeeksBecomeASegmentInTicks)
{
    startModel();
    const Asset video = clip(u"clip.mp4"_s, 10);
    openProject({ video });
    VideoSurface surface(model(), video);
    surface.resize(640, 420);
    surface.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface));
    // No autoplay, and the whole length marked.
    EXPECT_NE(surface.player()->playbackState(), QMediaPlayer::PlayingState);
    EXPECT_EQ(surface.outPoint(), 10.0);
    QTest::qWait(300);
    EXPECT_NE(surface.player()->playbackState(), QMediaPlayer::PlayingState);

    auto *scrubber = surface.findChild<QSlider *>(u"scrubber"_s);
    ASSERT_NE(scrubber, nullptr);
    EXPECT_EQ(scrubber->maximum(), 10000);
    scrubber->setValue(5000);
    EXPECT_EQ(surface.current(), 5.0);
    QTest::keyClick(&surface, Qt::Key_I);
    scrubber->setValue(8000);
    QTest::keyClick(&surface, Qt::Key_O);
    // A poll of the player's position in between changes nothing the user chose.
    QTest::qWait(250);
    EXPECT_EQ(surface.inPoint(), 5.0);
    EXPECT_EQ(surface.outPoint(), 8.0);
    auto *add = surface.findChild<QPushButton *>(u"addSegment"_s);
    ASSERT_TRUE(add->isEnabled());
    QTest::mouseClick(add, Qt::LeftButton);
    const std::vector<VideoSegment> &segments = model().project()->assets.front().segments;
    ASSERT_EQ(segments.size(), 1U);
    EXPECT_EQ(segments.front().startTicks, 300000);
    EXPECT_EQ(segments.front().endTicks, 480000);
    EXPECT_EQ(segments.front().timeScale, 60000);
}

TEST_F(VideoSurfaceTest, AddIsDisabledUntilOutIsPastInAndWithoutALength)
{
    startModel();
    const Asset video = clip(u"clip.mp4"_s, 10);
    const Asset unknown = clip(u"unknown.mp4"_s, 4, u"abc"_s);
    openProject({ video, unknown });
    {
        VideoSurface surface(model(), video);
        surface.show();
        auto *add = surface.findChild<QPushButton *>(u"addSegment"_s);
        surface.seek(3);
        surface.setOutPoint();
        surface.seek(5);
        surface.setInPoint();
        EXPECT_FALSE(add->isEnabled());
        surface.seek(6);
        surface.setOutPoint();
        EXPECT_TRUE(add->isEnabled());
    }
    VideoSurface surface(model(), unknown);
    surface.show();
    EXPECT_EQ(surface.duration(), 0.0);
    EXPECT_EQ(surface.outPoint(), 0.0);
    surface.seek(2);
    surface.setOutPoint();
    EXPECT_FALSE(surface.findChild<QPushButton *>(u"addSegment"_s)->isEnabled());
}

TEST_F(VideoSurfaceTest, StoryboardHoldsEightFramesAtTheirTimes)
{
    startModel();
    const Asset video = clip(u"clip.mp4"_s, 8);
    openProject({ video });
    VideoSurface surface(model(), video);
    surface.resize(640, 420);
    surface.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface.story().size() == 8; }, 15000));
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(surface.story()[i].seconds, double(i));
        EXPECT_LE(surface.story()[i].image.width(), 180);
        EXPECT_LE(surface.story()[i].image.height(), 100);
    }
    EXPECT_TRUE(surface.findChild<QWidget *>(u"storyboard"_s)->isVisible());
}

TEST_F(VideoSurfaceTest, KeysIAndOAreLeftToATextFieldWithFocus)
{
    startModel();
    const Asset video = clip(u"clip.mp4"_s, 10);
    openProject({ video });
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *field = new QLineEdit;
    layout->addWidget(field);
    auto *surface = new VideoSurface(model(), video);
    layout->addWidget(surface);
    window.resize(640, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    surface->seek(4);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_I);
    EXPECT_EQ(field->text(), u"i"_s);
    EXPECT_EQ(surface->inPoint(), 0.0);
    surface->setFocus();
    QTest::keyClick(surface, Qt::Key_I);
    EXPECT_EQ(surface->inPoint(), 4.0);
}

// The offscreen platform has no sound server, so no audio device answers: the clip plays on without sound to its
// end, and the play button shows what the player really does all along.
TEST_F(VideoSurfaceTest, PlaysToTheEndWithoutSoundWhereNoAudioDeviceAnswers)
{
    startModel();
    const Asset video = clip(u"sound.mp4"_s, 3, {}, true);
    openProject({ video });
    VideoSurface surface(model(), video);
    surface.resize(640, 420);
    surface.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface));
    auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->symbol(), u"play.fill"_s);

    QTest::mouseClick(play, Qt::LeftButton);
    EXPECT_EQ(play->symbol(), u"pause.fill"_s);
    // On past the point where a held clock stops it, to the end, where the button shows play again.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return play->symbol() == u"play.fill"_s && surface.player()->playbackState() != QMediaPlayer::PlayingState;
        },
        15000));
    EXPECT_GE(surface.current(), 2.5);
    EXPECT_EQ(play->symbol(), u"play.fill"_s);

    // Played again, then paused by the button: the button follows.
    QTest::mouseClick(play, Qt::LeftButton);
    EXPECT_EQ(play->symbol(), u"pause.fill"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface.player()->position() > 0; }, 5000));
    QTest::mouseClick(play, Qt::LeftButton);
    EXPECT_EQ(surface.player()->playbackState(), QMediaPlayer::PausedState);
    EXPECT_EQ(play->symbol(), u"play.fill"_s);
}

// Files the player takes but cannot play: its clock never moves (a movie with no stream it can decode, here the
// camera sample, and a player with an audio output attached: the sound goes first, then it pauses), or it finds
// nothing at all (bytes that are no movie). Either way the player stops saying it plays, and the button with it,
// whether play is pressed at once, while the player still loads, or once it has loaded the file or given up on it.
TEST_F(VideoSurfaceTest, AClipThatDoesNotMoveLeavesThePlayButtonOnPlay)
{
    startModel();
    struct Case {
        QString file;
        bool held; // its clock stands still, so the sound is dropped before it pauses
    };
    std::vector<Case> cases { { writeFile(u"garbage.mp4"_s, QByteArray(4096, 'x')), false } };
    if (const QString corpus = Talvex::Test::corpusDirectory(); !corpus.isEmpty())
        cases.push_back({ corpus + u"/camera/QuickTime.mov"_s, true });
    for (const auto &[file, held] : cases) {
        for (const bool loadedFirst : { false, true }) {
            SCOPED_TRACE(file.toStdString() + (loadedFirst ? " pressed once loaded" : " pressed at once"));
            Asset video = asset(file, MediaKind::Video);
            video.metadata.insert(u"duration"_s, u"5"_s);
            openProject({ video });
            VideoSurface surface(model(), video);
            surface.resize(640, 420);
            QAudioOutput sound;
            surface.player()->setAudioOutput(&sound);
            surface.show();
            auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
            if (loadedFirst) {
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return surface.player()->mediaStatus() != QMediaPlayer::LoadingMedia; }, 15000));
                QTest::qWait(300);
            }
            QTest::mouseClick(play, Qt::LeftButton);
            // Two stalls in turn for a held clock (the sound, then the picture), each counted in polls that come
            // late on a busy machine: bounded generously.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return play->symbol() == u"play.fill"_s
                        && surface.player()->playbackState() != QMediaPlayer::PlayingState;
                },
                15000));
            EXPECT_EQ(surface.player()->audioOutput() == nullptr, held);
            // Nothing starts it again by itself.
            QTest::qWait(VideoSurface::kStallMilliseconds);
            EXPECT_NE(surface.player()->playbackState(), QMediaPlayer::PlayingState);
            EXPECT_EQ(play->symbol(), u"play.fill"_s);
        }
    }
}

// A host that goes on to another asset, or away, while the player still loads a clip, or just after: a clip this
// short reaches its end in the decoder while the player loads it, so the decoder is still emptying itself when the
// surface goes. Surfaces come and go from at once to well after the clip has loaded, half of them hidden first (as
// the workbench leaving the screen does), and the process lives through all of it.
TEST_F(VideoSurfaceTest, SurfacesComeAndGoAtEveryMomentOfLoadingAClip)
{
    startModel();
    const Asset first = clip(u"first.mp4"_s, 1.5);
    const Asset second = clip(u"second.mp4"_s, 1.5, {}, true);
    openProject({ first, second });
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    host.resize(640, 420);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    constexpr int kRounds = 60;
    std::vector<QPointer<QMediaPlayer>> players;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto *surface = new VideoSurface(model(), round % 2 ? second : first);
        layout->addWidget(surface);
        surface->show();
        players.emplace_back(surface->player());
        // From at once to some 100 ms in, in steps of 3 ms: the loading of a clip this short takes a few tens.
        QTest::qWait(round * 3 % 101);
        if (round % 4 >= 2)
            surface->hide();
        delete surface;
    }
    // The players let go finish their work and are deleted before the process may end: none is left loading
    // plugins while the exit unloads libraries.
    EXPECT_TRUE(VideoSurface::finishRetiredPlayers());
    EXPECT_TRUE(std::all_of(players.cbegin(), players.cend(), [](const auto &player) { return player.isNull(); }));
}

} // namespace
} // namespace Talvex
