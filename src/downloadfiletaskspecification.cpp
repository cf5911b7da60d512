// One file of the download list: fetched from the server into the temporary directory and
// checked against its SHA-512 hash.
#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const FileData &file,
                                                             QNetworkAccessManager *nam,
                                                             Configuration *config,
                                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_File(file), m_Manager(nam), m_Config(config)
{
}

QString DownloadFileTaskSpecification::localPath() const
{
    // The name may hold subdirectories, so the path can lie below the temporary directory; for
    // example, the name "data/a.pak" gives temp + "/data/a.pak".
    return m_Config->m_TempDir + "/" + m_File.name;
}

void DownloadFileTaskSpecification::execute()
{
    // Reset here so that each run of execute() gets all MAX_FETCHES fetches, even after an earlier
    // run used some.
    m_Fetches = 0;
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    // This also runs for the second fetch, so the download and check of the previous fetch are
    // dropped before new ones are built.
    deleteSubTasks();
    ++m_Fetches;
    // Only onSigCheckDone() sets this to true, so a fetch whose check never reports counts as
    // damaged.
    m_Intact = false;
    // The download comes first and the check second, and both use localPath(); the weights split
    // this task's progress 0.8 to 0.2.
    auto *download = new DownloadTaskSpecification(m_Manager, m_File.section + "/" + m_File.name,
                                                   m_Config->m_Version, localPath(),
                                                   qint64(m_File.size), this, 0.8);
    download->limitBodySize(qint64(m_File.size), true);
    addSubTask(download);
    auto *check = new CheckSignatureTaskSpecification(localPath(), m_File.sha512, false, this, 0.2);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &DownloadFileTaskSpecification::onSigCheckDone);
    addSubTask(check);
    startSubTasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    m_Intact = pass;
}

void DownloadFileTaskSpecification::subtasksDone()
{
    // A failed or canceled subtask, or an intact file, ends the task through the base class; only
    // a finished fetch with a wrong hash goes on.
    if (subTasksState() != TASK_FINISHED || m_Intact) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    // Never leave a damaged file where a later step would take it.
    QFile::remove(localPath());
    // m_Fetches counts the first fetch too; with MAX_FETCHES 2, the first damaged file (count 1)
    // is fetched again and the second (count 2) goes to damagedAgain().
    if (m_Fetches < MAX_FETCHES) {
        qDebug() << "Damaged download, fetching again:" << m_File.name;
        emit message(QStringLiteral("Downloading %1 again").arg(m_File.name));
        makeSubtasksAndStart();
        return;
    }
    damagedAgain();
}

void DownloadFileTaskSpecification::restartWith(const FileData &file)
{
    m_File = file;
    m_Fetches = 0;
    // The list made the directories of the files it was given, not of this one.
    QDir().mkpath(QFileInfo(localPath()).path());
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::damagedAgain()
{
    setFailed();
}

void DownloadFileTaskSpecification::reset()
{
    // Subtasks go before the count is cleared, so no old subtask outlives the reset.
    deleteSubTasks();
    m_Fetches = 0;
    ComposedTaskSpecification::reset();
}
