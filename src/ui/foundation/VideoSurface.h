#pragma once

// The video surface: a player with its scrubber, storyboard and in and out points; and times as it shows them.

#include <memory>
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QImage>
#include <QString>
#include <QWidget>

#include "Models.h"
#include "foundation/ImageLoader.h"

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QSlider;
class QTimer;
class QVideoSink;

namespace Talvex
{

class AppModel;
class SmallIconButton;
namespace VideoFileSource
{
class WholeRead;
}

/// Seconds as "hh:mm:ss.mmm" (hours take more digits when needed, milliseconds truncated); "--:--" for a value
/// that is not finite or is negative. Exact for any finite value, however large.
QString timeText(double seconds);

/// Texts of the video surface.
namespace VideoSurfaceText
{
inline const QString kPlayPause = QStringLiteral("播放 / 暂停");
inline const QString kInPoint = QStringLiteral("I · 入点");
inline const QString kOutPoint = QStringLiteral("O · 出点");
inline const QString kAddSegment = QStringLiteral("添加选段");
/// Under the controls when play is pressed on a clip of which the player can play only the sound (no picture, or
/// none it can decode) and the system lists no sound output.
inline const QString kNoSoundOutput = QStringLiteral("此视频只能播放声音，但本机没有可用的声音输出，无法播放");
} // namespace VideoSurfaceText

/// The panel of one video: the picture (frames of the player painted to fit), play and pause, a scrubber with the
/// time and the length, an eight-frame storyboard, the in and out points (keys I and O) and "添加选段", which asks
/// the model to add the marked range, and a message line for a clip of sound alone with nowhere to play it. One
/// surface per asset: a host shows another asset with a new surface. Plays only when asked; by itself it only goes
/// on with a clip whose stream broke off while it played, once for each break, when the file is found to read whole.
class VideoSurface : public QWidget
{
    Q_OBJECT

public:
    struct StoryFrame {
        double seconds = 0;
        QImage image;
    };

    VideoSurface(AppModel &model, const Asset &asset, QWidget *parent = nullptr);
    ~VideoSurface() override;

    const Asset &asset() const { return m_asset; }
    /// The metadata "duration" in seconds; 0 when missing, not a number, negative or not finite.
    double duration() const;
    double current() const { return m_current; }
    double inPoint() const { return m_inPoint; }
    double outPoint() const { return m_outPoint; }
    const std::vector<StoryFrame> &story() const { return m_story; }
    /// The player of the clip; a new one after play was pressed on a clip whose stream had failed, or after the
    /// surface gave the file again by itself.
    QMediaPlayer *player() const { return m_player; }

    /// Sets the current time and seeks the player there, to the whole millisecond (the scrubber and the
    /// storyboard do this).
    void seek(double seconds);
    void setInPoint();
    void setOutPoint();
    void addSegment();
    void togglePlayback();

    /// Waits, running the event loop, until every player of a surface that has gone is deleted (at most twelve
    /// seconds); true when none is left. Called before the process ends: a player left loading keeps GStreamer's
    /// threads loading plugins while the process's exit unloads libraries under them. A read of a file that does
    /// not answer holds none of it: it is left to the process's end.
    static bool finishRetiredPlayers();

    /// The storyboard times for a length: max(0, length × i / 8) for i = 0…7.
    static std::vector<double> storyboardTimes(double duration);

Q_SIGNALS:
    void storyChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void poll();
    void loadStoryboard();
    void cancelStoryboard();
    /// The player has loaded the file (or given up on it) and its decoder has had time to drain a short clip's end:
    /// it may be flushed (sought) or halted.
    bool playerSettled() const;
    void showStill(double seconds);
    void updateControls();
    /// Starts the player unless nothing of the clip can play here (said in the message line when that is the sound).
    void play();
    /// Gives the player its outputs and follows it.
    void connectPlayer();
    /// Gives the file again, to a new player, after the stream of the last one failed; it plays from `current` once
    /// it has settled.
    void reload();
    /// Forgets a press waiting for the player and stops a player that says it plays: the player failed or gave up
    /// on the file.
    void giveUpPlaying();
    /// After the stream of a clip that was playing broke off: reads the file whole, and `poll` gives it again, to go
    /// on from `current`, if it does read whole. Nothing when the player is one the surface gave the file to by
    /// itself and the clip has not played on a second past where that player took it up.
    void goOnIfTheFileReadsWhole();
    /// The player's time becomes `current` when it has changed.
    void takePlayerTime();
    void refreshPlayButton();

    AppModel &m_model;
    Asset m_asset;
    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_audio = nullptr;
    QVideoSink *m_sink = nullptr;
    QWidget *m_picture = nullptr;
    QTimer *m_poll = nullptr;
    SmallIconButton *m_play = nullptr;
    QSlider *m_scrubber = nullptr;
    QLabel *m_time = nullptr;
    QLabel *m_message = nullptr;
    QWidget *m_storyRow = nullptr;
    QLabel *m_inText = nullptr;
    QLabel *m_outText = nullptr;
    QPushButton *m_add = nullptr;
    double m_current = 0;
    double m_inPoint = 0;
    double m_outPoint = 0;
    qint64 m_lastPlayerPosition = -1;
    QElapsedTimer m_sinceLoaded; // from the moment the player has loaded the file or given up on it
    bool m_loaded = false;
    bool m_seekWhenSettled = false;
    bool m_playWhenSettled = false;
    // The player has played the clip, and has failed on it since: only a new source plays it again.
    bool m_hasPlayed = false;
    bool m_streamFailed = false;
    // The file read after the stream broke off, to tell a disk that failed from a machine too busy for the player.
    std::unique_ptr<VideoFileSource::WholeRead> m_wholeRead;
    // Where the surface last gave the file again by itself, until the next press.
    std::optional<double> m_wentOnFrom;
    // Counts the players the surface has had.
    int m_players = 1;
    bool m_updatingScrubber = false;
    std::vector<StoryFrame> m_story;
    std::vector<ImageLoader::Request> m_storyRequests;
    ImageLoader::Request m_still;
};

} // namespace Talvex
