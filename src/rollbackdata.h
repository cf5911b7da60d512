// The rollback journal: one entry per undoable change, undone newest first, optionally kept on disk.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

class RollbackData
{
public:
    enum Op {
        FILE_RENAME = 0,
        FILE_CREATE = 1,
        DIR_CREATE = 2
    };

    // A rename from `from` to `to`; op must be FILE_RENAME. When `to` is a backup name
    // (SafeReplace), the entry stands for the file's backup, which may also be a second name
    // of it: undoing puts the backup back over whatever is at `from` in one step.
    RollbackData(int op, const QString &from, const QString &to);
    // A created file or directory; op must not be FILE_RENAME.
    RollbackData(int op, const QString &path);

    // Undoes this one change; false (after a warning to reporter) when that was not possible.
    // A created file whose backup exists stays: the backup's entry, undone after it, replaces it.
    bool rollback(QObject *reporter) const;
    // Emits text through reporter's message(QString) signal; a null reporter gets nothing.
    static void message(QObject *reporter, QString text);

    // An entry read back from a journal file, with the id it was recorded under there.
    static RollbackData fromRecord(int op, const QString &from, const QString &to, quint64 id);

    QString path() const { return m_Path; }
    QString oldPath() const { return m_OldPath; }
    int op() const { return m_Op; }
    // The entry's record in the journal file, 0 when it is kept in memory only.
    quint64 id() const { return m_Id; }
    void setId(quint64 id) { m_Id = id; }

private:
    RollbackData() = default;
    bool undoRename() const;

    QString m_Path;
    QString m_OldPath;
    int m_Op = FILE_CREATE;
    quint64 m_Id = 0;
};

class RollbackJournalFile;

class RollbackDataList : public QList<RollbackData>
{
public:
    // Undoes and removes every entry, newest first; a failed entry does not stop the others.
    // True when every entry was undone. The list is empty afterwards. With a journal file, each
    // undone entry is recorded there as undone.
    bool rollback(QObject *reporter);

    // Appends entry, after writing it to the journal file when the list is kept in one. Call it
    // before making the change: false (nothing appended) means the change must not be made.
    bool record(const RollbackData &entry);
    // Drops the newest entry of kind op for path whose change is gone again (a failed change,
    // a staged file renamed into place), in the journal file too.
    void discard(int op, const QString &path);

    // Keeps the entries recorded from now on in file as well (not owned; null: memory only).
    void keepIn(RollbackJournalFile *file) { m_File = file; }
    RollbackJournalFile *journalFile() const { return m_File; }

private:
    // Whether an entry of this list gives path's backup (made when path was replaced).
    bool hasBackupEntry(const QString &path) const;
    RollbackJournalFile *m_File = nullptr;
};
