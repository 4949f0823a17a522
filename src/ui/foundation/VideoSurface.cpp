// The video surface, its picture and storyboard, and the retirement of a player the surface let go.
#include "foundation/VideoSurface.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QShortcut>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

#include "AppModel.h"
#include "foundation/FreedMemory.h"
#include "foundation/SmallControls.h"
#include "foundation/SurfaceStyle.h"
#include "foundation/Theme.h"
#include "foundation/VideoFileSource.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace SurfaceStyle;

QString timeText(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return u"--:--"_s;
    // Whole seconds stay in floating point: any finite value, however large, formats without an overflow.
    double whole = std::trunc(seconds);
    // The times shown are whole milliseconds (the player's clock) or ticks of a 60000 scale (a stored segment), and
    // a binary fraction holds most of them a hair below their value: 2.299 is 2.29899999…. The fraction is taken to
    // the nearest microsecond before its milliseconds are cut off, so such a time reads as itself, the same on the
    // surface as in the segment editor, and a time short of the next millisecond by more than that stays below it.
    double microseconds = std::round((seconds - whole) * 1e6);
    if (microseconds >= 1e6) {
        whole += 1;
        microseconds = 0;
    }
    const double hours = std::floor(whole / 3600);
    const int minutes = int(std::fmod(std::floor(whole / 60), 60.0));
    const int secs = int(std::fmod(whole, 60.0));
    const int milliseconds = std::clamp(int(microseconds / 1000), 0, 999);
    const QString hourText = hours < 1e15 ? QString::number(qint64(hours)) : QString::number(hours, 'f', 0);
    return hourText.rightJustified(2, u'0') + u':' + QString::number(minutes).rightJustified(2, u'0') + u':'
        + QString::number(secs).rightJustified(2, u'0') + u'.' + QString::number(milliseconds).rightJustified(3, u'0');
}

// ---- VideoSurface ----------------------------------------------------------------------------------------------

namespace
{

constexpr int kPollInterval = 100;
constexpr int kStoryFrames = 8;
const QSize kStoryBox { 180, 100 };

// The player's frames, painted to fit the area keeping their aspect ratio. A frame is only kept when it comes and is
// turned into an image when painted: it comes inside the player's hand-over of the frame to the main thread, which
// its streaming thread waits for 0.3 s at most, and a wait that runs out while the frame is still being taken fails
// the whole stream ("Internal data stream error") and stops the clip. Anything slow done there, on a busy machine
// or with a main thread late for the hand-over, stops playback.
class VideoPicture : public QWidget
{
public:
    explicit VideoPicture(QWidget *parent)
        : QWidget(parent)
    {
        setMinimumHeight(80);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    void setFrame(const QVideoFrame &frame)
    {
        m_pending = frame;
        update();
    }
    void setStill(const QImage &image)
    {
        m_pending = QVideoFrame();
        m_frame = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (m_pending.isValid()) {
            const QImage image = m_pending.toImage();
            m_pending = QVideoFrame();
            if (!image.isNull())
                m_frame = image;
        }
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        if (m_frame.isNull())
            return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSizeF fitted = QSizeF(m_frame.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        painter.drawImage(
            QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted), m_frame);
    }

private:
    QVideoFrame m_pending;
    QImage m_frame;
};

// One storyboard item: the frame fitted at most 48 px high, its time under it; a click jumps there.
class StoryButton : public QAbstractButton
{
public:
    StoryButton(const QImage &image, double seconds, QWidget *parent)
        : QAbstractButton(parent)
        , m_image(image)
        , m_label(timeText(seconds))
    {
        setCursor(Qt::PointingHandCursor);
        setToolTip(m_label);
        setAccessibleName(m_label);
    }
    QSize sizeHint() const override
    {
        const QSizeF fitted
            = m_image.isNull() ? QSizeF(64, 36) : QSizeF(m_image.size()).scaled(QSizeF(120, 48), Qt::KeepAspectRatio);
        return QSize(std::max(int(fitted.width()), 60), int(fitted.height()) + 14);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF pictureArea(0, 0, width(), height() - 14);
        if (!m_image.isNull()) {
            const QSizeF fitted = QSizeF(m_image.size()).scaled(pictureArea.size(), Qt::KeepAspectRatio);
            painter.drawImage(QRectF(QPointF((width() - fitted.width()) / 2, 0), fitted), m_image);
        }
        painter.setFont(monospaced(8));
        painter.setPen(Theme::muted());
        painter.drawText(QRectF(0, height() - 13, width(), 13), Qt::AlignCenter, m_label);
    }

private:
    QImage m_image;
    QString m_label;
};

// The timeline jumps to the time under the pointer when clicked, as a player's timeline does, rather than a page
// at a time towards it.
class ScrubberStyle : public QProxyStyle
{
public:
    int styleHint(
        StyleHint hint, const QStyleOption *option, const QWidget *widget, QStyleHintReturn *returnData) const override
    {
        if (hint == SH_Slider_AbsoluteSetButtons)
            return int(Qt::LeftButton | Qt::MiddleButton);
        if (hint == SH_Slider_PageSetButtons)
            return int(Qt::NoButton);
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QLabel *monoLabel(int pixels)
{
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setFont(monospaced(pixels));
    return label;
}

// How long a player let go while it loads may take to finish loading before it is stopped all the same.
constexpr int kRetireMilliseconds = 10000;
// How long after a player has loaded its decoder may still be draining the end of a short clip: until then the
// player is neither sought nor halted.
constexpr int kSettleMilliseconds = 150;
// How far past where the surface gave the file again by itself the clip must play before a break of that player
// counts as a break of its own. A flaw in the file's own bytes breaks the stream again as soon as the demuxer
// reaches it, a fraction of a second ahead of the picture; a second past keeps such a file from being given again
// and again, while a busy machine's break later on still gets its second chance.
constexpr double kWentOnSeconds = 1.0;

// Stops and deletes a player whose surface has gone, but never while its decoder may be emptying itself at the end
// of the clip. A decoder that reaches the end of a clip drains the frames it still holds; if its pipeline is halted
// or flushed just then, it fails to get a buffer for such a frame and dies in its own streaming thread (GStreamer's
// video decoder of this system, with no frame to mark as dropped). A clip shorter than the frames the decoder keeps
// in flight ends while it loads (its first picture comes out of that drain), so a player is never halted while it
// loads: it lives on, unseen and unheard (nothing plays until asked), until it has loaded or failed, and a moment
// more for the drain to end. Then its source is cleared, which halts the pipeline with its outputs still in place,
// and the player's own destructor takes its picture and sound outputs away; the video sink and audio output given
// to it go with it. Neither waits for a read of the file that has not returned (a share gone silent): the player's
// file source gives up on it at once, and the read ends on a thread of its own (see VideoFileSource). A player still
// waiting when the application ends is waited for (`finishRetiredPlayers`).
//
// Players let go and not yet deleted (main thread only), each counted by a mark it owns: a player blocks its
// signals, `destroyed` included, while it is deleted.
int retiredPlayers = 0;

class RetiredMark : public QObject
{
public:
    explicit RetiredMark(QObject *player)
        : QObject(player)
    {
        ++retiredPlayers;
    }
    // The player has gone with its pipeline: the buffers its decoder threads freed stay with the allocator's arenas
    // of those threads, which keep them unless asked (stepping through clips would add a little every time).
    ~RetiredMark() override
    {
        --retiredPlayers;
        FreedMemory::giveBack();
    }
};

void retirePlayer(QMediaPlayer *player, bool settled)
{
    player->setParent(nullptr);
    new RetiredMark(player);
    const auto finish = [player] {
        player->setSource(QUrl());
        player->deleteLater();
    };
    if (settled) {
        finish();
        return;
    }
    auto *wait = new QTimer(player);
    wait->setSingleShot(true);
    QObject::connect(wait, &QTimer::timeout, player, finish);
    const auto settle = [wait] { wait->start(kSettleMilliseconds); };
    if (player->mediaStatus() != QMediaPlayer::LoadingMedia) {
        settle();
        return;
    }
    QObject::connect(player, &QMediaPlayer::mediaStatusChanged, wait, [wait, settle](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::LoadingMedia && wait->remainingTime() > kSettleMilliseconds)
            settle();
    });
    wait->start(kRetireMilliseconds);
}

} // namespace

VideoSurface::VideoSurface(AppModel &model, const Asset &asset, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_asset(asset)
    , m_player(new QMediaPlayer(this))
    , m_audio(new QAudioOutput(this))
    , m_sink(new QVideoSink(this))
    , m_picture(new VideoPicture(this))
    , m_poll(new QTimer(this))
    , m_scrubber(new QSlider(Qt::Horizontal))
    , m_time(monoLabel(10))
    , m_message(new QLabel)
    , m_storyRow(new QWidget)
    , m_inText(monoLabel(10))
    , m_outText(monoLabel(10))
    , m_add(new QPushButton(VideoSurfaceText::kAddSegment))
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Theme::panel());
    setPalette(colours);
    VideoFileSource::install();

    m_poll->setInterval(kPollInterval);
    connect(m_poll, &QTimer::timeout, this, &VideoSurface::poll);
    connectPlayer();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(m_picture, 1);

    auto *controls = new QHBoxLayout;
    controls->setContentsMargins(12, 0, 12, 0);
    controls->setSpacing(10);
    m_play = new SmallIconButton(u"play.fill"_s, VideoSurfaceText::kPlayPause, [this] { togglePlayback(); });
    m_play->setObjectName(u"playPause"_s);
    // Checked while a press waits for the player to load the clip.
    m_play->setCheckable(true);
    controls->addWidget(m_play);
    m_scrubber->setObjectName(u"scrubber"_s);
    auto *scrubberStyle = new ScrubberStyle;
    scrubberStyle->setParent(m_scrubber);
    m_scrubber->setStyle(scrubberStyle);
    connect(m_scrubber, &QSlider::valueChanged, this, [this](int milliseconds) {
        if (!m_updatingScrubber)
            seek(milliseconds / 1000.0);
    });
    controls->addWidget(m_scrubber, 1);
    m_time->setObjectName(u"timeText"_s);
    controls->addWidget(m_time);
    column->addLayout(controls);

    m_message->setObjectName(u"message"_s);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setFont(systemFont(11));
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setContentsMargins(12, 0, 12, 0);
    QPalette messageColours = m_message->palette();
    messageColours.setColor(QPalette::WindowText, Theme::muted());
    m_message->setPalette(messageColours);
    m_message->hide();
    column->addWidget(m_message);

    m_storyRow->setObjectName(u"storyboard"_s);
    auto *storyLayout = new QHBoxLayout(m_storyRow);
    storyLayout->setContentsMargins(12, 0, 12, 0);
    storyLayout->setSpacing(4);
    m_storyRow->hide();
    column->addWidget(m_storyRow);

    auto *points = new QHBoxLayout;
    points->setContentsMargins(12, 0, 12, 12);
    points->setSpacing(12);
    auto *inButton = new QPushButton(VideoSurfaceText::kInPoint);
    auto *outButton = new QPushButton(VideoSurfaceText::kOutPoint);
    for (QPushButton *button : { inButton, outButton, m_add }) {
        button->setFont(systemFont(11));
        button->setAutoDefault(false);
    }
    inButton->setObjectName(u"inPoint"_s);
    outButton->setObjectName(u"outPoint"_s);
    m_add->setObjectName(u"addSegment"_s);
    connect(inButton, &QPushButton::clicked, this, &VideoSurface::setInPoint);
    connect(outButton, &QPushButton::clicked, this, &VideoSurface::setOutPoint);
    connect(m_add, &QPushButton::clicked, this, &VideoSurface::addSegment);
    m_inText->setObjectName(u"inPointText"_s);
    m_outText->setObjectName(u"outPointText"_s);
    points->addWidget(inButton);
    points->addWidget(m_inText);
    points->addWidget(outButton);
    points->addWidget(m_outText);
    points->addStretch(1);
    points->addWidget(m_add);
    column->addLayout(points);

    // I and O without modifiers, while the surface is on show and no text field takes the letters.
    for (const auto &[key, action] :
        { std::pair { Qt::Key_I, &VideoSurface::setInPoint }, std::pair { Qt::Key_O, &VideoSurface::setOutPoint } }) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, action] {
            if (!textInputHasFocus())
                (this->*action)();
        });
    }
    updateControls();
}

void VideoSurface::connectPlayer()
{
    // Sound only where the system lists an output for it; without one a clip plays without sound, and one with
    // nothing but sound cannot be played (`play` says so).
    if (!QMediaDevices::audioOutputs().isEmpty())
        m_player->setAudioOutput(m_audio);
    m_player->setVideoSink(m_sink);
    connect(m_sink, &QVideoSink::videoFrameChanged, this,
        [this](const QVideoFrame &frame) { static_cast<VideoPicture *>(m_picture)->setFrame(frame); });
    // A time chosen, or play pressed, before the player had settled is carried out once it has.
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::NoMedia && status != QMediaPlayer::LoadingMedia && !m_sinceLoaded.isValid()) {
            m_sinceLoaded.start();
            QTimer::singleShot(kSettleMilliseconds, this, [this, player = m_players] {
                // Meant for a player let go since (`reload`): the new one settles in its own time.
                if (player != m_players)
                    return;
                if (std::exchange(m_seekWhenSettled, false))
                    m_player->setPosition(std::llround(m_current * 1000));
                if (std::exchange(m_playWhenSettled, false))
                    play();
                refreshPlayButton();
            });
        }
        // The time where the clip ended or where it was paused, which the last look at the player's clock, a tenth
        // of a second or more before, may have fallen short of. Not for a player that failed: its stream ends too
        // when the window's thread comes late to the failure, after the player was stopped with its clock put back
        // to the start, and that is no time of the clip.
        if (status == QMediaPlayer::EndOfMedia && m_player->error() == QMediaPlayer::NoError)
            takePlayerTime();
        // A file that cannot be played leaves the player saying it plays: stop it, so the button tells the truth.
        if (status == QMediaPlayer::InvalidMedia)
            giveUpPlaying();
    });
    // Nor does a player that has failed play on, whatever it says; a press waiting for it is forgotten. A player
    // that failed on a clip it has played (its stream broke off while it played) stays failed whatever it is asked:
    // the next press of play gives it the file again. The time shown is where the stream broke off, taken before
    // the player is stopped (that puts its clock back to the start). A clip that was playing, or waiting to play,
    // goes on by itself where its file still reads whole: the break then came from the machine's pace.
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error == QMediaPlayer::NoError)
            return;
        const bool playing = m_player->playbackState() == QMediaPlayer::PlayingState;
        if (playing)
            takePlayerTime();
        // A player sends several errors for one break (its source's, its demuxer's): the first one counts.
        const bool broke = m_hasPlayed && !m_streamFailed;
        const bool wanted = playing || m_playWhenSettled;
        m_streamFailed = m_hasPlayed;
        giveUpPlaying();
        if (broke && wanted)
            goOnIfTheFileReadsWhole();
    });
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        m_hasPlayed = m_hasPlayed || state == QMediaPlayer::PlayingState;
        refreshPlayButton();
    });
}

VideoSurface::~VideoSurface()
{
    if (m_still)
        m_still->cancel();
    cancelStoryboard();
    m_poll->stop();
    // The player outlives the surface until it may be halted safely; it takes its outputs along and tells the
    // surface nothing more.
    bool settled = m_player->mediaStatus() == QMediaPlayer::NoMedia || playerSettled();
    m_player->disconnect(this);
    m_sink->disconnect(this);
    m_sink->setParent(m_player);
    m_audio->setParent(m_player);
    // A playing player is paused first, and halted a moment later. Paused, it holds a picture again, which its
    // picture output hands to this thread; halted at once from playing, it would wait here for that picture while
    // the picture waited for this thread, a third of a second each time.
    if (m_player->playbackState() == QMediaPlayer::PlayingState) {
        m_player->pause();
        settled = false;
    }
    retirePlayer(m_player, settled);
}

bool VideoSurface::finishRetiredPlayers()
{
    // A player let go while it loads is halted once it has loaded or after ten seconds: the margin lets that halt
    // and the deletion after it come about on a busy machine.
    QDeadlineTimer deadline(kRetireMilliseconds + 2000);
    while (retiredPlayers > 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return retiredPlayers == 0;
}

double VideoSurface::duration() const
{
    const auto found = m_asset.metadata.find(u"duration"_s);
    if (found == m_asset.metadata.end())
        return 0;
    bool ok = false;
    const double value = found->trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0)
        return 0;
    return value;
}

std::vector<double> VideoSurface::storyboardTimes(double length)
{
    std::vector<double> times;
    for (int i = 0; i < kStoryFrames; ++i)
        times.push_back(std::max(0.0, length * i / kStoryFrames));
    return times;
}

void VideoSurface::seek(double seconds)
{
    if (!std::isfinite(seconds))
        return;
    m_current = std::max(0.0, seconds);
    const qint64 milliseconds = std::llround(m_current * 1000);
    // A seek flushes the pipeline, which a decoder still draining a short clip's end does not survive: until the
    // player has settled, the time is kept and the player goes there once it has.
    m_seekWhenSettled = !playerSettled();
    if (!m_seekWhenSettled)
        m_player->setPosition(milliseconds);
    if (m_player->playbackState() != QMediaPlayer::PlayingState)
        showStill(milliseconds / 1000.0);
    updateControls();
}

bool VideoSurface::playerSettled() const
{
    return m_player->mediaStatus() != QMediaPlayer::LoadingMedia && m_sinceLoaded.isValid()
        && m_sinceLoaded.elapsed() >= kSettleMilliseconds;
}

void VideoSurface::showStill(double seconds)
{
    // A paused player paints nothing new; the frame at that time stands in until the player draws its own.
    if (m_still)
        m_still->cancel();
    const double scale = screenScale();
    const QSize box(std::max(320, int(m_picture->width() * scale)), std::max(180, int(m_picture->height() * scale)));
    m_still = VideoFrames::grabAsync(m_asset.path, seconds, box, this, [this](const QImage &image) {
        m_still.reset();
        if (!image.isNull() && m_player->playbackState() != QMediaPlayer::PlayingState)
            static_cast<VideoPicture *>(m_picture)->setStill(image);
    });
}

void VideoSurface::setInPoint()
{
    m_inPoint = m_current;
    updateControls();
}

void VideoSurface::setOutPoint()
{
    m_outPoint = m_current;
    updateControls();
}

void VideoSurface::addSegment()
{
    if (!m_add->isEnabled())
        return;
    m_model.addSegment(m_asset.id, m_inPoint, m_outPoint);
}

void VideoSurface::togglePlayback()
{
    // A press decides instead of the surface: the file is not given again by itself after a read begun before, and
    // a break from now on gets its own second chance.
    m_wholeRead.reset();
    m_wentOnFrom.reset();
    if (m_player->playbackState() == QMediaPlayer::PlayingState) {
        m_player->pause();
        takePlayerTime();
    } else if (m_playWhenSettled) {
        // Play and pause alternate, whether the player has started yet or not: a second press takes back the first.
        m_playWhenSettled = false;
    } else if (m_streamFailed) {
        reload();
    } else if (!playerSettled()) {
        // Playing starts with a flush of the pipeline: while the player loads, the press is held and carried out
        // once the player has settled. The button shows it held, not pause: a file the player never finishes
        // loading, or fails on, must not look as if it played.
        m_playWhenSettled = true;
    } else {
        play();
    }
    refreshPlayButton();
}

void VideoSurface::reload()
{
    // The failed player goes the way the player of a surface that has gone does, with the messages its pipeline still
    // holds about the failure (given the file again, it would take them for a failure of the new load). A new player
    // is given the file and, once it has settled, goes to `current` and plays from there.
    const bool settled = m_player->mediaStatus() == QMediaPlayer::NoMedia || playerSettled();
    m_player->disconnect(this);
    m_sink->disconnect(this);
    m_sink->setParent(m_player);
    m_audio->setParent(m_player);
    retirePlayer(m_player, settled);
    m_player = new QMediaPlayer(this);
    ++m_players;
    m_audio = new QAudioOutput(this);
    m_sink = new QVideoSink(this);
    connectPlayer();
    m_streamFailed = false;
    m_sinceLoaded.invalidate();
    m_lastPlayerPosition = -1;
    m_seekWhenSettled = true;
    m_playWhenSettled = true;
    const VideoFileSource::ReadHold hold;
    m_player->setSource(QUrl::fromLocalFile(m_asset.path));
}

void VideoSurface::goOnIfTheFileReadsWhole()
{
    if (m_wentOnFrom && m_current < *m_wentOnFrom + kWentOnSeconds)
        return;
    m_wholeRead = std::make_unique<VideoFileSource::WholeRead>(m_asset.path);
}

void VideoSurface::giveUpPlaying()
{
    m_playWhenSettled = false;
    if (m_player->playbackState() != QMediaPlayer::StoppedState)
        m_player->stop();
    refreshPlayButton();
}

void VideoSurface::play()
{
    // Sound with nowhere to play it: the player fails on a clip of sound alone (or one whose picture it cannot
    // decode) as soon as it loads it. That is this machine's lack, not the file's fault, so it is said.
    if (!m_player->hasVideo() && m_player->hasAudio() && !m_player->audioOutput()) {
        m_message->setText(VideoSurfaceText::kNoSoundOutput);
        m_message->show();
        return;
    }
    // A file the player has given up on never plays: asked to, it would say it plays for ever. So would one with
    // neither a picture nor a sound it can play, its clock standing still: nothing else moves it.
    if (m_player->mediaStatus() == QMediaPlayer::InvalidMedia || (!m_player->hasVideo() && !m_player->hasAudio()))
        return;
    m_player->play();
}

void VideoSurface::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_loaded)
        return;
    m_loaded = true;
    {
        // The file's first bytes wait until the player is past its own start (see ReadHold).
        const VideoFileSource::ReadHold hold;
        m_player->setSource(QUrl::fromLocalFile(m_asset.path));
    }
    m_outPoint = duration();
    m_lastPlayerPosition = -1;
    m_poll->start();
    loadStoryboard();
    showStill(0);
    updateControls();
}

void VideoSurface::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous() || !m_loaded)
        return;
    m_loaded = false;
    m_playWhenSettled = false;
    // Nothing goes on by itself out of sight.
    m_wholeRead.reset();
    refreshPlayButton();
    // Only a playing player is paused: pausing one that never played flushes its pipeline, perhaps while it loads.
    if (m_player->playbackState() == QMediaPlayer::PlayingState)
        m_player->pause();
    m_poll->stop();
    cancelStoryboard();
    if (m_still)
        m_still->cancel();
    m_still.reset();
}

void VideoSurface::poll()
{
    // The player's time counts while it plays; paused, the time is the one the user chose (a seek not yet carried
    // out, or the player resetting while it loads, leaves it alone). A clock that stands still while the player
    // says it plays is left alone too: that is a player still starting (after a seek or at the start, all the
    // longer on a busy machine), which cannot be told from a stuck one by how long it takes. A player that fails
    // says so, and a clip it could never move is not started (`play`).
    if (m_player->playbackState() == QMediaPlayer::PlayingState)
        takePlayerTime();
    // The answer of the read after a break: the file goes to a new player, which goes on from the time shown.
    const std::optional<bool> whole = m_wholeRead ? m_wholeRead->whole() : std::nullopt;
    if (!whole)
        return;
    m_wholeRead.reset();
    if (!*whole || !m_streamFailed)
        return;
    m_wentOnFrom = m_current;
    reload();
    refreshPlayButton();
}

void VideoSurface::takePlayerTime()
{
    const qint64 position = m_player->position();
    if (position == m_lastPlayerPosition)
        return;
    m_lastPlayerPosition = position;
    m_current = position / 1000.0;
    updateControls();
}

void VideoSurface::refreshPlayButton()
{
    const bool playing = m_player->playbackState() == QMediaPlayer::PlayingState;
    m_play->setSymbol(playing ? u"pause.fill"_s : u"play.fill"_s);
    m_play->setChecked(m_playWhenSettled && !playing);
}

void VideoSurface::loadStoryboard()
{
    cancelStoryboard();
    auto collected = std::make_shared<std::map<int, QImage>>();
    auto answered = std::make_shared<int>(0);
    const std::vector<double> times = storyboardTimes(duration());
    for (int i = 0; i < kStoryFrames; ++i) {
        m_storyRequests.push_back(VideoFrames::grabAsync(m_asset.path, times[std::size_t(i)], kStoryBox, this,
            [this, i, times, collected, answered](const QImage &image) {
                if (!image.isNull())
                    (*collected)[i] = image;
                if (++*answered < kStoryFrames)
                    return;
                m_story.clear();
                for (const auto &[index, frame] : *collected)
                    m_story.push_back({ times[std::size_t(index)], frame });
                m_storyRequests.clear();
                auto *layout = static_cast<QHBoxLayout *>(m_storyRow->layout());
                while (QLayoutItem *item = layout->takeAt(0)) {
                    delete item->widget();
                    delete item;
                }
                layout->addStretch(1);
                for (const StoryFrame &frame : m_story) {
                    auto *button = new StoryButton(frame.image, frame.seconds, m_storyRow);
                    connect(
                        button, &QAbstractButton::clicked, this, [this, seconds = frame.seconds] { seek(seconds); });
                    layout->addWidget(button);
                }
                layout->addStretch(1);
                m_storyRow->setVisible(!m_story.empty());
                Q_EMIT storyChanged();
            }));
    }
}

void VideoSurface::cancelStoryboard()
{
    for (const ImageLoader::Request &request : m_storyRequests)
        request->cancel();
    m_storyRequests.clear();
}

void VideoSurface::updateControls()
{
    const double length = duration();
    const double span = std::max(length, 0.1);
    {
        const QSignalBlocker quiet(m_scrubber);
        m_updatingScrubber = true;
        m_scrubber->setRange(0, int(std::llround(span * 1000)));
        m_scrubber->setValue(int(std::llround(std::min(m_current, span) * 1000)));
        m_updatingScrubber = false;
    }
    m_time->setText(timeText(m_current) + u" / "_s + timeText(length));
    m_inText->setText(timeText(m_inPoint));
    m_outText->setText(timeText(m_outPoint));
    m_add->setEnabled(m_outPoint > m_inPoint && length > 0);
}

} // namespace Talvex
