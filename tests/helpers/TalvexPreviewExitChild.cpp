// A process that leaves while photos are still being decoded for display, as the application does when the user
// quits right after stepping onto a photo: the neighbours' previews are preloading, the viewer waits for one of
// them and a full decode and a thumbnail are queued. It returns from main the given number of milliseconds later,
// so the application object goes while the decodes run.
//
//   TalvexPreviewExitChild <wait in ms> <photo> <photo> <photo> <photo>
//
// Exits with 0 when the teardown ended normally, 2 on bad arguments.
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
    bool valid = false;
    const int wait = arguments.value(1).toInt(&valid);
    if (!valid || wait < 0 || arguments.size() != 6)
        return 2;
    const QStringList photos = arguments.mid(2);

    // The photo stepped onto stands in the middle: its four neighbours are preloaded around it.
    std::vector<Asset> assets { photo(u"1"_s, photos[0]), photo(u"2"_s, photos[1]),
        photo(u"current"_s, photos[0] + u".current"_s), photo(u"3"_s, photos[2]), photo(u"4"_s, photos[3]) };
    const ImageLoader::Request prefetch = ImageLoader::prefetchNeighbors(assets, u"current"_s, 1180);
    // A viewer asking for the neighbour being preloaded waits for that decode to land.
    const ImageLoader::Request preview
        = ImageLoader::loadPreviewAsync(photos[2], 1180, &application, [](const QImage &) {});
    const ImageLoader::Request full = ImageLoader::loadAsync(photos[1], true, &application, [](const QImage &) {});
    const ImageLoader::Request thumbnail
        = ImageLoader::loadAsync(photos[3], false, &application, [](const QImage &) {});
    QThread::msleep(static_cast<unsigned long>(wait));
    return 0;
}
