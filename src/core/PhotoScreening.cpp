#include "PhotoScreening.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms/interpolation.h>
#include <nlohmann/json.hpp>

#include "Foundation.h"
#include "ImageDecoding.h"
#include "JsonCodec.h"
#include "PhotoGrouping.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::PhotoScreening
{

namespace
{

Q_LOGGING_CATEGORY(lcScreening, "talvex.screening")

constexpr int kPreviewSide = 768;
constexpr int kMaximumWorkers = 3;
constexpr int kDarkValue = 8;
constexpr int kBrightValue = 247;
constexpr int kMinimumFaceWidth = 80;
// At the preview's own scale the detector finds no face below about 55 pixels (its smallest box is 73 pixels
// wide). Scanning the preview once more at one and a half times its size reaches down to about 40 pixels, so
// that the faces of a group photo taken from afar are found and counted as too small to judge; a full pyramid
// on the preview doubled would reach further but cost about four times the detection.
constexpr double kSmallFaceScale = 1.5;
constexpr double kMinimumEyeWidth = 8;
// The landmark model's answer depends on where the detector's box sits: for a blurred shut eye the lids of one answer
// can stand a few hundredths of the eye's width further apart than those of the box moved slightly. It also gives
// its points in whole pixels, and on an eye 20 pixels wide a pixel is 0.05 of the width, as much as separates a
// narrowed eye from a shut one. Where the first answer puts a face's narrower eye within kSteadyBand of the threshold
// (on the corpus portraits a first answer is at most about 0.04 from the mean), the landmarks are therefore the mean
// of that answer and four more for the box moved by kBoxShift of its width left, right, up and down: steadier, and
// in fifths of a pixel. Faces plainly open or plainly shut in the first answer are not asked again, which keeps the
// check's cost for them where it was.
constexpr double kBoxShift = 0.05;
constexpr double kSteadyBand = 0.06;
constexpr qsizetype kMaximumMisses = 12;
constexpr qsizetype kMaximumMembers = 256;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// ---- Faces -------------------------------------------------------------------------------------------

// The landmark model is large and read-only once loaded, so every worker shares one copy.
const dlib::shape_predictor *landmarkModel()
{
    static const std::unique_ptr<dlib::shape_predictor> model = []() -> std::unique_ptr<dlib::shape_predictor> {
        const QString path = Internal::landmarkModelPath();
        if (!QFileInfo(path).isFile()) {
            qCWarning(lcScreening) << "face landmark model missing:" << path;
            return nullptr;
        }
        try {
            auto loaded = std::make_unique<dlib::shape_predictor>();
            dlib::deserialize(QFile::encodeName(path).toStdString()) >> *loaded;
            return loaded;
        } catch (const std::exception &error) {
            qCWarning(lcScreening) << "face landmark model unreadable:" << path << error.what();
            return nullptr;
        }
    }();
    return model.get();
}

using FaceDetector = dlib::frontal_face_detector;

// Unpacking the detector takes about a second, so it is done once per process and copied to each worker.
const FaceDetector &sharedDetector()
{
    static const FaceDetector detector = dlib::get_frontal_face_detector();
    return detector;
}

// The same detector scanning its input at the given size only, for the enlarged preview.
const FaceDetector &sharedSingleScaleDetector()
{
    static const FaceDetector detector = [] {
        const FaceDetector &full = sharedDetector();
        FaceDetector::image_scanner_type scanner;
        scanner.copy_configuration(full.get_scanner());
        scanner.set_max_pyramid_levels(1);
        std::vector<FaceDetector::feature_vector_type> weights;
        for (unsigned long i = 0; i < full.num_detectors(); ++i)
            weights.push_back(full.get_w(i));
        return FaceDetector(scanner, full.get_overlap_tester(), weights);
    }();
    return detector;
}

struct Detectors {
    FaceDetector full;
    FaceDetector singleScale;
};

Detectors &threadDetectors()
{
    // A detector keeps scratch state while it scans, so each worker thread has its own.
    thread_local Detectors detectors { sharedDetector(), sharedSingleScaleDetector() };
    return detectors;
}

dlib::rectangle scaledBox(const dlib::rectangle &box, double factor)
{
    return dlib::rectangle(std::lround(double(box.left()) * factor), std::lround(double(box.top()) * factor),
        std::lround(double(box.right() + 1) * factor) - 1, std::lround(double(box.bottom() + 1) * factor) - 1);
}

// The faces too small for the detector at the preview's scale, found on the preview enlarged, in preview
// pixels. A face found by both scans is kept once, as the preview's scan gave it.
std::vector<dlib::rectangle> smallFaces(
    const dlib::array2d<unsigned char> &pixels, const std::vector<dlib::rectangle> &found, FaceDetector &detector)
{
    dlib::array2d<unsigned char> enlarged(
        std::lround(double(pixels.nr()) * kSmallFaceScale), std::lround(double(pixels.nc()) * kSmallFaceScale));
    dlib::resize_image(pixels, enlarged);
    std::vector<dlib::rectangle> faces;
    for (const dlib::rectangle &box : detector(enlarged)) {
        const dlib::rectangle face = scaledBox(box, 1 / kSmallFaceScale);
        const bool known = std::any_of(found.begin(), found.end(),
            [&face](const dlib::rectangle &other) { return other.contains(dlib::center(face)); });
        if (!known)
            faces.push_back(face);
    }
    return faces;
}

using Shape = std::vector<std::optional<QPointF>>;

// The six points of an eye in the model's order: a corner, two points of the upper lid, the other corner, two
// points of the lower lid. Empty when one is missing.
std::optional<std::vector<QPointF>> contour(const Shape &shape, size_t first)
{
    if (shape.size() < first + 6)
        return std::nullopt;
    std::vector<QPointF> points;
    for (size_t i = first; i < first + 6; ++i) {
        if (!shape[i])
            return std::vector<QPointF> {};
        points.push_back(*shape[i]);
    }
    return points;
}

// The measure of a face's narrower eye, as judgeFaces takes it; nullopt when an eye cannot be measured.
std::optional<double> narrowerEye(const Shape &shape)
{
    // Points 36–41 are the subject's right eye, 42–47 the left.
    const std::optional<std::vector<QPointF>> right = contour(shape, 36);
    const std::optional<std::vector<QPointF>> left = contour(shape, 42);
    const std::optional<double> rightRatio = right ? Internal::ratio(*right) : std::nullopt;
    const std::optional<double> leftRatio = left ? Internal::ratio(*left) : std::nullopt;
    if (!rightRatio || !leftRatio)
        return std::nullopt;
    return std::min(*rightRatio, *leftRatio);
}

// The model's answer for the box moved by (dx, dy), added to `sum`; a part it could not place is missing from then on.
void addAnswer(const dlib::shape_predictor &model, const dlib::array2d<unsigned char> &pixels,
    const dlib::rectangle &box, long dx, long dy, Shape &sum)
{
    const dlib::full_object_detection shape = model(pixels, dlib::translate_rect(box, dx, dy));
    if (sum.empty())
        sum.assign(shape.num_parts(), QPointF(0, 0));
    for (unsigned long i = 0; i < shape.num_parts() && i < sum.size(); ++i) {
        // dlib marks a part it could not place with this sentinel.
        if (shape.part(i) == dlib::OBJECT_PART_NOT_PRESENT)
            sum[i].reset();
        else if (sum[i])
            *sum[i] += QPointF(double(shape.part(i).x()), double(shape.part(i).y()));
    }
}

// The 68 landmarks of a face in preview pixels: the model's answer for the detector's box or, when `steadyNear` is
// none or the answer's narrower eye measures within kSteadyBand of it, the mean of that answer and four more for the
// box moved by kBoxShift left, right, up and down.
Shape landmarksOf(const dlib::shape_predictor &model, const dlib::array2d<unsigned char> &pixels,
    const dlib::rectangle &box, std::optional<double> steadyNear)
{
    Shape shape;
    addAnswer(model, pixels, box, 0, 0, shape);
    if (steadyNear) {
        const std::optional<double> measure = narrowerEye(shape);
        if (!measure || std::abs(*measure - *steadyNear) >= kSteadyBand)
            return shape;
    }
    const long shift = std::max(1L, std::lround(kBoxShift * double(box.width())));
    const std::pair<long, long> moves[] = { { -shift, 0 }, { shift, 0 }, { 0, -shift }, { 0, shift } };
    for (const auto &[dx, dy] : moves)
        addAnswer(model, pixels, box, dx, dy, shape);
    for (std::optional<QPointF> &point : shape)
        if (point)
            *point /= double(std::size(moves) + 1);
    return shape;
}

// The width of the face's full extent: the detector's box holds the eyes, nose and mouth but often ends inside the
// cheeks, while the jaw line of the landmarks runs from ear to ear, so the face spans both.
double faceWidth(const dlib::rectangle &box, const Shape &shape)
{
    double left = double(box.left());
    double right = double(box.right() + 1);
    for (const std::optional<QPointF> &point : shape) {
        if (point) {
            left = std::min(left, point->x());
            right = std::max(right, point->x());
        }
    }
    return right - left;
}

qint64 thresholdBits(double duplicateDistance)
{
    if (std::isnan(duplicateDistance))
        return -1;
    return qint64(std::clamp(std::trunc(duplicateDistance), -1.0, 64.0));
}

struct Work {
    std::mutex lock;
    qsizetype next = 0;
    /// The counts so far; `total` and `filename` are filled in for each report.
    Progress tally;
    std::vector<Internal::Frame> frames;
    QMap<QString, Hint> hints;
    std::optional<std::chrono::steady_clock::time_point> lastUpdate;
};

std::optional<Internal::Analysis> analyseSafely(const QString &path, const Settings &settings)
{
    // A decoder that throws (out of memory on a huge file, say) fails this photo, not the run.
    try {
        return Internal::analyse(path, settings);
    } catch (const std::exception &error) {
        qCWarning(lcScreening) << "analysis failed:" << path << error.what();
        return std::nullopt;
    }
}

void workerLoop(const std::vector<const Asset *> &photos, const Settings &settings, const Cancellation &cancellation,
    const ProgressFunction &progress, Work &work)
{
    const auto total = qint64(photos.size());
    while (!cancellation.isCancelled()) {
        const Asset *photo = nullptr;
        {
            std::lock_guard guard(work.lock);
            if (work.next >= qsizetype(photos.size()))
                return;
            photo = photos[size_t(work.next)];
            ++work.next;
        }
        const std::optional<Internal::Analysis> outcome = analyseSafely(photo->path, settings);
        bool report = false;
        Progress snapshot;
        {
            std::lock_guard guard(work.lock);
            Progress &tally = work.tally;
            ++tally.completed;
            if (!outcome) {
                ++tally.failed;
            } else {
                work.hints.insert(photo->id, outcome->hint);
                work.frames.push_back(Internal::Frame { *photo, outcome->hash });
                tally.bright += outcome->hint.overHint ? 1 : 0;
                tally.dark += outcome->hint.underHint ? 1 : 0;
                tally.blur += outcome->hint.blurHint ? 1 : 0;
                tally.blink += outcome->hint.blinkHint ? 1 : 0;
            }
            const auto current = std::chrono::steady_clock::now();
            if (!work.lastUpdate || current - *work.lastUpdate >= kProgressInterval || tally.completed == total) {
                work.lastUpdate = current;
                report = true;
                snapshot = tally;
                snapshot.total = total;
                snapshot.filename = QFileInfo(photo->path).fileName();
            }
        }
        if (report && progress)
            progress(snapshot);
    }
}

} // namespace

// ---- Records -----------------------------------------------------------------------------------------

QString Hint::summary() const
{
    const auto percentage = [](double fraction) { return QString::number(qint64(std::trunc(fraction * 100))); };
    QStringList parts;
    if (overHint)
        parts << u"疑似过曝：高亮区域 "_s + percentage(brightFraction) + u"%"_s;
    if (underHint)
        parts << u"疑似欠曝：深暗区域 "_s + percentage(darkFraction) + u"%"_s;
    if (blurHint)
        parts << u"疑似模糊：预览细节较少"_s;
    if (blinkHint)
        parts << u"疑似闭眼：请查看人物眼部"_s;
    if (faceAnalysisIncomplete)
        parts << u"部分人脸眼部无法判断"_s;
    if (parts.isEmpty())
        return u"未发现明显问题线索"_s;
    return parts.join(u" · "_s);
}

void Cancellation::cancel()
{
    std::lock_guard guard(m_lock);
    m_value = true;
}

bool Cancellation::isCancelled() const
{
    std::lock_guard guard(m_lock);
    return m_value;
}

nlohmann::json toJson(const Settings &settings)
{
    return nlohmann::json {
        { "exposure", settings.exposure },
        { "blur", settings.blur },
        { "blink", settings.blink },
        { "duplicates", settings.duplicates },
        { "brightArea", settings.brightArea },
        { "darkArea", settings.darkArea },
        { "blurThreshold", settings.blurThreshold },
        { "eyeThreshold", settings.eyeThreshold },
        { "duplicateDistance", settings.duplicateDistance },
    };
}

Settings settingsFromJson(const nlohmann::json &json)
{
    Settings settings;
    settings.exposure = Json::requiredBool(json, "exposure");
    settings.blur = Json::requiredBool(json, "blur");
    settings.blink = Json::requiredBool(json, "blink");
    settings.duplicates = Json::requiredBool(json, "duplicates");
    settings.brightArea = Json::requiredNumber(json, "brightArea");
    settings.darkArea = Json::requiredNumber(json, "darkArea");
    settings.blurThreshold = Json::requiredNumber(json, "blurThreshold");
    settings.eyeThreshold = Json::requiredNumber(json, "eyeThreshold");
    settings.duplicateDistance = Json::requiredNumber(json, "duplicateDistance");
    return settings;
}

// ---- Analysis ----------------------------------------------------------------------------------------

namespace Internal
{

QString landmarkModelPath() { return u"/usr/share/dlib/shape_predictor_68_face_landmarks.dat"_s; }

QImage preview(const QString &path)
{
    // Every decoder opens by path and would wait for ever on a FIFO named like a photo, stalling the run.
    if (!ImageDecoding::isRegularFile(path))
        return {};
    // RAW means the same extensions here as in RAW+JPEG pairs.
    if (FileName::isRawExtension(FileName::extension(path))) {
        ImageDecoding::RawFile raw(path);
        if (raw.isOpen()) {
            // The embedded thumbnail when there is one, else the full image developed at half size.
            if (QImage thumbnail = raw.thumbnail(kPreviewSide); !thumbnail.isNull())
                return thumbnail;
            return raw.develop(kPreviewSide, true);
        }
        // LibRaw does not know the file; a DNG, for one, may still be a TIFF Qt can read.
    } else if (FileName::isHeifExtension(FileName::extension(path))) {
        return ImageDecoding::heifImage(path, kPreviewSide);
    }
    return ImageDecoding::readImage(path, kPreviewSide);
}

std::optional<GreyRendering> greyRendering(const QImage &preview)
{
    if (preview.isNull())
        return std::nullopt;
    QImage source = preview;
    if (source.hasAlphaChannel()) {
        // Drawing onto a zero-filled buffer without alpha leaves transparent parts black: premultiplied
        // colour is exactly that, once the alpha byte is ignored.
        const QImage premultiplied = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        source = QImage(premultiplied.constBits(), premultiplied.width(), premultiplied.height(),
            premultiplied.bytesPerLine(), QImage::Format_RGB32)
                     .copy();
    }
    const QSize size(kGreyWidth, kGreyHeight);
    if (source.size() != size)
        source = source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage grey = source.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull() || grey.size() != size)
        return std::nullopt;
    GreyRendering rendering {};
    for (int y = 0; y < kGreyHeight; ++y)
        std::copy_n(grey.constScanLine(y), kGreyWidth, rendering.begin() + y * kGreyWidth);
    return rendering;
}

qint64 average(const GreyRendering &grey, int column, int row)
{
    qint64 sum = 0;
    for (int y = 8 * row; y < 8 * row + 8; ++y)
        for (int x = 8 * column; x < 8 * column + 7; ++x)
            sum += grey[size_t(y * kGreyWidth + x)];
    return sum;
}

quint64 differenceHash(const GreyRendering &grey)
{
    quint64 hash = 0;
    for (int row = 0; row < 8; ++row) {
        for (int column = 1; column <= 8; ++column) {
            hash <<= 1;
            if (average(grey, column, row) < average(grey, column - 1, row))
                hash |= 1;
        }
    }
    return hash;
}

double darkFraction(const GreyRendering &grey)
{
    const auto count = std::count_if(grey.begin(), grey.end(), [](quint8 value) { return value <= kDarkValue; });
    return double(count) / double(grey.size());
}

double brightFraction(const GreyRendering &grey)
{
    const auto count = std::count_if(grey.begin(), grey.end(), [](quint8 value) { return value >= kBrightValue; });
    return double(count) / double(grey.size());
}

double laplacianVariance(const GreyRendering &grey)
{
    const auto at = [&grey](int x, int y) { return qint64(grey[size_t(y * kGreyWidth + x)]); };
    qint64 sum = 0;
    qint64 squares = 0;
    qint64 count = 0;
    for (int y = 1; y < kGreyHeight - 1; ++y) {
        for (int x = 1; x < kGreyWidth - 1; ++x) {
            const qint64 response = 4 * at(x, y) - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1);
            sum += response;
            squares += response * response;
            ++count;
        }
    }
    const double mean = double(sum) / double(count);
    return double(squares) / double(count) - mean * mean;
}

bool blurHint(const GreyRendering &grey, double threshold) { return laplacianVariance(grey) < threshold; }

std::optional<std::vector<FaceLandmarks>> faceLandmarks(const QImage &preview, std::optional<double> steadyNear)
{
    const dlib::shape_predictor *model = landmarkModel();
    if (!model || preview.isNull())
        return std::nullopt;
    try {
        const QImage grey = preview.convertToFormat(QImage::Format_Grayscale8);
        if (grey.isNull())
            return std::nullopt;
        dlib::array2d<unsigned char> pixels(grey.height(), grey.width());
        for (int y = 0; y < grey.height(); ++y)
            std::copy_n(grey.constScanLine(y), grey.width(), &pixels[y][0]);
        Detectors &detectors = threadDetectors();
        std::vector<dlib::rectangle> boxes = detectors.full(pixels);
        const std::vector<dlib::rectangle> small = smallFaces(pixels, boxes, detectors.singleScale);
        boxes.insert(boxes.end(), small.begin(), small.end());
        std::vector<FaceLandmarks> faces;
        for (const dlib::rectangle &box : boxes) {
            const Shape shape = landmarksOf(*model, pixels, box, steadyNear);
            FaceLandmarks face;
            face.boxWidth = faceWidth(box, shape);
            // Points 36–41 are the subject's right eye, 42–47 the left.
            face.rightEye = contour(shape, 36);
            face.leftEye = contour(shape, 42);
            faces.push_back(std::move(face));
        }
        return faces;
    } catch (const std::exception &error) {
        qCWarning(lcScreening) << "face detection failed:" << error.what();
        return std::nullopt;
    }
}

std::optional<double> ratio(const std::vector<QPointF> &eye)
{
    if (eye.size() != 6)
        return std::nullopt;
    // The eye's own frame: along the line through its corners, and across it. A tilted head or an eye whose outer
    // corner sits higher than its inner one then adds nothing to the gap, and the width is the same open or shut.
    const QPointF axis = eye[3] - eye[0];
    const double width = std::hypot(axis.x(), axis.y());
    if (width < kMinimumEyeWidth)
        return std::nullopt;
    const QPointF across(-axis.y() / width, axis.x() / width);
    const auto gap
        = [&across](const QPointF &upper, const QPointF &lower) { return QPointF::dotProduct(lower - upper, across); };
    // Upper lid points 1 and 2 face lower lid points 5 and 4.
    const double lids = (gap(eye[1], eye[5]) + gap(eye[2], eye[4])) / 2;
    // The contour runs the same way round on any face, upright or not, so the upper lid comes first across the
    // corner line; lids that cross have no gap.
    return std::max(0.0, lids / width - Internal::kLandmarkLidResidual);
}

EyeFindings judgeFaces(const std::vector<FaceLandmarks> &faces, double threshold)
{
    EyeFindings findings;
    for (const FaceLandmarks &face : faces) {
        if (face.boxWidth < kMinimumFaceWidth || !face.leftEye || !face.rightEye) {
            findings.incomplete = true;
            continue;
        }
        const std::optional<double> left = ratio(*face.leftEye);
        if (!left) {
            findings.incomplete = true;
            continue;
        }
        const std::optional<double> right = ratio(*face.rightEye);
        if (!right) {
            findings.incomplete = true;
            continue;
        }
        if (std::min(*left, *right) < threshold)
            findings.blink = true;
    }
    return findings;
}

EyeFindings eyeHint(const QImage &preview, double threshold)
{
    const std::optional<std::vector<FaceLandmarks>> faces = faceLandmarks(preview, threshold);
    if (!faces)
        return EyeFindings { false, true };
    return judgeFaces(*faces, threshold);
}

std::optional<Analysis> analyse(const QString &path, const Settings &settings)
{
    const QImage image = preview(path);
    if (image.isNull())
        return std::nullopt;
    const std::optional<GreyRendering> grey = greyRendering(image);
    if (!grey)
        return std::nullopt;
    Analysis analysis;
    analysis.hash = differenceHash(*grey);
    Hint &hint = analysis.hint;
    hint.darkFraction = darkFraction(*grey);
    hint.brightFraction = brightFraction(*grey);
    if (settings.blink) {
        const EyeFindings eyes = eyeHint(image, settings.eyeThreshold);
        hint.blinkHint = eyes.blink;
        hint.faceAnalysisIncomplete = eyes.incomplete;
    }
    if (settings.exposure) {
        hint.overHint = hint.brightFraction >= settings.brightArea;
        hint.underHint = hint.darkFraction >= settings.darkArea;
    }
    if (settings.blur)
        hint.blurHint = blurHint(*grey, settings.blurThreshold);
    return analysis;
}

std::vector<PhotoGroup> similarGroups(
    const std::vector<Frame> &frames, double duplicateDistance, const Cancellation &cancellation)
{
    const qint64 limit = thresholdBits(duplicateDistance);
    // Folders are keyed by their standardised path; links are deliberately not resolved.
    std::map<QString, std::vector<const Frame *>> folders;
    for (const Frame &frame : frames) {
        const QString folder = QDir::cleanPath(QFileInfo(frame.asset.path).path());
        folders[Text::nfc(folder)].push_back(&frame);
    }
    std::vector<PhotoGroup> groups;
    for (auto &[folder, members] : folders) {
        // Frames arrive in completion order, which varies between runs: equal names fall back to the id so
        // that the same photos always give the same groups.
        std::stable_sort(members.begin(), members.end(), [](const Frame *a, const Frame *b) {
            const int order = Text::localizedStandardCompare(a->asset.filename(), b->asset.filename());
            if (order != 0)
                return order < 0;
            return Text::plainLess(a->asset.id, b->asset.id);
        });
        QSet<QString> used;
        for (size_t anchorIndex = 0; anchorIndex < members.size(); ++anchorIndex) {
            const Frame *anchor = members[anchorIndex];
            if (used.contains(anchor->asset.id))
                continue;
            if (cancellation.isCancelled())
                return {};
            QStringList ids { anchor->asset.id };
            qsizetype misses = 0;
            for (size_t index = anchorIndex + 1; index < members.size(); ++index) {
                const Frame *candidate = members[index];
                if (used.contains(candidate->asset.id))
                    continue;
                if (cancellation.isCancelled())
                    return {};
                const int distance = std::popcount(candidate->hash ^ anchor->hash);
                if (distance <= limit) {
                    ids << candidate->asset.id;
                    used.insert(candidate->asset.id);
                    misses = 0;
                    if (ids.size() >= kMaximumMembers)
                        break;
                } else if (++misses >= kMaximumMisses) {
                    break;
                }
            }
            if (ids.size() < 2)
                continue;
            used.insert(anchor->asset.id);
            groups.push_back(
                PhotoGroup { PhotoGrouping::stableID(PhotoGroupKind::Similar, ids), PhotoGroupKind::Similar,
                    anchor->asset.filename() + u" 起 · "_s + QString::number(ids.size()) + u" 张"_s, ids });
        }
    }
    std::sort(groups.begin(), groups.end(), [](const PhotoGroup &a, const PhotoGroup &b) {
        if (const int order = Text::localizedStandardCompare(a.title, b.title); order != 0)
            return order < 0;
        return Text::plainLess(a.id, b.id);
    });
    return groups;
}

} // namespace Internal

// ---- Run ---------------------------------------------------------------------------------------------

Result run(const std::vector<Asset> &assets, const Settings &settings, const Cancellation &cancellation,
    const ProgressFunction &progress)
{
    std::vector<const Asset *> photos;
    for (const Asset &asset : assets)
        if (asset.kind == MediaKind::Photo)
            photos.push_back(&asset);

    Work work;
    const int workers = std::clamp(int(photos.size()), 1, kMaximumWorkers);
    {
        std::vector<std::jthread> threads;
        try {
            for (int i = 1; i < workers; ++i)
                threads.emplace_back([&] { workerLoop(photos, settings, cancellation, progress, work); });
        } catch (const std::system_error &error) {
            // Fewer workers only make the run slower.
            qCWarning(lcScreening) << "cannot start a screening worker:" << error.what();
        }
        // The calling thread is blocked anyway, so it takes one worker's share itself.
        workerLoop(photos, settings, cancellation, progress, work);
    }

    Result result;
    result.hints = std::move(work.hints);
    result.failed = work.tally.failed;
    if (cancellation.isCancelled() || !settings.duplicates)
        return result;
    result.groups = Internal::similarGroups(work.frames, settings.duplicateDistance, cancellation);
    return result;
}

} // namespace Talvex::PhotoScreening
