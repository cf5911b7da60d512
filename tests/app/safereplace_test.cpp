// Replacing installed files: the old file linked to its backup name and journalled, the new one
// renamed over it with the old permission bits, bad destinations refused, and the journal kept
// on disk.
#include "installtree.h"
#include "rollbackdata.h"
#include "rollbackjournalfile.h"
#include "safereplace.h"
#include "slowfileopfunc.h"
#include "slowfileopspecification.h"
#include "testtasks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using T = TaskSpecification;

// Writes fixed content to its destination; can stop half-way and fail like a broken unpack.
class WriteFunc : public SlowFileOpFunc
{
public:
    // Passes an empty source to the base, so the worker has nothing to read and only writes its
    // fixed bytes to the base's m_Destination.
    WriteFunc(const QString &destination, const QByteArray &content, bool fail)
        : SlowFileOpFunc(QString(), destination), m_Content(content), m_Fail(fail) {}
    bool run() override
    {
        QFile file(m_Destination);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // A failing run writes the first half rounded down, so "new content" (11 bytes) leaves the
        // 5 bytes "new c" behind, like an unpack that broke off.
        const QByteArray part = m_Fail ? m_Content.left(m_Content.size() / 2) : m_Content;
        // The checks run left to right and stop at the first false, so a failing run still writes
        // its half and flushes before !m_Fail makes it return false.
        return file.write(part) == part.size() && file.flush() && !m_Fail;
    }

private:
    QByteArray m_Content;
    bool m_Fail;
};

// A minimal slow file operation whose worker writes known content; the tests drive the base
// class's replace, journal and message handling through it.
class WriteTask : public SlowFileOpSpecification
{
public:
    // The first base argument is the failure text, which the tests expect as "Could not write "
    // followed by the destination whenever the task fails.
    WriteTask(RollbackDataList *journal, const QString &destination, const QByteArray &content,
              bool fail = false)
        : SlowFileOpSpecification("Could not write " + destination, journal, QString(),
                                  destination, nullptr, 1.0)
        , m_Content(content), m_Fail(fail) {}
    // Hands the worker the base's m_Destination, not the constructor argument, so the worker
    // writes wherever the base keeps that path.
    ASyncFunc *createFunc() override { return new WriteFunc(m_Destination, m_Content, m_Fail); }

private:
    QByteArray m_Content;
    bool m_Fail;
};

// Collects the first argument of each recorded message signal, in emission order, so whole message
// sequences can be compared.
QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toString();
    return out;
}

// Renders each entry as "op old>new" with the root prefix cut off both paths; with root "/t" a
// rename of "/t/a" to "/t/a.bk" becomes "0 /a>/a.bk", and an entry without an old path becomes "1
// >/a". An empty root leaves the paths whole.
QStringList ops(const RollbackDataList &journal, const QString &root)
{
    QStringList out;
    for (const RollbackData &e : journal)
        out << QString("%1 %2>%3").arg(e.op()).arg(e.oldPath().mid(root.size()), e.path().mid(root.size()));
    return out;
}

// Waits for the worker and the queued events after execute(), because the task's state and
// messages are only final once the asynchronous worker has reported back.
int runWrite(WriteTask &task)
{
    task.execute();
    waitForWorkersAndEvents();
    return task.taskState();
}

TEST(SafeReplace, ReplacesKeepingABackupAndUndoesToTheIdenticalTree)
{
    struct Row {
        const char *what;
        QString path;
        bool fail;
        // A mode of -1 also marks the row as failing, since ok is derived from it below.
        int mode;            // expected mode of the new file; -1: the task fails
        QStringList journal; // "%B" stands for the backup name of path
        QString message;     // besides the failure text; "%1" is the destination
    };
    // Op 0 is the rename of the installed file to its backup name and op 1 the creation of the new
    // file, which has no old path; a new file records only the creation.
    const QString bk = "0 /%1>%B", created = "1 >/%1";
    const QList<Row> rows = {
        {"executable keeps 0755", "MacOS/ov3client_mac", false, 0755, {bk, created}, ""},
        {"read-only file keeps 0444", "Resources/settings.cfg", false, 0444, {bk, created}, ""},
        {"non-ASCII name", "Resources/Grüße/straße.txt", false, 0644, {bk, created}, ""},
        {"new file", "Resources/Grüße/neu.txt", false, 0644, {created}, ""},
        {"worker fails half-way", "MacOS/ov3client_mac", true, -1, {}, ""},
        {"destination is a link", "Frameworks/QtCore", false, -1, {},
         "Could not replace '%1': it is a symbolic link"},
        {"destination is a directory", "Resources/Grüße", false, -1, {},
         "Could not replace '%1': it is a directory"},
    };
    for (const Row &row : rows) {
        QTemporaryDir tmp;
        ASSERT_TRUE(writeTree(tmp.path(), sampleInstallation()));
        const QStringList before = snapshot(tmp.path());
        const QString dest = tmp.path() + "/" + row.path;
        RollbackDataList journal;
        WriteTask task(&journal, dest, "new content", row.fail);
        QSignalSpy messages(&task, &T::message);
        const bool ok = row.mode >= 0;
        EXPECT_EQ(runWrite(task), ok ? T::TASK_FINISHED : T::TASK_FAILED) << row.what;
        QStringList expected;
        // Taken by value so that replace can change it; arg fills %1 with the row's path before %B
        // becomes the backup path relative to the temporary directory.
        for (QString e : row.journal)
            expected << e.arg(row.path).replace("%B", SafeReplace::backupPath(dest).mid(tmp.path().size()));
        EXPECT_EQ(ops(journal, tmp.path()), expected) << row.what;
        QStringList texts_;
        // Expected messages are the row's own refusal first, then the task's failure text for
        // every failing row.
        if (!row.message.isEmpty())
            texts_ << row.message.arg(dest);
        if (!ok)
            texts_ << "Could not write " + dest;
        EXPECT_EQ(texts(messages), texts_) << row.what;
        if (ok) {
            EXPECT_EQ(readAll(dest), "new content") << row.what;
            EXPECT_EQ(SafeReplace::modeOf(dest), row.mode) << row.what;
        } else {
            // A failed replacement must leave the tree unchanged even before any rollback.
            EXPECT_EQ(snapshot(tmp.path()), before) << row.what;
        }
        // The staging name must be free again whether the task finished or failed.
        EXPECT_FALSE(SafeReplace::occupied(SafeReplace::stagingPath(dest))) << row.what;
        // Rolling back the journal must restore the original tree in every row, including rows
        // whose journal is empty.
        EXPECT_TRUE(journal.rollback(nullptr)) << row.what;
        EXPECT_EQ(snapshot(tmp.path()), before) << row.what;
    }
}

TEST(SafeReplace, RefusesATakenBackupNameOrAFullDiskAndKeepsTheOldFile)
{
    for (bool fullDisk : {false, true}) {
        QTemporaryDir tmp;
        ASSERT_TRUE(writeTree(tmp.path(), sampleInstallation()));
        const QString dest = tmp.path() + "/MacOS/ov3client_mac";
        if (!fullDisk) {
            // A directory at the backup name makes that name taken without touching the installed
            // file.
            ASSERT_TRUE(QDir().mkdir(SafeReplace::backupPath(dest)));
        }
        const QStringList before = snapshot(tmp.path());
        RollbackDataList journal;
        WriteTask task(&journal, dest, QByteArray(200000, 'n'));
        QSignalSpy messages(&task, &T::message);
        {
            // Scoped so that the limit exists only while the task runs and none is created in the
            // taken-name case; the 200000-byte content exceeds the 100000 given.
            std::unique_ptr<FileSizeLimit> limit(fullDisk ? new FileSizeLimit(100000) : nullptr);
            EXPECT_EQ(runWrite(task), T::TASK_FAILED);
        }
        const QString why = fullDisk ? "Could not write " + dest
            : QString("Could not replace '%1': its backup name '%2' is taken").arg(dest, SafeReplace::backupPath(dest));
        // Only the first message is compared; value(0) yields an empty string if none was sent.
        EXPECT_EQ(texts(messages).value(0), why);
        EXPECT_TRUE(journal.rollback(nullptr));
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
}

TEST(SafeReplace, AFileMovedAsideByAKilledRunStillGivesItsBits)
{
    QTemporaryDir tmp;
    const QString dest = tmp.path() + "/libQt5Core.5.dylib";
    ASSERT_TRUE(writeTree(tmp.path(), {{"libQt5Core.5.dylib", "old", 0750}}));
    // The installed name is gone and the old file exists only under its backup name; the new file
    // must still take that file's 0750 bits.
    ASSERT_TRUE(QFile::rename(dest, SafeReplace::backupPath(dest)));
    RollbackDataList journal;
    WriteTask task(&journal, dest, "new");
    EXPECT_EQ(runWrite(task), T::TASK_FINISHED);
    EXPECT_EQ(readAll(dest), "new");
    EXPECT_EQ(SafeReplace::modeOf(dest), 0750);
}

TEST(SafeReplace, ABackupAKilledRunLinkedIsTakenOverOrUndone)
{
    // Killed after giving the installed file its backup name: the continued session finds both
    // names on one file, with the journal entry (taken over from the session) or without it.
    for (bool journalled : {true, false}) {
        QTemporaryDir tmp;
        const QString dest = tmp.path() + "/libOrvaneCore.dylib", backup = SafeReplace::backupPath(dest);
        ASSERT_TRUE(writeTree(tmp.path(), {{"libOrvaneCore.dylib", "old", 0750}}));
        const QStringList before = snapshot(tmp.path());
        // Gives the installed file its backup name as a second link, as a killed run would have
        // left it.
        ASSERT_TRUE(SafeReplace::linkNoReplace(dest, backup));
        RollbackDataList journal;
        if (journalled)
            journal << RollbackData(RollbackData::FILE_RENAME, dest, backup);
        WriteTask task(&journal, dest, "new");
        EXPECT_EQ(runWrite(task), T::TASK_FINISHED) << journalled;
        EXPECT_EQ(readAll(dest), "new");
        EXPECT_EQ(SafeReplace::modeOf(dest), 0750);
        // In both cases the journal ends with one rename and one creation, so the task adds the
        // rename entry only when it is not already there.
        EXPECT_EQ(ops(journal, tmp.path()), QStringList({"0 /libOrvaneCore.dylib>" + backup.mid(tmp.path().size()),
                                                          "1 >/libOrvaneCore.dylib"})) << journalled;
        EXPECT_TRUE(journal.rollback(nullptr)) << journalled;
        EXPECT_EQ(snapshot(tmp.path()), before) << journalled;
    }
    // Killed before the new file went in: undoing drops the second name, the file stays.
    QTemporaryDir tmp;
    const QString dest = tmp.path() + "/file", backup = SafeReplace::backupPath(dest);
    ASSERT_TRUE(writeTree(tmp.path(), {{"file", "old", 0700}}));
    const QStringList before = snapshot(tmp.path());
    ASSERT_TRUE(SafeReplace::linkNoReplace(dest, backup));
    RollbackDataList journal;
    // Undoing these two entries must remove the extra link and keep the single old file, though
    // the new file never replaced it.
    journal << RollbackData(RollbackData::FILE_RENAME, dest, backup)
            << RollbackData(RollbackData::FILE_CREATE, dest);
    EXPECT_TRUE(journal.rollback(nullptr));
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST(SafeReplace, UndoingAKilledAndAContinuedReplacementKeepsTheOldFile)
{
    // The killed run had recorded the backup and the new file and linked the backup; the
    // continued session replaced the file with entries of its own, then the whole list is undone.
    QTemporaryDir tmp;
    const QString dest = tmp.path() + "/libQt5Core.5.dylib", backup = SafeReplace::backupPath(dest);
    ASSERT_TRUE(writeTree(tmp.path(), {{"libQt5Core.5.dylib", "old", 0755}}));
    const QStringList before = snapshot(tmp.path());
    RollbackDataList journal;
    journal << RollbackData(RollbackData::FILE_RENAME, dest, backup)
            << RollbackData(RollbackData::FILE_CREATE, dest);
    ASSERT_TRUE(SafeReplace::linkNoReplace(dest, backup));
    RollbackDataList own;
    WriteTask task(&own, dest, "new");
    ASSERT_EQ(runWrite(task), T::TASK_FINISHED);
    // The continued run's entries follow the killed run's; rollback's result is not checked, only
    // that the tree ends as before.
    journal += own;
    journal.rollback(nullptr);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST(SafeReplace, AStagedModeIsTheNewFilesModeWhenItAppears)
{
    // Set before the rename: nothing after it has to run for the file to be executable.
    for (bool existing : {false, true}) {
        QTemporaryDir tmp;
        const QString dest = tmp.path() + "/libOrvaneNet.dylib";
        if (existing) {
            ASSERT_TRUE(writeTree(tmp.path(), {{"libOrvaneNet.dylib", "old", 0644}}));
        }
        RollbackDataList journal;
        WriteTask task(&journal, dest, "new");
        // Set before execute, and it wins over the existing file's 0644 as well as for a new file.
        task.setStagedMode(0755);
        EXPECT_EQ(runWrite(task), T::TASK_FINISHED) << existing;
        EXPECT_EQ(SafeReplace::modeOf(dest), 0755) << existing;
    }
}

TEST(SafeReplace, NullJournalReplacesWithoutLeavingABackup)
{
    QTemporaryDir tmp;
    const QString dest = tmp.path() + "/file";
    ASSERT_TRUE(writeTree(tmp.path(), {{"file", "old", 0700}}));
    // With no journal nothing is recorded, so nothing can be undone later and no backup name may
    // remain.
    WriteTask task(nullptr, dest, "new");
    EXPECT_EQ(runWrite(task), T::TASK_FINISHED);
    // The single snapshot line shows only the file itself, with the old 0700 bits and the new
    // content's hash.
    EXPECT_EQ(snapshot(tmp.path()), QStringList{"file 700 file " + QCryptographicHash::hash("new", QCryptographicHash::Sha256).toHex()});
}

TEST(SafeReplace, AStagingEntryTakesWhatAKilledWriterLeftBesideIt)
{
    QTemporaryDir tmp;
    const QString dest = tmp.path() + "/lib ü.dylib", staging = SafeReplace::stagingPath(dest);
    ASSERT_TRUE(writeTree(tmp.path(), {{"lib ü.dylib", "old"}}));
    const QStringList before = snapshot(tmp.path());
    // A leftover piece named after the staging file, as a writer killed mid-write could leave
    // beside it.
    const QString piece = QFileInfo(staging).fileName() + ".part-77-0";
    ASSERT_TRUE(writeTree(tmp.path(), {{QFileInfo(staging).fileName(), "half"}, {piece, "ha"}}));
    RollbackDataList journal;
    journal << RollbackData(RollbackData::FILE_CREATE, staging);
    // Undoing the staging file's creation must remove both the staging file and the piece beside
    // it.
    EXPECT_TRUE(journal.rollback(nullptr));
    EXPECT_EQ(snapshot(tmp.path()), before);
    journal << RollbackData(RollbackData::FILE_CREATE, staging);
    // Rolling back the same entry again, with the staging file already gone, must still succeed.
    EXPECT_TRUE(journal.rollback(nullptr)) << "a staging file that is gone is no failure";
}

// A process that dies leaves only its journal file; the next one must undo exactly what was done.
TEST(RollbackJournalFile, AKilledRunIsUndoneFromTheFileEvenIfItDiedWhileUndoing)
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/install";
    ASSERT_TRUE(writeTree(root, sampleInstallation()));
    const QStringList before = snapshot(root);
    const QString journalPath = RollbackJournalFile::pathIn(tmp.path());
    {
        RollbackJournalFile file(journalPath);
        RollbackDataList journal;
        journal.keepIn(&file);
        // Two existing files give a rename and a creation each and the new file a creation only:
        // five entries, the last two belonging to settings.cfg.
        for (const char *p : {"MacOS/ov3client_mac", "Resources/Grüße/neu.txt", "Resources/settings.cfg"}) {
            WriteTask task(&journal, root + "/" + QString::fromUtf8(p), "new");
            ASSERT_EQ(runWrite(task), T::TASK_FINISHED);
        }
        // Dies here: nothing undone, the journal object is gone.
    }
    // The next run starts undoing, and dies after undoing the second entry, before it could record
    // that: the replay must not undo anything a second time.
    RollbackDataList reloaded;
    bool committed = true;
    RollbackJournalFile file(journalPath);
    ASSERT_TRUE(file.load(&reloaded, &committed));
    EXPECT_FALSE(committed);
    ASSERT_EQ(reloaded.size(), 5);
    RollbackDataList newest, unrecorded;
    newest << reloaded.at(4);
    // The newest entry is undone with the journal file attached, so its undo is recorded; entry 3
    // is undone with no file, so its undo is not.
    newest.keepIn(&file);
    unrecorded << reloaded.at(3);
    EXPECT_TRUE(newest.rollback(nullptr));
    EXPECT_TRUE(unrecorded.rollback(nullptr));

    RollbackDataList third;
    RollbackJournalFile again(journalPath);
    ASSERT_TRUE(again.load(&third, &committed));
    // The recorded undo drops entry 4 from the reloaded list, while the unrecorded undo of entry 3
    // leaves it there to be replayed.
    ASSERT_EQ(third.size(), 4);
    third.keepIn(&again);
    // False because the settings.cfg rename is already undone, yet the tree must still end as
    // before.
    EXPECT_FALSE(third.rollback(nullptr)); // the replayed rename only warns
    EXPECT_EQ(snapshot(root), before);

    RollbackDataList empty;
    RollbackJournalFile last(journalPath);
    ASSERT_TRUE(last.load(&empty, &committed));
    // After a full rollback with the file attached, loading finds no entries left.
    EXPECT_TRUE(empty.isEmpty());
}

TEST(RollbackJournalFile, IsInUseOnlyWhileItsWriterLives)
{
    QTemporaryDir tmp;
    const QString path = RollbackJournalFile::pathIn(tmp.path());
    const RollbackData entry(RollbackData::FILE_CREATE, tmp.path() + "/file");
    EXPECT_FALSE(RollbackJournalFile::inUse(path)) << "no journal";
    {
        RollbackJournalFile writer(path);
        // The writer holds the lock from its first append until it is destroyed.
        ASSERT_NE(writer.append(entry), 0u);
        EXPECT_TRUE(RollbackJournalFile::inUse(path));
    }
    EXPECT_FALSE(RollbackJournalFile::inUse(path)) << "the lock ends with its writer";
}

TEST(RollbackJournalFile, TornRecordsAreIgnoredAndACommitIsRemembered)
{
    QTemporaryDir tmp;
    const QString path = RollbackJournalFile::pathIn(tmp.path());
    {
        RollbackJournalFile file(path);
        RollbackDataList journal;
        journal.keepIn(&file);
        ASSERT_TRUE(journal.record(RollbackData(RollbackData::DIR_CREATE, tmp.path() + "/d")));
        ASSERT_TRUE(journal.record(RollbackData(RollbackData::FILE_RENAME, "/a", "/b")));
    }
    QFile raw(path);
    ASSERT_TRUE(raw.open(QIODevice::Append));
    // Appended after the two whole records and cut short, as a crash in the middle of a write
    // would leave it.
    raw.write("\n{\"id\":9,\"op\":1,\"pa"); // the crash cut this record short
    raw.close();
    RollbackJournalFile file(path);
    RollbackDataList loaded;
    bool committed = true;
    ASSERT_TRUE(file.load(&loaded, &committed));
    EXPECT_FALSE(committed);
    // Only the two complete records load; the torn one is skipped without failing the load.
    EXPECT_EQ(ops(loaded, ""), (QStringList{"2 >" + tmp.path() + "/d", "0 /a>/b"}));
    loaded.keepIn(&file);
    ASSERT_TRUE(loaded.record(RollbackData(RollbackData::FILE_CREATE, "/c")));
    // Records added after reloading get ids above the reloaded ones.
    EXPECT_GT(loaded.last().id(), loaded.at(1).id());
    ASSERT_TRUE(file.markCommitted());

    RollbackDataList again;
    RollbackJournalFile reread(path);
    ASSERT_TRUE(reread.load(&again, &committed));
    EXPECT_TRUE(committed);
    // The commit mark is remembered on reload but is not counted as an entry.
    EXPECT_EQ(again.size(), 3);
    EXPECT_TRUE(reread.remove());
    EXPECT_FALSE(QFile::exists(path));
}

} // namespace
