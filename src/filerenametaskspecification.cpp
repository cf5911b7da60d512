// File rename task.
#include "filerenametaskspecification.h"

#include "rollbackdata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString &from, const QString &to,
                                                         RollbackDataList *rollback,
                                                         QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(to, rollback, parent, weight)
    , m_From(from)
{
}

bool FileRenameTaskSpecification::doOp()
{
    // mkdir() creates a single level, so the parent of dir must already exist.
    const QString dir = QFileInfo(m_Path).path();
    if (!QDir().exists(dir))
        QDir().mkdir(dir);
    const RollbackData entry(RollbackData::FILE_RENAME, m_From, m_Path);
    // The entry is recorded before the rename, so a rename cut off midway can still be undone from
    // the journal.
    if (!addRollback(entry))
        return false;
    const bool ok = QFile::rename(m_From, m_Path);
    if (!ok) {
        // The rename did not happen, so there is nothing for a rollback to undo.
        dropRollback(entry);
        emit message(QString("Could not rename '%1' to '%2'").arg(m_From, m_Path));
    }
    return ok;
}
