// A background task that creates or replaces a file from one or two inputs, never leaving a partly
// written file at the destination, and journals what it changed.
#pragma once

#include "asynctaskspecification.h"

#include <QString>

class RollbackData;
class RollbackDataList;

class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // failMessage is the complete text emitted when the operation fails; rollback may be null.
    SlowFileOpSpecification(const QString &failMessage, RollbackDataList *rollback,
                            const QString &source, const QString &destination, QObject *parent,
                            qreal weight);
    SlowFileOpSpecification(const QString &failMessage, RollbackDataList *rollback,
                            const QString &source, const QString &second,
                            const QString &destination, QObject *parent, qreal weight);

    // Lets the worker write beside the destination, under its staging name (journalled first,
    // so that a rollback removes it). A destination that is a directory or a symbolic link, or
    // whose backup name is taken by another file, fails the task at once.
    void execute() override;
    // On success puts the staged file into place: an existing destination gets its backup name
    // as a second name (a hard link, journalled as a rename) and its permission bits go to the
    // new file, then the new file is renamed over it (journalled as created), so that the
    // destination's path always holds a whole file. Every journal entry is written
    // before its change. On failure removes the staged file and emits the failure text. A result
    // that arrives when the task no longer runs changes nothing in the destination's directory.
    void runDone(bool ok) override;

    // Whether an existing destination may be replaced (it may, unless a subclass says otherwise).
    void setMayReplace(bool mayReplace) { m_MayReplace = mayReplace; }
    // The permission bits the new file gets before it goes into place, in place of those of the
    // file it replaces (or the default ones of a new file).
    void setStagedMode(int mode) { m_StagedMode = mode; }

protected:
    RollbackDataList *m_Rollback;
    QString m_Source;
    QString m_Second;
    QString m_Destination;
    QString m_FailMessage;
    // False for operations that must not overwrite an existing destination.
    bool m_MayReplace = true;
    int m_StagedMode = -1;

private:
    bool stage();
    bool commit(RollbackDataList *journal);
    bool moveAside(RollbackDataList *journal);
    bool giveStagedMode();
    // replace: whether a file at the destination is replaced (else the rename needs a free path).
    bool moveIn(RollbackDataList *journal, bool replace);
    // Records entry, then renames from to to; takes the entry back when the rename fails.
    bool journalledRename(RollbackDataList *journal, const RollbackData &entry, const QString &from,
                          const QString &to, bool replace);
    void dropStaged();
    void failAtOnce(const QString &why);

    QString m_Staging;
};
