// Background task that compiles the session's work lists from the product manifest.
#include "makedownloadreplacelisttaskspecification.h"

#include "makedownloadreplacelistfunc.h"

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration *config, WorkLists *target, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Config(config), m_Target(target)
{
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    return new MakeDownloadReplaceListFunc(m_Config, &m_Lists);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    // A result that arrives after a reset belongs to no run.
    if (ok && taskState() == TASK_RUNNING)
        *m_Target = m_Lists;
    ASyncTaskSpecification::runDone(ok);
}
