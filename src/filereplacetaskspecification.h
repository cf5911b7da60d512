// Installs the new content of one file: unpack, copy or patch into place, check, journal.
#pragma once

#include "composedtaskspecification.h"
#include "rollbackdata.h"
#include "worklists.h"

class Configuration;

class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // listJournal receives this file's journal when the file is in place; all borrowed.
    FileReplaceTaskSpecification(const ReplaceData &replace, Configuration *config,
                                 RollbackDataList *listJournal, QObject *parent, qreal weight);

    // "add/replace <name>", then the subtasks.
    void execute() override;
    // Writes the new file beside the installed one (patched from it, unpacked, or copied as
    // downloaded), puts it into place safely and checks it against the manifest's hash.
    void makeSubtasksAndStart();
    // On success makes the file executable where the rule says so and hands the journal to the
    // list; otherwise (or when that fails) undoes this file's changes.
    void subtasksDone() override;
    // Drops the subtasks and undoes this file's changes.
    void reset() override;

    // Gives path mode 0755 when its name is one of the executables or a ".dylib"; false only
    // when that was needed and did not work.
    bool makeSingleFileExecutable(const QString &path);
    // Whether the file name or complete suffix of path marks an executable.
    static bool isExecutableName(const QString &path);

    // The installed file that replace names: its install path below the installation directory.
    static QString destinationOf(const ReplaceData &replace, const Configuration *config);
    QString destination() const { return destinationOf(m_Replace, m_Config); }

private:
    QString downloaded() const;

    ReplaceData m_Replace;
    Configuration *m_Config;
    RollbackDataList *m_ListJournal;
    RollbackDataList m_Journal;
};
