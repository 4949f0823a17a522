/*
 * Holds one process-wide action behind a mutex. Constructing AtFaultPoints installs the action and
 * destroying it clears it. The extern hook copies the action under the lock and then runs it
 * unlocked, so a point reached inside the action cannot deadlock.
 */
#include "FaultPoints.h"

#include <mutex>

namespace
{
std::mutex actionMutex;
Talvex::Test::AtFaultPoints::Action currentAction;
} // namespace

extern "C" void talvexFaultPoint(const char *name, const char *subject)
{
    Talvex::Test::AtFaultPoints::Action action;
    {
        const std::lock_guard lock(actionMutex);
        action = currentAction;
    }
    if (action)
        action(name, subject);
}

namespace Talvex::Test
{

AtFaultPoints::AtFaultPoints(Action action)
{
    const std::lock_guard lock(actionMutex);
    currentAction = std::move(action);
}

AtFaultPoints::~AtFaultPoints()
{
    const std::lock_guard lock(actionMutex);
    currentAction = nullptr;
}

} // namespace Talvex::Test
