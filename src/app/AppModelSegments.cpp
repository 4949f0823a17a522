// Video segments: adding, changing and removing the in and out points of a video's clips.
#include <algorithm>
#include <cmath>

#include "AppModel.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// Shown for every refusal in addSegment, whichever check failed.
const QString kSegmentRefused = u"片段须满足 0 ≤ 入点 < 出点 ≤ 视频时长"_s;

// Ticks per second: 1.5 seconds is stored as 90000 ticks, and each segment carries this scale so
// its ticks can be turned back into seconds.
constexpr qint64 kSegmentTimeScale = 60000;

// Rounds halves away from zero.
qint64 ticks(double seconds) { return qint64(std::round(seconds * double(kSegmentTimeScale))); }

} // namespace

void AppModel::addSegment(const QString &assetID, double start, double end)
{
    Asset *asset = findAsset(assetID);
    bool durationRead = false;
    // A missing asset, or a duration that is absent or not a number, leaves durationRead false, so
    // the segment is refused.
    const double duration = asset ? asset->metadata.value(u"duration"_s).toDouble(&durationRead) : 0;
    // Start must be strictly before end, while end may equal the duration: on a 10 s video, 2 to 2
    // is refused and 2 to 10 is taken.
    const bool accepted = durationRead && std::isfinite(duration) && std::isfinite(start) && std::isfinite(end)
        && 0 <= start && start < end && end <= duration;
    if (!accepted) {
        setError(kSegmentRefused);
        return;
    }
    VideoSegment segment;
    segment.id = newIdentifier();
    // Numbered by how many segments the asset already has, so the third segment added to an asset
    // with two gets the number 3.
    segment.title = u"选段 "_s + QString::number(asset->segments.size() + 1);
    segment.startTicks = ticks(start);
    segment.endTicks = ticks(end);
    segment.timeScale = kSegmentTimeScale;
    asset->segments.push_back(segment);
    Q_EMIT projectChanged();
    save(u"video_segment"_s);
}

// Replaces the whole segment that has the same id; an unknown asset or id changes nothing and
// nothing is saved.
void AppModel::updateSegment(const QString &assetID, const VideoSegment &segment)
{
    Asset *asset = findAsset(assetID);
    if (!asset)
        return;
    const auto existing = std::find_if(asset->segments.begin(), asset->segments.end(),
        [&segment](const VideoSegment &candidate) { return candidate.id == segment.id; });
    if (existing == asset->segments.end())
        return;
    *existing = segment;
    Q_EMIT projectChanged();
    save(u"segment_annotation"_s);
}

void AppModel::removeSegment(const QString &assetID, const QString &segmentID)
{
    Asset *asset = findAsset(assetID);
    if (!asset)
        return;
    // An id that matches nothing removes nothing, yet the change is still announced and saved.
    std::erase_if(asset->segments, [&segmentID](const VideoSegment &segment) { return segment.id == segmentID; });
    Q_EMIT projectChanged();
    save(u"remove_segment"_s);
}

} // namespace Talvex
