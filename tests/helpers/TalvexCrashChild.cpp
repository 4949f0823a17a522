// A model that stops itself dead (SIGKILL, as a crash or a forced quit would) at a chosen point of its work, so
// that a test can start a fresh model on the same support folder and compare the project with the disk.
//
//   TalvexCrashChild <support folder> <settings file> <point> <hit> <scenario> [arguments…]
//
// The point is "<name>" or "<name>:<subject>" of a FaultPoint::reach in the libraries (for example
// "atomic-rename:RatingOutbox.json"); the process is killed the <hit>-th time the point is reached after the
// scenario armed it, just before its last step. A scenario that ends without being killed exits with code 3.
#include <atomic>
#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>

#include "AppModel.h"
#include "FileOrganizer.h"
#include "TrashOrganizer.h"

using namespace Talvex;
using namespace Qt::Literals::StringLiterals;

namespace
{

std::atomic<bool> g_armed { false };
std::atomic<int> g_hitsLeft { 1 };
QByteArray g_point;

constexpr int kNotKilled = 3;
constexpr int kUsage = 2;

// Runs the event loop until `done` holds, at most a minute.
template <typename Predicate> bool spinUntil(Predicate done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void arm() { g_armed.store(true); }

} // namespace

extern "C" void talvexFaultPoint(const char *name, const char *subject)
{
    if (!g_armed.load())
        return;
    const QByteArray bare(name);
    if (bare != g_point && bare + ':' + subject != g_point)
        return;
    if (g_hitsLeft.fetch_sub(1) == 1)
        std::raise(SIGKILL);
}

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 6)
        return kUsage;
    g_point = arguments[3].toUtf8();
    g_hitsLeft.store(arguments[4].toInt());
    const QString scenario = arguments[5];
    const QStringList rest = arguments.mid(6);

    QSettings settings(arguments[2], QSettings::IniFormat);
    using std::chrono::milliseconds;
    AppModel model(arguments[1], settings, nullptr, nullptr,
        WriteBackTimings { milliseconds(1), milliseconds(1), milliseconds(1) });
    if (!model.project())
        return kUsage;
    const QString projectID = model.project()->id;

    if (scenario == u"rate"_s && rest.size() == 2) {
        model.select(rest[0], false);
        arm();
        model.rateSelected(rest[1].toLongLong());
    } else if (scenario == u"rate-undo"_s && rest.size() == 2) {
        model.select(rest[0], false);
        model.rateSelected(rest[1].toLongLong());
        if (!spinUntil([&] { return !model.ratingWorkerRunning(); }))
            return kUsage;
        arm();
        model.undo();
    } else if (scenario == u"color"_s && rest.size() == 2) {
        model.select(rest[0], false);
        arm();
        model.setSelectedColor(fromRaw<ColorLabel>(rest[1]).value_or(ColorLabel::None), false);
    } else if (scenario == u"move"_s && rest.size() == 1) {
        const OrganizerPlan plan
            = FileOrganizer::prepare(model.assets(), rest[0], projectID, OrganizerRequest::Move, false);
        arm();
        model.organize(plan);
        spinUntil([&] { return !model.busy(); });
    } else if (scenario == u"restore"_s && rest.isEmpty() && model.lastMoveLog()) {
        const OrganizerPlan plan = FileOrganizer::recoveryPlan(*model.lastMoveLog());
        arm();
        model.organize(plan);
        spinUntil([&] { return !model.busy(); });
    } else if (scenario == u"trash"_s && rest.isEmpty()) {
        const TrashPlan plan = TrashOrganizer::prepare(model.assets(), projectID, false);
        arm();
        model.moveToTrash(plan);
        spinUntil([&] { return !model.busy(); });
    } else {
        return kUsage;
    }
    // Let whatever the scenario started finish, so a point reached late still counts.
    spinUntil([&] { return !model.busy(); });
    return kNotKilled;
}
