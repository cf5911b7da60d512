// One patch of the download list, with the whole file as its fallback.
#include "patchdownloadtaskspecification.h"

#include "configuration.h"
#include "patchfallback.h"

#include <QDebug>

PatchDownloadTaskSpecification::PatchDownloadTaskSpecification(const FileData &patch,
                                                               QNetworkAccessManager *nam,
                                                               Configuration *config,
                                                               QObject *parent, qreal weight)
    : DownloadFileTaskSpecification(patch, nam, config, parent, weight), m_Patch(patch)
{
    Q_ASSERT(patch.isPatch());
}

void PatchDownloadTaskSpecification::execute()
{
    // An earlier fallback may have left the whole file in m_File. Each run starts from the patch
    // again, with both flags cleared.
    m_File = m_Patch;
    m_FellBack = false;
    m_OthersFailed = false;
    DownloadFileTaskSpecification::execute();
}

// m_OthersFailed is kept here and is cleared only when the task runs again.
void PatchDownloadTaskSpecification::reset()
{
    m_File = m_Patch;
    m_FellBack = false;
    DownloadFileTaskSpecification::reset();
}

void PatchDownloadTaskSpecification::subtasksDone()
{
    // Falls back only once, and only on a plain failure. After the fallback, the base class
    // decides, so a failure of the whole file fails the task.
    if (!m_FellBack && subTasksState() == TASK_FAILED && !m_CancelRequested && !m_OthersFailed) {
        fallBack();
        return;
    }
    DownloadFileTaskSpecification::subtasksDone();
}

void PatchDownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    // Set before the base call, so any subtasksDone() that follows lets the task fail instead of
    // fetching the whole file.
    m_OthersFailed = true;
    DownloadFileTaskSpecification::handleOtherTaskCancelled(other);
}

void PatchDownloadTaskSpecification::damagedAgain()
{
    // A whole file that arrives damaged twice is handled as any download is.
    if (m_FellBack)
        DownloadFileTaskSpecification::damagedAgain();
    else
        fallBack();
}

void PatchDownloadTaskSpecification::fallBack()
{
    m_FellBack = true;
    qDebug() << "Patch download failed, fetching the whole file:" << m_Patch.name
             << m_Patch.wholeName;
    emit message(PatchFallback::message(m_Patch.wholeName));
    // Unrecorded, the replacement tries the missing patch, fails and fetches the whole file again.
    if (!PatchFallback::remember(config()->m_TempDir, m_Patch.name))
        qWarning() << "Could not record the failed patch" << m_Patch.name;
    // The record is written before the restart, so a session continued after a crash already skips
    // this patch.
    restartWith(m_Patch.whole());
}
