// The video surface over a real clip made by the test: time text, storyboard, in and out points around seeks,
// the add button, and a fresh player for every asset.
#include "foundation/VideoSurface.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <QAudioOutput>
#include <QLabel>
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

// Threads that keep every core of the machine busy for as long as they live, as other programs would.
class BusyMachine
{
public:
    BusyMachine()
    {
        const unsigned count = std::max(2U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                unsigned long long spins = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    ++spins;
                m_spins += spins;
            });
    }
    ~BusyMachine()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop = false;
    std::atomic<unsigned long long> m_spins = 0;
    std::vector<std::thread> m_threads;
};

// The offscreen platform has no sound server, so the system lists no sound output and the player gets none. On a
// machine kept busy, a clip with a sound track and one without play to their end from a press while the player
// still loads, and from a press at the end (the player starts again from the beginning) followed by a jump;
// the player's frames come faster than such a main thread paints them. Nothing stops the clip on the way: no
// failure of the player and no pause or stop but at the end, the play button shows what the player does, and the
// time shown at the end is the player's. (How many frames a busy machine shows on the way is its own affair.)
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
        // Every stop of the player must be one at the end of the clip.
        int failures = 0;
        int pauses = 0;
        int stops = 0;
        int ends = 0;
        QString failure;
        QObject::connect(surface.player(), &QMediaPlayer::errorOccurred, [&](QMediaPlayer::Error, const QString &text) {
            ++failures;
            failure = text;
        });
        QObject::connect(surface.player(), &QMediaPlayer::playbackStateChanged, [&](QMediaPlayer::PlaybackState state) {
            pauses += state == QMediaPlayer::PausedState;
            stops += state == QMediaPlayer::StoppedState;
        });
        QObject::connect(surface.player(), &QMediaPlayer::mediaStatusChanged,
            [&](QMediaPlayer::MediaStatus status) { ends += status == QMediaPlayer::EndOfMedia; });
        // Waits until the player stops playing, then tells whether it did so at the end of the clip.
        const auto playedToTheEnd = [&] {
            return QTest::qWaitFor(
                       [&] {
                           return play->symbol() == u"play.fill"_s
                               && surface.player()->playbackState() != QMediaPlayer::PlayingState;
                       },
                       60000)
                && surface.player()->mediaStatus() == QMediaPlayer::EndOfMedia;
        };

        // Pressed while the player still loads the file.
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(play->symbol(), u"pause.fill"_s);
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

        EXPECT_EQ(failures, 0) << failure.toStdString();
        EXPECT_EQ(pauses, 0);
        EXPECT_EQ(stops, 2);
        EXPECT_EQ(ends, 2);
        EXPECT_FALSE(message->isVisible());

        // Played again, then paused by the button: the button follows.
        QTest::mouseClick(play, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return surface.player()->position() > 0; }, 60000));
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(surface.player()->playbackState(), QMediaPlayer::PausedState);
        EXPECT_EQ(play->symbol(), u"play.fill"_s);
    }
}

// Files the player takes but can play nothing of: one with no stream it can decode (the camera sample: its clock
// would stand still for ever) and bytes that are no movie at all (the player gives up on them). Whether play is
// pressed at once, while the player still loads, or once it has loaded the file or given up on it, the player is
// never started, the button goes back to play and nothing is said: sound has nothing to do with it, so an audio
// output attached changes nothing.
TEST_F(VideoSurfaceTest, AClipThePlayerCannotPlayIsNeverStarted)
{
    startModel();
    QStringList files { writeFile(u"garbage.mp4"_s, QByteArray(4096, 'x')) };
    if (const QString corpus = Talvex::Test::corpusDirectory(); !corpus.isEmpty())
        files.push_back(corpus + u"/camera/QuickTime.mov"_s);
    for (const QString &file : files) {
        for (const bool loadedFirst : { false, true }) {
            for (const bool withSoundOutput : { false, true }) {
                SCOPED_TRACE(file.toStdString() + (loadedFirst ? " pressed once loaded" : " pressed at once")
                    + (withSoundOutput ? ", with a sound output" : ""));
                Asset video = asset(file, MediaKind::Video);
                video.metadata.insert(u"duration"_s, u"5"_s);
                openProject({ video });
                VideoSurface surface(model(), video);
                surface.resize(640, 420);
                QAudioOutput sound;
                if (withSoundOutput)
                    surface.player()->setAudioOutput(&sound);
                int started = 0;
                QObject::connect(surface.player(), &QMediaPlayer::playbackStateChanged,
                    [&](QMediaPlayer::PlaybackState state) { started += state == QMediaPlayer::PlayingState; });
                surface.show();
                auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
                auto *message = surface.findChild<QLabel *>(u"message"_s);
                ASSERT_NE(message, nullptr);
                const auto settled = [&] {
                    return QTest::qWaitFor(
                        [&] { return surface.player()->mediaStatus() != QMediaPlayer::LoadingMedia; }, 15000);
                };
                if (loadedFirst) {
                    ASSERT_TRUE(settled());
                    QTest::qWait(300);
                }
                QTest::mouseClick(play, Qt::LeftButton);
                ASSERT_TRUE(settled());
                ASSERT_TRUE(QTest::qWaitFor([&] { return play->symbol() == u"play.fill"_s; }, 15000));
                // Nothing starts it by itself afterwards either.
                QTest::qWait(1000);
                EXPECT_EQ(started, 0);
                EXPECT_NE(surface.player()->playbackState(), QMediaPlayer::PlayingState);
                EXPECT_EQ(play->symbol(), u"play.fill"_s);
                EXPECT_FALSE(message->isVisible());
            }
        }
    }
}

// A clip of sound alone needs somewhere to play it. With no sound output (none is listed here) the player fails on
// it as soon as it has loaded it: play starts nothing and the message line says why. With an output attached, the
// same clip plays (where no device answers, into one that keeps time without a sound) and nothing is said.
TEST_F(VideoSurfaceTest, AClipOfSoundAloneSaysWhyItCannotPlayWithoutASoundOutput)
{
    startModel();
    const QString file = path(u"voice.mp3"_s);
    ASSERT_TRUE(Talvex::Test::Fixtures::writeMp3(file, 3, {}));
    Asset clip = asset(file, MediaKind::Video);
    clip.metadata.insert(u"duration"_s, u"3"_s);
    openProject({ clip });
    for (const bool withSoundOutput : { false, true }) {
        SCOPED_TRACE(withSoundOutput ? "with a sound output" : "without a sound output");
        VideoSurface surface(model(), clip);
        surface.resize(640, 420);
        QAudioOutput sound;
        if (withSoundOutput)
            surface.player()->setAudioOutput(&sound);
        surface.show();
        auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
        auto *message = surface.findChild<QLabel *>(u"message"_s);
        ASSERT_NE(message, nullptr);
        EXPECT_FALSE(message->isVisible());
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return surface.player()->mediaStatus() != QMediaPlayer::LoadingMedia; }, 15000));
        QTest::qWait(300);
        QTest::mouseClick(play, Qt::LeftButton);
        if (withSoundOutput) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return surface.current() > 0; }, 30000));
            EXPECT_EQ(play->symbol(), u"pause.fill"_s);
            EXPECT_FALSE(message->isVisible());
        } else {
            EXPECT_NE(surface.player()->playbackState(), QMediaPlayer::PlayingState);
            EXPECT_EQ(play->symbol(), u"play.fill"_s);
            EXPECT_TRUE(message->isVisible());
            EXPECT_EQ(message->text(), VideoSurfaceText::kNoSoundOutput);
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
