#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <QImage>
#include <QMap>
#include <QPointF>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include "Models.h"

// The local screening pass: exposure, blur and closed-eye cues for each photo, and near-duplicate groups.
// It reads files only; the findings are returned for the application model to apply.
namespace Talvex::PhotoScreening
{

/// The switches and thresholds of a run.
struct Settings {
    bool exposure = true;
    bool blur = true;
    bool blink = true;
    bool duplicates = true;
    /// Share of grey values of 247 or more from which a photo counts as over-exposed (equal counts).
    double brightArea = 0.35;
    /// Share of grey values of 8 or less from which a photo counts as under-exposed (equal counts).
    double darkArea = 0.5;
    /// Laplacian variance below which a photo counts as blurred (equal does not).
    double blurThreshold = 12.0;
    /// Eye height-to-width ratio below which an eye counts as closed (equal does not).
    double eyeThreshold = 0.12;
    /// Largest Hamming distance of two difference hashes that still counts as similar, truncated toward zero.
    double duplicateDistance = 3.0;

    friend bool operator==(const Settings &, const Settings &) = default;
};

/// The findings for one photo that could be analysed. A flag is false whenever its check is off; the two
/// fractions are always filled in.
struct Hint {
    double darkFraction = 0;
    double brightFraction = 0;
    bool overHint = false;
    bool underHint = false;
    bool blurHint = false;
    bool blinkHint = false;
    bool faceAnalysisIncomplete = false;

    /// One line for the inspector: the texts of the set flags joined by " · ", or "未发现明显问题线索".
    QString summary() const;

    friend bool operator==(const Hint &, const Hint &) = default;
};

/// A snapshot of a running pass.
struct Progress {
    qint64 completed = 0;
    qint64 total = 0;
    qint64 failed = 0;
    qint64 bright = 0;
    qint64 dark = 0;
    qint64 blur = 0;
    qint64 blink = 0;
    /// File name of the photo whose analysis ended last.
    QString filename;

    friend bool operator==(const Progress &, const Progress &) = default;
};

/// The outcome of a run.
struct Result {
    /// Similar-photo groups; empty when duplicates are off or the run was cancelled.
    std::vector<PhotoGroup> groups;
    /// One entry per photo analysed successfully, keyed by asset id.
    QMap<QString, Hint> hints;
    /// Photos whose preview could not be made.
    qint64 failed = 0;
};

/// The stop flag shared by the interface and the workers of one run; set once, never cleared. Make a fresh
/// one (usually through std::make_shared) for every run. Safe to use from any thread.
class Cancellation
{
public:
    Cancellation() = default;
    Cancellation(const Cancellation &) = delete;
    Cancellation &operator=(const Cancellation &) = delete;

    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex m_lock;
    bool m_value = false;
};

using ProgressFunction = std::function<void(const Progress &)>;

/// Screens the photos among `assets` (other kinds are ignored) on at most three threads and groups
/// near-duplicates. Blocks until done. `progress` is called from worker threads, possibly concurrently and
/// out of count order: the first finished photo and the last one always, others at most every 0.2 s; never
/// when there is no photo or the cancellation was set before the call. A set cancellation stops handing out
/// photos (those begun are finished and kept) and yields no groups. Never throws (`progress` must not
/// either); a photo that cannot be read counts in `failed`.
Result run(const std::vector<Asset> &assets, const Settings &settings, const Cancellation &cancellation,
    const ProgressFunction &progress = {});

nlohmann::json toJson(const Settings &settings);
/// Throws TalvexError when a key is missing or of the wrong type; other keys are ignored.
Settings settingsFromJson(const nlohmann::json &json);

// The building blocks of a run, public so that their arithmetic can be checked on exact inputs.
namespace Internal
{

inline constexpr int kGreyWidth = 72;
inline constexpr int kGreyHeight = 64;
/// 72 × 64 grey values, row 0 at the top, 72 bytes per row.
using GreyRendering = std::array<quint8, kGreyWidth * kGreyHeight>;

/// Where the 68-point landmark model is read from, once per process.
QString landmarkModelPath();

/// The image analysed for a file: at most 768 pixels on its longest side, orientation applied. RAW files
/// give their embedded thumbnail when they have one (however small), else their full image. Null when the
/// file is missing, unreadable or not an image.
QImage preview(const QString &path);

/// The preview stretched to 72 × 64 and converted to grey, transparent parts over black; nullopt when the
/// image is null or the conversion runs out of memory.
std::optional<GreyRendering> greyRendering(const QImage &preview);

/// The sum of the 7 × 8 grey values of block (column, row): rows 8·row … 8·row+7, columns 8·column …
/// 8·column+6. Column 0 … 8, row 0 … 7.
qint64 average(const GreyRendering &grey, int column, int row);

/// Bit (row, column) set when a block sum is less than its left neighbour's; row 0, column 1 is the most
/// significant bit.
quint64 differenceHash(const GreyRendering &grey);

/// Shares of values ≤ 8 and ≥ 247 among the 4608.
double darkFraction(const GreyRendering &grey);
double brightFraction(const GreyRendering &grey);

/// Population variance of the 4-neighbour Laplacian over the interior pixels.
double laplacianVariance(const GreyRendering &grey);
/// Whether the variance is less than the threshold.
bool blurHint(const GreyRendering &grey, double threshold);

/// One detected face: the width of its full extent (the detector's box and the landmarks together: the box is
/// often tighter than the face) and the six-point eye contours, in preview pixels with fractions. An absent eye is one
/// the landmarks did not give; an empty one had a point missing.
struct FaceLandmarks {
    double boxWidth = 0;
    std::optional<std::vector<QPointF>> leftEye;
    std::optional<std::vector<QPointF>> rightEye;
};

/// The faces found in the preview, down to about 40 pixels wide: those found at the preview's scale in the
/// detector's order, then the smaller ones only found on the preview enlarged by half. Each face's landmarks are
/// the mean of five answers of the model for its box and the box moved slightly, or, given `steadyNear`, for a face
/// whose narrower eye measures well away from that value in the first answer, that answer alone. Nullopt when
/// detection could not run (the landmark model is missing or unreadable).
std::optional<std::vector<FaceLandmarks>> faceLandmarks(
    const QImage &preview, std::optional<double> steadyNear = std::nullopt);

/// The 68-point model never lets the lids of a shut eye meet: its eyelid points regress towards those of the average
/// face, whose eyes are open, so across the corner line the lids of shut eyes stay about 0.09 to 0.17 of the eye's
/// width apart (the narrower eye of each face), where open eyes keep 0.18 and more (eyes narrowed by a laugh or
/// looking down) and mostly 0.25 to 0.48. The platform's contour closes for a shut eye; this residual is taken off
/// each measured gap so that the measure answers on that scale, and the default threshold of 0.12 falls at a gap
/// of 0.18, between the widest shut eye and the narrowest open one.
inline constexpr double kLandmarkLidResidual = 0.06;

/// How open an eye is, on the scale of the eye threshold: the gap between its lids across the line through its
/// corners, over the distance between the corners, less what the landmark model leaves between the lids of a shut
/// eye (never below 0). The contour is six points: a corner, two upper lid points, the other corner, the two lower
/// lid points facing them in reverse order. Nullopt for any other count, or corners less than 8 pixels apart.
std::optional<double> ratio(const std::vector<QPointF> &eye);

struct EyeFindings {
    bool blink = false;
    bool incomplete = false;

    friend bool operator==(const EyeFindings &, const EyeFindings &) = default;
};

/// Judges each face: one narrower than 80 pixels, or with an eye missing or unmeasurable, is incomplete; a
/// face blinks when its smaller eye ratio is below the threshold.
EyeFindings judgeFaces(const std::vector<FaceLandmarks> &faces, double threshold);

/// judgeFaces over faceLandmarks steadied near the threshold; incomplete without blink when detection could not run.
EyeFindings eyeHint(const QImage &preview, double threshold);

/// The hash and hint of one photo file; nullopt when it has no preview.
struct Analysis {
    quint64 hash = 0;
    Hint hint;
};
std::optional<Analysis> analyse(const QString &path, const Settings &settings);

/// One analysed photo as the similar-photo grouping sees it.
struct Frame {
    Asset asset;
    quint64 hash = 0;
};

/// Near-duplicate runs within each folder, sorted by title; empty when the cancellation is set meanwhile.
std::vector<PhotoGroup> similarGroups(
    const std::vector<Frame> &frames, double duplicateDistance, const Cancellation &cancellation);

} // namespace Internal

} // namespace Talvex::PhotoScreening
