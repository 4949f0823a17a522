#include "PhotoScreening.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QSet>
#include <QTransform>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "FileSystem.h"
#include "HeifFile.h"
#include "JsonCodec.h"
#include "PhotoGrouping.h"
#include "ReadBudget.h"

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
constexpr double kMinimumEyeWidth = 8;
constexpr qsizetype kMaximumMisses = 12;
constexpr qsizetype kMaximumMembers = 256;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// Large enough for any camera's full frame; Qt's default refuses images above about 64 megapixels.
constexpr int kAllocationLimitMB = 2048;

QSize boundedSize(QSize size)
{
    const int longest = std::max(size.width(), size.height());
    if (longest <= kPreviewSide)
        return size;
    const double scale = double(kPreviewSide) / longest;
    return QSize(
        std::max(1, int(std::lround(size.width() * scale))), std::max(1, int(std::lround(size.height() * scale))));
}

QImage bounded(const QImage &image)
{
    if (image.isNull())
        return image;
    const QSize target = boundedSize(image.size());
    if (target == image.size())
        return image;
    return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void raiseAllocationLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (QImageReader::allocationLimit() != 0 && QImageReader::allocationLimit() < kAllocationLimitMB)
            QImageReader::setAllocationLimit(kAllocationLimitMB);
    });
}

// Decodes through Qt's readers, asking for a scaled decode so that JPEGs are reduced while decoding.
QImage readBounded(QImageReader &reader, bool autoTransform = true)
{
    raiseAllocationLimit();
    reader.setAutoTransform(autoTransform);
    if (const QSize size = reader.size(); size.isValid()) {
        const QSize target = boundedSize(size);
        if (target != size)
            reader.setScaledSize(target);
    }
    // Some handlers ignore the scaled size; the bound holds either way.
    return bounded(reader.read());
}

// LibRaw's flip codes: 3 upside down, 5 turned left, 6 turned right.
QImage applyRawFlip(const QImage &image, int flip)
{
    QTransform transform;
    switch (flip) {
    case 3:
        transform.rotate(180);
        break;
    case 5:
        transform.rotate(270);
        break;
    case 6:
        transform.rotate(90);
        break;
    default:
        return image;
    }
    return image.transformed(transform);
}

QImage imageFromProcessed(const libraw_processed_image_t &processed)
{
    if (processed.type == LIBRAW_IMAGE_JPEG) {
        QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(processed.data), processed.data_size);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // The RAW file's own orientation is applied afterwards; a tag inside the thumbnail would turn it twice.
        return readBounded(reader, false);
    }
    if (processed.type != LIBRAW_IMAGE_BITMAP || processed.bits != 8
        || (processed.colors != 3 && processed.colors != 1))
        return {};
    const QImage::Format format = processed.colors == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8;
    const qsizetype stride = qsizetype(processed.width) * processed.colors;
    const QImage view(processed.data, processed.width, processed.height, stride, format);
    return bounded(view.copy());
}

struct ProcessedImageDeleter {
    void operator()(libraw_processed_image_t *image) const { LibRaw::dcraw_clear_mem(image); }
};
using ProcessedImage = std::unique_ptr<libraw_processed_image_t, ProcessedImageDeleter>;

// The embedded thumbnail when there is one, else the full image developed at half size.
std::optional<QImage> rawPreview(const QString &path)
{
    // Identification is bounded like the metadata read (a crafted file can keep it looping); developing a file
    // that identified reads as much as the picture needs.
    ReadBudget budget;
    BudgetedRawStream stream(QFile::encodeName(path).constData(), budget);
    auto raw = std::make_unique<LibRaw>();
    if (!stream.valid() || raw->open_datastream(&stream) != LIBRAW_SUCCESS)
        return std::nullopt;
    budget.lift();
    int error = 0;
    if (raw->unpack_thumb() == LIBRAW_SUCCESS) {
        ProcessedImage thumb(raw->dcraw_make_mem_thumb(&error));
        if (thumb) {
            const QImage image = imageFromProcessed(*thumb);
            if (!image.isNull())
                return bounded(applyRawFlip(image, raw->imgdata.sizes.flip));
        }
    }
    raw->imgdata.params.half_size = 1;
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_bps = 8;
    if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS)
        return QImage();
    // The developed image comes out already turned upright.
    ProcessedImage developed(raw->dcraw_make_mem_image(&error));
    if (!developed)
        return QImage();
    return imageFromProcessed(*developed);
}

// The primary image, decoded whole with its rotation and mirroring applied, then reduced.
QImage heifPreview(const QString &path)
{
    const std::optional<HeifFile::Primary> primary = HeifFile::openPrimary(path);
    if (!primary)
        return {};
    const auto &handle = primary->handle;
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
    heif_image *rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code
        != heif_error_Ok)
        return {};
    const HeifFile::Image image(rawImage);
    int stride = 0;
    const uint8_t *data = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!data || width <= 0 || height <= 0)
        return {};
    const QImage view(data, width, height, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    return bounded(view.copy());
}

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

dlib::frontal_face_detector &threadDetector()
{
    // The detector keeps scratch state while it scans, so each worker thread has its own.
    thread_local dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    return detector;
}

std::vector<QPointF> contour(const dlib::full_object_detection &shape, unsigned long first)
{
    std::vector<QPointF> points;
    points.reserve(6);
    for (unsigned long i = first; i < first + 6; ++i) {
        const dlib::point &part = shape.part(i);
        // dlib marks a part it could not place with this sentinel.
        if (part == dlib::OBJECT_PART_NOT_PRESENT)
            continue;
        points.emplace_back(double(part.x()), double(part.y()));
    }
    return points;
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
    struct stat status {
    };
    if (::stat(FileSystem::encodePath(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    const QString extension = FileName::extension(path);
    // RAW means the same extensions here as in RAW+JPEG pairs.
    if (FileName::isRawExtension(extension)) {
        if (std::optional<QImage> image = rawPreview(path))
            return *image;
        // LibRaw does not know the file; a DNG, for one, may still be a TIFF Qt can read.
    } else if (FileName::isHeifExtension(extension)) {
        return heifPreview(path);
    }
    QImageReader reader(path);
    return readBounded(reader);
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

std::optional<std::vector<FaceLandmarks>> faceLandmarks(const QImage &preview)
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
        std::vector<FaceLandmarks> faces;
        for (const dlib::rectangle &box : threadDetector()(pixels)) {
            FaceLandmarks face;
            face.boxWidth = double(box.width());
            const dlib::full_object_detection shape = (*model)(pixels, box);
            if (shape.num_parts() == 68) {
                // Points 36–41 are the subject's right eye, 42–47 the left.
                face.rightEye = contour(shape, 36);
                face.leftEye = contour(shape, 42);
            }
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
    if (eye.size() <= 3)
        return std::nullopt;
    const auto [left, right]
        = std::minmax_element(eye.begin(), eye.end(), [](const QPointF &a, const QPointF &b) { return a.x() < b.x(); });
    const auto [top, bottom]
        = std::minmax_element(eye.begin(), eye.end(), [](const QPointF &a, const QPointF &b) { return a.y() < b.y(); });
    const double width = right->x() - left->x();
    if (width < kMinimumEyeWidth)
        return std::nullopt;
    return (bottom->y() - top->y()) / width;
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
    const std::optional<std::vector<FaceLandmarks>> faces = faceLandmarks(preview);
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
