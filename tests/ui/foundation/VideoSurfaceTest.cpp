// The video surface over a real clip made by the test: time text, storyboard, in and out points around seeks,
// the add button, and a fresh player for every asset.
#include "foundation/VideoSurface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <QAudioOutput>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QSlider>
#include <QStyle>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <fcntl.h>
#include <gst/gst.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaFixtures.h"
#include "UiModelFixture.h"
#include "foundation/FreedMemory.h"
#include "foundation/ImageLoader.h"
#include "foundation/PlayerProgress.h"
#include "foundation/SmallControls.h"
#include "foundation/Theme.h"
#include "foundation/VideoFileSource.h"
#include "foundation/VideoSurfaceFixture.h"
#include "workbench/AnnotationEditors.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

using Test::BusyMachine;
using Test::VideoSurfaceTest;
using Test::waitWhileProgressing;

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

// A time the player's clock or the store holds (whole milliseconds, or ticks of 1/60000 s) reads as itself, to the
// millisecond, on the surface and in the segment editor alike: a binary fraction a hair below the time cuts no
// millisecond off. What lies between two milliseconds is still cut.
TEST(TimeText, AHeldTimeReadsAsItselfOnTheSurfaceAndInTheSegmentEditor)
{
    const auto text = [](qint64 milliseconds) {
        return QString::asprintf("%02lld:%02lld:%02lld.%03lld", milliseconds / 3'600'000, milliseconds / 60'000 % 60,
            milliseconds / 1000 % 60, milliseconds % 1000);
    };
    std::vector<qint64> times;
    for (qint64 milliseconds = 0; milliseconds < 20'000; ++milliseconds)
        times.push_back(milliseconds);
    for (const qint64 milliseconds : { 59'999LL, 3'599'999LL, 3'600'001LL, 86'399'999LL, 360'000'123LL })
        times.push_back(milliseconds);
    int wrong = 0;
    for (const qint64 milliseconds : times) {
        const double seconds = double(milliseconds) / 1000.0;
        VideoSegment segment;
        segment.startTicks = std::llround(seconds * 60000);
        segment.endTicks = segment.startTicks;
        segment.timeScale = 60000;
        const QString expected = text(milliseconds);
        if (timeText(seconds) != expected || SegmentEditor::timeLine(segment) != expected + u" → "_s + expected) {
            if (++wrong <= 5)
                ADD_FAILURE() << milliseconds << " ms: " << timeText(seconds).toStdString() << ", "
                              << SegmentEditor::timeLine(segment).toStdString();
        }
    }
    EXPECT_EQ(wrong, 0);

    struct Case {
        double seconds;
        QString text;
    };
    const Case between[] = {
        { 2.2995, u"00:00:02.299"_s },
        { 137941.0 / 60000, u"00:00:02.299"_s },
        { 1.0 / 60000, u"00:00:00.000"_s },
        { 59.9999, u"00:00:59.999"_s },
        { 0.9999, u"00:00:00.999"_s },
    };
    for (const Case &c : between) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(timeText(c.seconds), c.text);
    }
}

TEST(StoryboardTimes, EightFramesAcrossTheLength)
{
    EXPECT_EQ(VideoSurface::storyboardTimes(16), (std::vector<double> { 0, 2, 4, 6, 8, 10, 12, 14 }));
    EXPECT_EQ(VideoSurface::storyboardTimes(0), std::vector<double>(8, 0.0));
}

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

// The in and out points set at times taken as the scrubber takes them read, beside their buttons, as the segment
// they make reads in the inspector.
TEST_F(VideoSurfaceTest, InAndOutReadOutsMatchTheStoredSegmentsTimes)
{
    startModel();
    const Asset video = clip(u"clip.mp4"_s, 10);
    openProject({ video });
    VideoSurface surface(model(), video);
    surface.resize(640, 420);
    surface.show();
    auto *scrubber = surface.findChild<QSlider *>(u"scrubber"_s);
    auto *inText = surface.findChild<QLabel *>(u"inPointText"_s);
    auto *outText = surface.findChild<QLabel *>(u"outPointText"_s);
    ASSERT_TRUE(scrubber && inText && outText);
    struct Case {
        int in;
        int out;
        QString line;
    };
    const Case cases[] = {
        { 2299, 6403, u"00:00:02.299 → 00:00:06.403"_s },
        { 1001, 9999, u"00:00:01.001 → 00:00:09.999"_s },
        { 4095, 8191, u"00:00:04.095 → 00:00:08.191"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        scrubber->setValue(c.in);
        QTest::mouseClick(surface.findChild<QPushButton *>(u"inPoint"_s), Qt::LeftButton);
        scrubber->setValue(c.out);
        QTest::mouseClick(surface.findChild<QPushButton *>(u"outPoint"_s), Qt::LeftButton);
        QTest::mouseClick(surface.findChild<QPushButton *>(u"addSegment"_s), Qt::LeftButton);
        const VideoSegment stored = model().project()->assets.front().segments.back();
        EXPECT_EQ(SegmentEditor::timeLine(stored), c.line);
        EXPECT_EQ(inText->text() + u" → "_s + outText->text(), c.line);
    }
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

// The writer of a pipe: opens it once a reader has, writes `bytes`, then says nothing more and holds it open until
// released (by default after 45 s at most, so that a build whose window waits for the read gets it back). From
// then on, every reader that opens the pipe finds a writer and at once its end, until the writer goes.
class SilentWriter
{
public:
    SilentWriter(const QString &fifo, QByteArray bytes,
        std::chrono::steady_clock::duration releasedAfter = std::chrono::seconds(45))
        : m_path(QFile::encodeName(fifo).toStdString())
        , m_releasedAfter(releasedAfter)
        , m_thread([this, bytes = std::move(bytes)] { run(bytes); })
    {
    }
    ~SilentWriter()
    {
        release();
        m_gone = true;
        m_thread.join();
    }
    bool released() const { return m_released; }
    void release()
    {
        {
            const std::lock_guard locker(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    void run(const QByteArray &bytes)
    {
        // A reader that has gone makes a write fail, not end the process.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        int fd = -1;
        while (fd < 0 && !m_released) {
            fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            for (qsizetype written = 0; written < bytes.size();) {
                const ssize_t count = ::write(fd, bytes.constData() + written, std::size_t(bytes.size() - written));
                if (count <= 0)
                    break;
                written += count;
            }
            std::unique_lock lock(m_lock);
            m_changed.wait_for(lock, m_releasedAfter, [this] { return bool(m_released); });
            m_released = true;
            lock.unlock();
            ::close(fd);
        }
        while (!m_gone) {
            const int drain = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (drain >= 0)
                ::close(drain);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string m_path;
    std::chrono::steady_clock::duration m_releasedAfter;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic<bool> m_released = false;
    std::atomic<bool> m_gone = false;
    std::thread m_thread;
};

// Ends the process with a failure when `alive` has not been called for a while: a test that would hang instead
// ends the run, red.
class Watchdog
{
public:
    Watchdog(int milliseconds, const char *what)
        : m_thread([this, milliseconds, what] {
            std::unique_lock lock(m_lock);
            while (!m_stopped) {
                m_changed.wait_for(lock, std::chrono::seconds(1));
                if (!m_stopped
                    && std::chrono::steady_clock::now() - m_alive.load() > std::chrono::milliseconds(milliseconds)) {
                    std::fprintf(stderr, "Failure: watchdog: %s\n", what);
                    std::fflush(nullptr);
                    std::_Exit(1);
                }
            }
        })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard locker(m_lock);
            m_stopped = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    void alive() { m_alive = std::chrono::steady_clock::now(); }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopped = false;
    std::atomic<std::chrono::steady_clock::time_point> m_alive = std::chrono::steady_clock::now();
    std::thread m_thread;
};

// Holds up, for a while, the thread that sets a media pipeline going, right after its pipeline has started and
// before that thread goes on: as a busy system may leave it waiting there for the processors. Only the thread that
// made the hold-up is held, and only while it lives (GStreamer's hooks stay registered for good, so the hook reads
// a switch).
// GObject's type and cast macros are C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
class PipelineStartHoldUp
{
public:
    explicit PipelineStartHoldUp(std::chrono::milliseconds length)
    {
        static GstTracer *const tracer = [] {
            gst_init(nullptr, nullptr);
            auto *made = static_cast<GstTracer *>(g_object_new(holdUpTracerType(), nullptr));
            gst_tracing_register_hook(made, "element-change-state-post", G_CALLBACK(&PipelineStartHoldUp::hook));
            return made;
        }();
        Q_UNUSED(tracer);
        s_thread = std::this_thread::get_id();
        s_length = length;
    }
    ~PipelineStartHoldUp() { s_thread = std::thread::id(); }
    void setLength(std::chrono::milliseconds length) { s_length = length; }
    PipelineStartHoldUp(const PipelineStartHoldUp &) = delete;
    PipelineStartHoldUp &operator=(const PipelineStartHoldUp &) = delete;

private:
    static GType holdUpTracerType()
    {
        static const GType type = g_type_register_static_simple(GST_TYPE_TRACER, "TalvexTestHoldUpTracer",
            sizeof(GstTracerClass), nullptr, sizeof(GstTracer), nullptr, GTypeFlags(0));
        return type;
    }
    static void hook(GObject *, GstClockTime, GstElement *element, GstStateChange change, GstStateChangeReturn)
    {
        if (change == GST_STATE_CHANGE_READY_TO_PAUSED && GST_IS_PIPELINE(element)
            && std::this_thread::get_id() == s_thread.load())
            std::this_thread::sleep_for(s_length.load());
    }

    static inline std::atomic<std::thread::id> s_thread {};
    static inline std::atomic<std::chrono::milliseconds> s_length {};
};
#pragma GCC diagnostic pop

// A movie of four seconds whose index comes first, so that it plays as it streams in; its bytes (none when it
// could not be written).
QByteArray fastStartMovie(const QString &file)
{
    Talvex::Test::Fixtures::Movie movie;
    movie.width = 640;
    movie.height = 480;
    movie.frameRateNumerator = 10;
    movie.frames = 40;
    movie.fastStart = true;
    QFile written(file);
    if (!Talvex::Test::Fixtures::writeMovie(file, movie) || !written.open(QIODevice::ReadOnly))
        return {};
    return written.readAll();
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
                // The player outlives this block (the surface retires it): its signals reach the count only while
                // the count is there.
                const QObject counting;
                QObject::connect(surface.player(), &QMediaPlayer::playbackStateChanged, &counting,
                    [&](QMediaPlayer::PlaybackState state) { started += state == QMediaPlayer::PlayingState; });
                surface.show();
                auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
                auto *message = surface.findChild<QLabel *>(u"message"_s);
                ASSERT_NE(message, nullptr);
                const auto settled = [&] {
                    return QTest::qWaitFor(
                        [&] { return surface.player()->mediaStatus() != QMediaPlayer::LoadingMedia; }, 60000);
                };
                if (loadedFirst) {
                    ASSERT_TRUE(settled());
                    QTest::qWait(300);
                }
                QTest::mouseClick(play, Qt::LeftButton);
                ASSERT_TRUE(settled());
                ASSERT_TRUE(QTest::qWaitFor([&] { return play->symbol() == u"play.fill"_s; }, 60000));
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
            QTest::qWaitFor([&] { return surface.player()->mediaStatus() != QMediaPlayer::LoadingMedia; }, 60000));
        QTest::qWait(300);
        QTest::mouseClick(play, Qt::LeftButton);
        if (withSoundOutput) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return surface.current() > 0; }, 60000));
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

// A player's decoder threads free their buffers into allocator arenas of their own, which keep them: a surface
// that lets its player go, whether the clip was still loading, loaded or playing, has that memory handed back to
// the system once the player has gone.
TEST_F(VideoSurfaceTest, LettingAPlayerGoHandsTheMemoryItFreedBack)
{
    startModel();
    const Asset video = clip(u"clip.mp4"_s, 3, {}, true);
    openProject({ video });
    enum class Left { Loading, Loaded, Playing };
    for (const Left left : { Left::Loading, Left::Loaded, Left::Playing }) {
        SCOPED_TRACE(int(left));
        auto *surface = new VideoSurface(model(), video);
        surface->resize(640, 420);
        surface->show();
        QPointer<QMediaPlayer> player = surface->player();
        if (left != Left::Loading) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return player->mediaStatus() == QMediaPlayer::LoadedMedia; }, 60000));
        }
        if (left == Left::Playing) {
            surface->togglePlayback();
            ASSERT_TRUE(QTest::qWaitFor([&] { return surface->current() > 0; }, 60000));
        }
        ASSERT_TRUE(QTest::qWaitFor([] { return !FreedMemory::busy(); }, 60000));
        const int passes = FreedMemory::passes();
        delete surface;
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.isNull(); }, 60000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return FreedMemory::passes() > passes; }, 60000));
    }
}

// A movie that lost its index (cut in half, the way an interrupted copy leaves it) and bytes that are no movie at
// all. Pressed while the player loads them and again once it has given up: the button shows pause only while the
// player plays, whatever the player makes of the file.
TEST_F(VideoSurfaceTest, ThePlayButtonShowsPauseOnlyWhileThePlayerPlays)
{
    startModel();
    Talvex::Test::Fixtures::Movie movie;
    movie.frames = 40;
    movie.sound = true;
    const QString whole = path(u"whole.mp4"_s);
    ASSERT_TRUE(Talvex::Test::Fixtures::writeMovie(whole, movie));
    QFile wholeFile(whole);
    ASSERT_TRUE(wholeFile.open(QIODevice::ReadOnly));
    const QByteArray bytes = wholeFile.readAll();
    const QStringList files { writeFile(u"cut.mp4"_s, bytes.left(bytes.size() / 2)),
        writeFile(u"noise.mp4"_s, QByteArray(8192, 'x')) };
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        Asset video = asset(file, MediaKind::Video);
        openProject({ video });
        VideoSurface surface(model(), video);
        surface.resize(640, 420);
        auto *play = surface.findChild<SmallIconButton *>(u"playPause"_s);
        ASSERT_NE(play, nullptr);
        // Every moment the button is looked at, not only the last.
        int pauseWithoutPlaying = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &surface, [&] {
            pauseWithoutPlaying
                += play->symbol() == u"pause.fill"_s && surface.player()->playbackState() != QMediaPlayer::PlayingState;
        });
        watch.start(5);
        surface.show();
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(play->symbol(), u"play.fill"_s);
        // Such a file may leave the player loading for good: it is pressed again whatever comes of it.
        (void)QTest::qWaitFor([&] { return surface.player()->mediaStatus() != QMediaPlayer::LoadingMedia; }, 10000);
        QTest::qWait(500);
        QTest::mouseClick(play, Qt::LeftButton);
        QTest::qWait(1000);
        EXPECT_EQ(pauseWithoutPlaying, 0);
        EXPECT_NE(surface.player()->playbackState(), QMediaPlayer::PlayingState);
        EXPECT_EQ(play->symbol(), u"play.fill"_s);
    }
}

// A click on the timeline goes to the time under the pointer, exactly (to the millisecond the scrubber counts in),
// not a page towards it.
TEST_F(VideoSurfaceTest, AClickOnTheTimelineGoesToTheTimeUnderThePointer)
{
    startModel();
    const Asset video = clip(u"clip.mp4"_s, 10);
    openProject({ video });
    VideoSurface surface(model(), video);
    surface.resize(640, 420);
    surface.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface));
    auto *scrubber = surface.findChild<QSlider *>(u"scrubber"_s);
    ASSERT_NE(scrubber, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface.player()->mediaStatus() == QMediaPlayer::LoadedMedia; }, 60000));
    for (const double fraction : { 0.75, 0.25 }) {
        SCOPED_TRACE(fraction);
        const QPoint where(int(scrubber->width() * fraction), scrubber->height() / 2);
        QTest::mouseClick(scrubber, Qt::LeftButton, {}, where);
        // The handle's own width is the only slack between the pointer and the time.
        const double slack = 10.0 * scrubber->style()->pixelMetric(QStyle::PM_SliderLength) / scrubber->width();
        EXPECT_NEAR(surface.current(), 10.0 * fraction, slack);
        EXPECT_EQ(scrubber->value(), std::llround(surface.current() * 1000));
        const qint64 target = std::llround(surface.current() * 1000);
        EXPECT_TRUE(QTest::qWaitFor([&] { return surface.player()->position() == target; }, 60000))
            << surface.player()->position() << " for " << target;
    }
}

// A file that stops answering: a pipe with a video's name whose writer goes silent, holding it open, as a network
// share that went silent does. Either before a byte has come (the player still loading) or halfway through the
// movie while it plays. The surface goes, and its player with it, while the read still waits; the read ends once
// the writer lets go, and nothing is left behind.
TEST_F(VideoSurfaceTest, LeavingAVideoWhoseFileStoppedAnsweringHoldsNothing)
{
    startModel();
    const QByteArray bytes = fastStartMovie(path(u"source.mp4"_s));
    ASSERT_FALSE(bytes.isEmpty());

    for (const bool playing : { false, true }) {
        SCOPED_TRACE(playing ? "silent halfway while it plays" : "silent from the start");
        const QString fifo = path(playing ? u"halfway.mp4"_s : u"silent.mp4"_s);
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        SilentWriter writer(fifo, playing ? bytes.left(bytes.size() / 2) : QByteArray());

        Asset video = asset(fifo, MediaKind::Video);
        video.metadata.insert(u"duration"_s, u"4"_s);
        openProject({ video });
        auto *surface = new VideoSurface(model(), video);
        surface->resize(640, 420);
        surface->show();
        QPointer<QMediaPlayer> player = surface->player();
        if (playing) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return player->mediaStatus() == QMediaPlayer::LoadedMedia; }, 60000));
            QTest::mouseClick(surface->findChild<SmallIconButton *>(u"playPause"_s), Qt::LeftButton);
            ASSERT_TRUE(QTest::qWaitFor([&] { return surface->current() > 0; }, 60000));
        }
        EXPECT_TRUE(QTest::qWaitFor([] { return VideoFileSource::readsInFlight() > 0; }, 60000));

        // How long the window is held at most, from leaving until the player has gone.
        QElapsedTimer clock;
        clock.start();
        qint64 longestHold = 0;
        qint64 lastTick = 0;
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, &ticks, [&] {
            longestHold = std::max(longestHold, clock.elapsed() - lastTick);
            lastTick = clock.elapsed();
        });
        ticks.start(10);
        delete surface;
        longestHold = std::max(longestHold, clock.elapsed());
        lastTick = clock.elapsed();
        EXPECT_TRUE(QTest::qWaitFor([&] { return player.isNull(); }, 40000));
        ticks.stop();
        std::printf(
            "window held at most %lld ms; player gone after %lld ms\n", qint64(longestHold), qint64(clock.elapsed()));
        // Gone while the file still says nothing: the player never waited for its read.
        EXPECT_FALSE(writer.released());
        EXPECT_GT(VideoFileSource::readsInFlight(), 0);

        writer.release();
        EXPECT_TRUE(QTest::qWaitFor([] { return VideoFileSource::readsInFlight() == 0; }, 60000));
        EXPECT_TRUE(VideoSurface::finishRetiredPlayers());
    }
}

// The application ends while the player of a surface that has gone still waits for a file that stopped answering
// halfway through the movie it was playing: the player is let go, and the process ends the ordinary way (its
// libraries unloaded, its static objects destroyed) with the read still waiting. Should it hang instead, the child
// ends itself after a minute, red.
TEST_F(VideoSurfaceTest, AProcessEndsWhileAReadOfASilentFileStillWaits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    startModel();
    EXPECT_EXIT(
        {
            const QByteArray bytes = fastStartMovie(path(u"source.mp4"_s));
            const QString fifo = path(u"silent.mp4"_s);
            if (bytes.isEmpty() || ::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
                std::_Exit(3);
            // Never released: only the end of the process ends the read.
            new SilentWriter(fifo, bytes.left(bytes.size() / 2), std::chrono::hours(1));
            Asset video = asset(fifo, MediaKind::Video);
            openProject({ video });
            auto *surface = new VideoSurface(model(), video);
            surface->show();
            if (!QTest::qWaitFor([&] { return surface->player()->mediaStatus() == QMediaPlayer::LoadedMedia; }, 120000))
                std::_Exit(4);
            surface->togglePlayback();
            if (!QTest::qWaitFor([&] { return surface->current() > 0; }, 120000))
                std::_Exit(5);
            new Watchdog(60000, "the process did not end");
            delete surface;
            if (!VideoSurface::finishRetiredPlayers())
                std::_Exit(6);
            // This process never tears its fixture down, so its folder goes here (the pipe with it).
            QDir(root()).removeRecursively();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Surfaces shown one after another on a busy machine, the window's thread held up (from nothing to 45 ms) inside
// the call that gives a player its file, once the pipeline has started, as a busy system may hold it up. The player
// must not find its streams meanwhile: its own handler of a new stream would then wait for the seek that the same
// call makes next, and the seek for the handler, for good. Were the window to hang all the same, a watchdog ends the
// process with a failure after two minutes of standing still.
TEST_F(VideoSurfaceTest, ShowingVideosOneAfterAnotherNeverHangsTheWindow)
{
    startModel();
    std::vector<Asset> clips;
    for (int i = 0; i < 3; ++i)
        clips.push_back(clip(u"clip%1.mp4"_s.arg(i), 1, {}, i == 1));
    openProject(clips);
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    host.resize(480, 360);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    const int rounds
        = qEnvironmentVariableIsSet("TALVEX_VIDEO_ROUNDS") ? qEnvironmentVariableIntValue("TALVEX_VIDEO_ROUNDS") : 30;
    const BusyMachine busy;
    PipelineStartHoldUp holdUp(std::chrono::milliseconds(0));
    Watchdog watchdog(120000, "the window stood still showing a video");
    std::atomic<bool> giving = false;
    std::atomic<int> streamsWhileGiving = 0;
    for (int round = 0; round < rounds; ++round) {
        watchdog.alive();
        holdUp.setLength(std::chrono::milliseconds(round % 10 * 5));
        auto *surface = new VideoSurface(model(), clips[std::size_t(round) % clips.size()]);
        layout->addWidget(surface);
        QMediaPlayer *player = surface->player();
        // Told on the thread that finds the streams, the moment it finds them; the player is given its file until it
        // says it has a new source, at the very end of that call.
        QObject::connect(
            player, &QMediaPlayer::hasVideoChanged, player, [&](bool video) { streamsWhileGiving += video && giving; },
            Qt::DirectConnection);
        QObject::connect(
            player, &QMediaPlayer::sourceChanged, player, [&] { giving = false; }, Qt::DirectConnection);
        giving = true;
        surface->show();
        giving = false;
        EXPECT_TRUE(QTest::qWaitFor([&] { return player->mediaStatus() != QMediaPlayer::LoadingMedia; }, 60000))
            << round;
        delete surface;
    }
    watchdog.alive();
    EXPECT_EQ(streamsWhileGiving, 0);
    EXPECT_TRUE(VideoSurface::finishRetiredPlayers());
}

} // namespace
} // namespace Talvex
