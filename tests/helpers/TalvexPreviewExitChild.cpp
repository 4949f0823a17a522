// A process that leaves while photos are still being decoded for display, as the application does when the user
// quits right after stepping onto a photo: the neighbours' previews are preloading, the viewer waits for one of
// them and a full decode and a thumbnail are queued. It returns from main once the loader has reached the given
// stage, so the application object goes while the decodes run:
//
//   queued     at once, with everything still queued
//   preview    once the first preview decode has begun
//   landed     once the first neighbour's preview is in the cache and the next one decodes
//   full       once the full decode has begun
//   thumbnail  once the thumbnail decode has begun
//
//   TalvexPreviewExitChild <stage> <photo> <photo> <photo> <photo>
//
// Exits with 0 when the teardown ended normally, 2 on bad arguments.
#include <functional>
#include <map>
#include <vector>

#include <QApplication>
#include <QThread>

#include "Models.h"
#include "foundation/ImageLoader.h"

using namespace Talvex;
using namespace Qt::Literals::StringLiterals;

namespace
{

Asset photo(const QString &id, const QString &path)
{
    Asset asset;
    asset.id = id;
    asset.path = path;
    asset.kind = MediaKind::Photo;
    return asset;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 6)
        return 2;
    const QStringList photos = arguments.mid(2);
    using ImageLoader::Kind;
    namespace Internal = ImageLoader::Internal;
    const std::map<QString, std::function<bool()>> stages {
        { u"queued"_s, [] { return true; } },
        { u"preview"_s, [] { return Internal::counters(Kind::Preview).decodes > 0; } },
        { u"landed"_s, [&photos] { return Internal::cacheContains(Kind::Preview, photos[2]); } },
        { u"full"_s, [] { return Internal::counters(Kind::Full).decodes > 0; } },
        { u"thumbnail"_s, [] { return Internal::counters(Kind::Thumbnail).decodes > 0; } },
    };
    const auto stage = stages.find(arguments[1]);
    if (stage == stages.end())
        return 2;

    // The photo stepped onto stands in the middle: its four neighbours are preloaded around it, the next one first.
    std::vector<Asset> assets { photo(u"1"_s, photos[0]), photo(u"2"_s, photos[1]),
        photo(u"current"_s, photos[0] + u".current"_s), photo(u"3"_s, photos[2]), photo(u"4"_s, photos[3]) };
    const ImageLoader::Request prefetch = ImageLoader::prefetchNeighbors(assets, u"current"_s, 1180);
    // A viewer asking for the neighbour being preloaded waits for that decode to land.
    const ImageLoader::Request preview
        = ImageLoader::loadPreviewAsync(photos[2], 1180, &application, [](const QImage &) {});
    const ImageLoader::Request full = ImageLoader::loadAsync(photos[1], true, &application, [](const QImage &) {});
    const ImageLoader::Request thumbnail
        = ImageLoader::loadAsync(photos[3], false, &application, [](const QImage &) {});
    // The loader's threads run on their own; the main thread only looks at where they are.
    while (!stage->second())
        QThread::usleep(200);
    return 0;
}
