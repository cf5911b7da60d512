// Undoing journalled renames, created files and created directories.
#include "rollbackdata.h"

#include "rollbackjournalfile.h"
#include "safereplace.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

RollbackData::RollbackData(int op, const QString &from, const QString &to)
    : m_Path(to)
    , m_OldPath(from)
    , m_Op(op)
{
    Q_ASSERT(op == FILE_RENAME);
}

RollbackData::RollbackData(int op, const QString &path)
    : m_Path(path)
    , m_Op(op)
{
    Q_ASSERT(op != FILE_RENAME);
}

RollbackData RollbackData::fromRecord(int op, const QString &from, const QString &to, quint64 id)
{
    RollbackData entry;
    entry.m_Op = op;
    entry.m_OldPath = op == FILE_RENAME ? from : QString();
    entry.m_Path = to;
    entry.m_Id = id;
    return entry;
}

bool RollbackData::rollback(QObject *reporter) const
{
    bool ok = false;
    switch (m_Op) {
    case FILE_RENAME:
        ok = undoRename();
        if (!ok)
            message(reporter, QString("warning: rollback rename %1 to %2 failed").arg(m_OldPath, m_Path));
        break;
    case FILE_CREATE:
        // A staging file is gone once its change completed; pieces a killed writer left go too.
        // A replaced file stays until its backup, undone next, takes its place in one step.
        if (SafeReplace::isStagingPath(m_Path))
            ok = SafeReplace::removeStaged(m_Path);
        else
            ok = SafeReplace::occupied(SafeReplace::backupPath(m_Path)) || QFile::remove(m_Path);
        if (!ok)
            message(reporter, QString("warning: rollback create file %1 failed").arg(m_Path));
        break;
    case DIR_CREATE:
        // rmdir removes only an empty directory, so files put there by others survive.
        ok = QFileInfo(m_Path).dir().rmdir(QDir(m_Path).dirName());
        if (!ok)
            message(reporter, QString("warning: rollback create dir %1 failed").arg(m_Path));
        break;
    default:
        qFatal("Should not reach here");
    }
    return ok;
}

bool RollbackData::undoRename() const
{
    // A backup holds the file as it was before the update: it is only ever put back over the
    // file that replaced it (a hard link of the file itself just goes). Other renames never go
    // onto an existing file: a rename replayed after a crash must not overwrite what an earlier
    // undo already put back. Never by copying.
    if (!SafeReplace::isBackupPath(m_Path))
        return SafeReplace::renameNoReplace(m_Path, m_OldPath);
    if (SafeReplace::sameFile(m_Path, m_OldPath))
        return QFile::remove(m_Path);
    return SafeReplace::occupied(m_Path) && SafeReplace::renameOver(m_Path, m_OldPath);
}

void RollbackData::message(QObject *reporter, QString text)
{
    if (!reporter)
        return;
    // By name, so that any QObject with a message(QString) signal can report for the journal.
    if (!QMetaObject::invokeMethod(reporter, "message", Qt::AutoConnection, Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}

bool RollbackDataList::hasBackupEntry(const QString &path) const
{
    if (SafeReplace::isStagingPath(path))
        return false;
    const QString backup = SafeReplace::backupPath(path);
    for (const RollbackData &entry : *this) {
        if (entry.op() == RollbackData::FILE_RENAME && entry.path() == backup && entry.oldPath() == path)
            return true;
    }
    return false;
}

bool RollbackDataList::rollback(QObject *reporter)
{
    bool ok = true;
    while (!isEmpty()) {
        const RollbackData entry = takeLast();
        // A replaced file stays for its backup's entry, older, to put back over it: a continued
        // session may have put it back already through an entry of its own.
        const bool replaced = entry.op() == RollbackData::FILE_CREATE && hasBackupEntry(entry.path());
        if (!replaced && !entry.rollback(reporter))
            ok = false;
        if (m_File && entry.id() && !m_File->markUndone(entry.id()))
            ok = false;
    }
    return ok;
}

bool RollbackDataList::record(const RollbackData &entry)
{
    RollbackData kept = entry;
    if (m_File) {
        kept.setId(m_File->append(entry));
        if (!kept.id())
            return false;
    }
    append(kept);
    return true;
}

void RollbackDataList::discard(int op, const QString &path)
{
    for (int i = size() - 1; i >= 0; --i) {
        if (at(i).op() == op && at(i).path() == path) {
            if (m_File && at(i).id())
                m_File->markUndone(at(i).id());
            removeAt(i);
            return;
        }
    }
}
