// Installs the new content of one file: unpack, copy or patch into place, check, journal.
#pragma once

#include "composedtaskspecification.h"
#include "rollbackdata.h"
#include "worklists.h"

class Configuration;
class QNetworkAccessManager;
class SlowFileOpSpecification;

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
    // downloaded), puts it into place safely and checks it against the manifest's hash. A patch
    // that failed earlier in the session is not tried: the whole file is installed instead.
    void makeSubtasksAndStart();
    // On success makes the file executable where the rule says so and hands the journal to the
    // list; otherwise (or when that fails) undoes this file's changes. A patch that fails or
    // gives the wrong result is not the end: with a network manager, the whole file is fetched,
    // unpacked and checked in its place, and only its failure fails the task.
    void subtasksDone() override;
    // Drops the subtasks and undoes this file's changes.
    void reset() override;
    // Remembers that the run is ending for another reason: a failing patch then fails the task.
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    // The manager that fetches a whole file when its patch fails (borrowed; null: no fallback).
    void setNetworkManager(QNetworkAccessManager *nam) { m_Network = nam; }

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
    // Unpacks a container, else copies through the gzip reader, from source to the destination.
    void addUnpackTask(const QString &source, qreal weight);
    // Adds the task that writes the destination, which gets its mode before it goes into place.
    void addWriteTask(SlowFileOpSpecification *write);
    // Checks the destination against the manifest's hash, when it has one.
    void addCheckTask(qreal weight);
    bool mayFallBack() const;
    void fallBack();

    ReplaceData m_Replace;
    Configuration *m_Config;
    RollbackDataList *m_ListJournal;
    RollbackDataList m_Journal;
    QNetworkAccessManager *m_Network = nullptr;
    bool m_Patching = false;     // the subtasks apply the patch
    bool m_OthersFailed = false; // a sibling failed: no new work for this file
};
