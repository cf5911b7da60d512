// The rollback journal of a session on disk, so that the changes of a killed process can still be
// undone by the next start.
#pragma once

#include <QString>

class RollbackData;
class RollbackDataList;

// An append-only file of records, each one line, flushed to the disk before the change it
// describes is made. The first process that writes it holds a lock on it while it lives. A change that was undone, and the end of a successful replacement, are
// records too, so replaying the file after any crash undoes each change at most once.
class RollbackJournalFile
{
public:
    explicit RollbackJournalFile(const QString &path);
    ~RollbackJournalFile();
    RollbackJournalFile(const RollbackJournalFile &) = delete;
    RollbackJournalFile &operator=(const RollbackJournalFile &) = delete;

    // The journal's place in a session directory; no download can have this name.
    static QString pathIn(const QString &sessionDir);

    // True while a process that writes the journal at path is alive (its lock ends with it).
    static bool inUse(const QString &path);

    // Appends to into the entries recorded and not undone, oldest first, with their ids, and
    // tells whether the replacement was recorded as complete. A missing file is an empty journal;
    // a record cut short by a crash is ignored.
    bool load(RollbackDataList *into, bool *committed);
    // Records entry and flushes it; its id (above 0), or 0 when it could not be written.
    quint64 append(const RollbackData &entry);
    // Records that the entry with this id is undone (or gone); false when that could not be written.
    bool markUndone(quint64 id);
    // Records that the replacement is complete: its backups may go and nothing is to be undone.
    bool markCommitted();
    // Deletes the file; true when it is gone.
    bool remove();
    QString path() const { return m_Path; }

private:
    bool writeRecord(const QByteArray &line);

    QString m_Path;
    int m_Fd = -1;
    quint64 m_NextId = 1;
};
