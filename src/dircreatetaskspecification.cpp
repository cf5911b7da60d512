// Directory creation task.
#include "dircreatetaskspecification.h"

#include "rollbackdata.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &path,
                                                        RollbackDataList *rollback, QObject *parent,
                                                        qreal weight)
    : FastFileOpTaskSpecification(path, rollback, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return createDir(m_Path);
}

// Creates missing ancestors first by recursion, then the directory itself, and records a rollback
// entry for each directory it actually creates; a directory that already exists succeeds with no
// entry.
bool DirCreateTaskSpecification::createDir(const QString &path)
{
    // "a/b/" would otherwise name "a/b" as its own parent and create "a/b/b".
    QString p = path;
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    const QFileInfo fi(p);
    if (fi.exists()) {
        if (fi.isDir())
            return true;
        emit message(QString("Could not create dir '%1' because it already exists and is not a dir").arg(p));
        return false;
    }
    const QDir parent = fi.dir();
    // A bare relative name (parent ".") or a root has no parent that could be made, so it fails;
    // the message names the requested m_Path, not the trimmed one.
    if (parent.path() == QLatin1String(".") || fi.isRoot()) {
        emit message(QString("Could not create dir %1").arg(m_Path));
        return false;
    }
    if (!parent.exists() && !createDir(parent.path()))
        return false;
    // The entry is recorded before mkdir and withdrawn when mkdir fails, so the rollback lists
    // only directories that this task created.
    const RollbackData entry(RollbackData::DIR_CREATE, p);
    if (!addRollback(entry))
        return false;
    if (!parent.mkdir(QDir(p).dirName())) {
        dropRollback(entry);
        emit message(QString("unable to create dir %1").arg(p));
        return false;
    }
    return true;
}
