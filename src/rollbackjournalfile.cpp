// Journal records as JSON lines: {"id":..,"op":..,"path":..,"old":..}, {"undone":id}, {"committed":true}.
#include "rollbackjournalfile.h"

#include "rollbackdata.h"
#include "safereplace.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

RollbackJournalFile::RollbackJournalFile(const QString &path)
    : m_Path(path)
{
}

RollbackJournalFile::~RollbackJournalFile()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

QString RollbackJournalFile::pathIn(const QString &sessionDir)
{
    return sessionDir + "/ov3::replace\\journal";
}

bool RollbackJournalFile::inUse(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only EWOULDBLOCK means another open file holds the lock; a missing or unopenable file, or
    // any other flock error, reads as not in use. Closing fd also drops a lock that this check
    // took itself.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

bool RollbackJournalFile::load(RollbackDataList *into, bool *committed)
{
    *committed = false;
    QFile file(m_Path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QList<RollbackData> entries;
    QSet<quint64> undone;
    while (!file.atEnd()) {
        // A torn or empty line does not parse and yields an empty object: it has no "undone", no
        // "committed" and id 0, so every branch skips it.
        const QJsonObject o = QJsonDocument::fromJson(file.readLine()).object();
        const quint64 id = quint64(o.value("id").toDouble());
        // Every id seen lifts the next id, so records appended after a load never reuse one;
        // records without an id give 0 here and leave it at least 1.
        m_NextId = qMax(m_NextId, id + 1);
        if (o.contains("undone"))
            undone.insert(quint64(o.value("undone").toDouble()));
        else if (o.value("committed").toBool())
            *committed = true;
        else if (id > 0 && o.contains("op") && o.contains("path"))
            entries << RollbackData::fromRecord(o.value("op").toInt(), o.value("old").toString(),
                                                o.value("path").toString(), id);
    }
    // Filtering comes after the whole file is read, because an entry's "undone" record follows it
    // later in the file.
    for (const RollbackData &entry : entries) {
        if (!undone.contains(entry.id()))
            into->append(entry);
    }
    return true;
}

quint64 RollbackJournalFile::append(const RollbackData &entry)
{
    QJsonObject o{{"id", double(m_NextId)}, {"op", entry.op()}, {"path", entry.path()}};
    if (!entry.oldPath().isEmpty())
        o.insert("old", entry.oldPath());
    if (!writeRecord(QJsonDocument(o).toJson(QJsonDocument::Compact)))
        return 0;
    // The post-increment returns the id just written; when the write fails, m_NextId stays the
    // same and the id is offered again.
    return m_NextId++;
}

bool RollbackJournalFile::markUndone(quint64 id)
{
    return writeRecord(QJsonDocument(QJsonObject{{"undone", double(id)}}).toJson(QJsonDocument::Compact));
}

bool RollbackJournalFile::markCommitted()
{
    return writeRecord(QJsonDocument(QJsonObject{{"committed", true}}).toJson(QJsonDocument::Compact));
}

bool RollbackJournalFile::remove()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    // A file that is not there counts as removed.
    return !SafeReplace::occupied(m_Path) || QFile::remove(m_Path);
}

bool RollbackJournalFile::writeRecord(const QByteArray &line)
{
    if (m_Fd < 0) {
        // Checked before open, because O_CREAT makes the file exist.
        const bool created = !SafeReplace::occupied(m_Path);
        m_Fd = ::open(QFile::encodeName(m_Path).constData(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (m_Fd < 0)
            return false;
        // Tells others that a live process writes it (see inUse); it ends with the process.
        ::flock(m_Fd, LOCK_EX | LOCK_NB);
        // A new file is only found again after a crash if its directory entry is on the disk.
        if (created && !SafeReplace::flushDir(QFileInfo(m_Path).path()))
            return false;
    }
    // The newline first: a record torn by an earlier crash then ends before this one starts.
    const QByteArray record = '\n' + line + '\n';
    const ssize_t written = ::write(m_Fd, record.constData(), size_t(record.size()));
    int rc;
    do
        rc = ::fsync(m_Fd);
    while (rc != 0 && errno == EINTR);
    // Success needs the whole record written and fsync to have succeeded.
    return written == record.size() && rc == 0;
}
