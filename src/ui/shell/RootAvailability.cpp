// The background test of whether a project's root folders are there: one pool of tests, each root's last answer.
#include "shell/RootAvailability.h"

#include <QDateTime>
#include <QFileInfo>
#include <QThreadPool>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace
{

// The tests of every window share one pool, made once and never deleted: a test stuck on a dead volume must not
// hold up quitting, and a window closed meanwhile leaves no pool of its own behind.
QThreadPool &rootTestPool()
{
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setObjectName(u"VorniqTalvex.root-tests"_s);
        created->setMaxThreadCount(4);
        created->setExpiryTimeout(5000);
        return created;
    }();
    return *pool;
}

} // namespace

RootAvailability::RootAvailability(QObject *context, std::function<void()> changed)
    : m_context(context)
    , m_changed(std::move(changed))
    , m_probe([](const QString &path) { return QFileInfo::exists(path); })
{
}

RootAvailability::~RootAvailability() { *m_alive = false; }

bool RootAvailability::available(const QString &root)
{
    State &state = m_states[root];
    if (state.running) {
        if (!state.overdue && QDateTime::currentMSecsSinceEpoch() - state.startedMs >= state.patience.count())
            state.overdue = true;
    } else {
        startTest(root, state);
    }
    if (state.overdue)
        return false;
    // Until the first answer the folder is taken to be there, so a healthy project never flickers.
    return state.answer.value_or(true);
}

void RootAvailability::startTest(const QString &root, State &state)
{
    state.running = true;
    state.overdue = false;
    state.startedMs = QDateTime::currentMSecsSinceEpoch();
    state.patience = m_patience;
    const std::shared_ptr<bool> alive = m_alive;
    QPointer<QObject> context = m_context;
    Probe probe = m_probe;
    rootTestPool().start([this, alive, context, probe, root] {
        const bool present = probe(root);
        if (!context)
            return;
        QMetaObject::invokeMethod(
            context,
            [this, alive, root, present] {
                if (!*alive)
                    return;
                State &answered = m_states[root];
                const bool shownBefore = !answered.overdue && answered.answer.value_or(true);
                answered.answer = present;
                answered.running = false;
                answered.overdue = false;
                if (shownBefore != present && m_changed)
                    m_changed();
            },
            Qt::QueuedConnection);
    });
    // The row is drawn again when the test takes too long, to show the folder as missing.
    QTimer::singleShot(m_patience + std::chrono::milliseconds(10), m_context, [this, alive, root] {
        if (!*alive)
            return;
        const auto found = m_states.find(root);
        if (found != m_states.end() && found->second.running && m_changed)
            m_changed();
    });
}

} // namespace Talvex
