// The download step of a session: every file of the download list fetched into the temporary
// directory and checked, several at a time.
#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "patchdownloadtaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

// update.ini's "streams" is checked when it is read; this guards a configuration made otherwise.
int streamsOf(const Configuration *config)
{
    return config->m_Streams > 0 ? config->m_Streams : 6;
}

} // namespace

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(
    const QList<FileData> *downloads, QNetworkAccessManager *nam, Configuration *config,
    QObject *parent, qreal weight)
    : ComposedTaskSpecification(streamsOf(config), parent, weight)
    , m_Downloads(downloads)
    , m_Manager(nam)
    , m_Config(config)
{
}

void DownloadFileListTaskSpecification::execute()
{
    if (m_Downloads->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        setFinished();
        return;
    }
    if (!makeDirectories())
        return;
    emit message(QStringLiteral("Downloading files"));
    const qreal weight = 1.0 / m_Downloads->size();
    for (const FileData &file : *m_Downloads) {
        if (file.isPatch())
            addSubTask(new PatchDownloadTaskSpecification(file, m_Manager, m_Config, this, weight));
        else
            addSubTask(new DownloadFileTaskSpecification(file, m_Manager, m_Config, this, weight));
        m_TotalBytes += file.size;
    }
    startSubTasks();
}

bool DownloadFileListTaskSpecification::makeDirectories()
{
    const QString temp = m_Config->m_TempDir;
    QSet<QString> made = {QStringLiteral(".")};
    for (const FileData &file : *m_Downloads) {
        const QString dir = QFileInfo(file.name).path();
        if (made.contains(dir))
            continue;
        if (!QDir(temp).mkpath(dir)) {
            emit message(QStringLiteral("Could not create dir %1")
                             .arg(QFileInfo(temp).canonicalFilePath() + "/" + dir));
            setFailed();
            return false;
        }
        made.insert(dir);
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64 &downloadDone,
                                                            quint64 &downloadTotal, quint64 &speed,
                                                            bool &downloading)
{
    ComposedTaskSpecification::getDownloadProgress(downloadDone, downloadTotal, speed, downloading);
    // A patch that fell back to its whole file counts with the whole file's size from then on.
    quint64 total = 0;
    for (const TaskSpecification *task : qAsConst(m_SubTasks))
        total += static_cast<const DownloadFileTaskSpecification *>(task)->file().size;
    if (!m_SubTasks.isEmpty())
        m_TotalBytes = total;
    downloadTotal = m_TotalBytes;
}

void DownloadFileListTaskSpecification::reset()
{
    deleteSubTasks();
    m_TotalBytes = 0;
    ComposedTaskSpecification::reset();
}

