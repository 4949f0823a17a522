// The operation runner: progress reports and the end of a long operation.
#include <QCoreApplication>

#include "AppModel.h"

namespace Talvex
{

void AppModel::reportProgress(quint64 request, double value, const QString &activity)
{
    if (request != m_operation || !m_busy)
        return;
    setProgress(value);
    if (!activity.isEmpty())
        setActivity(activity);
}

void AppModel::finishOperation(quint64 request)
{
    if (request != m_operation)
        return;
    setBusy(false);
    setActivity(ModelText::kReady);
    setProgress(0);
}

void AppModel::waitForOperation()
{
    while (!m_operationFuture.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
}

} // namespace Talvex
