// Worker of the work-list compilation: compares the product manifest with the installation and
// fills the work lists.
#pragma once

#include "asyncfunc.h"
#include "worklists.h"

#include <QHash>
#include <QMultiMap>
#include <QSet>
#include <QString>
#include <QStringList>

class Configuration;
class QSettings;

class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // Takes the step, the temporary and the installation directory from config now; fills lists
    // when it runs. lists must outlive run() and stay untouched by others meanwhile.
    MakeDownloadReplaceListFunc(const Configuration *config, WorkLists *lists);

    // Empties the lists, then fills them from the manifest in the temporary directory. False
    // when the manifest has no keys (or cannot be read) or holds an invalid patch entry.
    bool run() override;

    // Values of OsType: the systems a command of the manifest can be meant for.
    enum OsType { OS_UNKNOWN = 0, OS_WIN32 = 1, OS_WIN64 = 2, OS_LINUX32 = 3, OS_LINUX64 = 4,
                  OS_MAC = 5 };
    // The system an OS name of the manifest stands for, compared in lower case.
    static OsType osType(const QString &name);

private:
    using PatchMap = QMultiMap<QString, PatchData>;

    bool compileGroup(QSettings &ini, const QString &group);
    bool readPatches(QSettings &ini, const QString &group, const QStringList &keys,
                     PatchMap *patches);
    void compileDeletions(QSettings &ini, const QString &group, const QStringList &keys);
    void compileCommands(QSettings &ini, const QString &group, const QStringList &keys);
    void compileFiles(QSettings &ini, const QString &group, const QStringList &keys,
                      const PatchMap &patches);
    // Where the entry's file lies in the installation.
    QString installedPath(const ReplaceData &replacement) const;
    // Hashes the installed files at locals that exist and are not hashed yet, several at a
    // time, into m_Hashes; counts one step per entry of locals.
    void hashInstalled(const QStringList &locals);
    // Decides one file entry: nothing to do, a copy (updater mode), or queued work.
    void compileFile(const QString &key, FileData download, ReplaceData replacement,
                     const PatchMap &patches);
    // The first candidate (newest first) whose source hash matches the installed file, or null.
    // A patch that failed earlier in this session is no candidate.
    const PatchData *matchingPatch(const QString &local, const QString &target,
                                   const PatchMap &patches);
    void queue(const QString &key, const FileData &download, const ReplaceData &replacement);
    void copyUpdaterFile(const QString &local, const ReplaceData &replacement, const QString &sha512);
    // Whether the file's SHA-512 equals expected (any case); an unreadable file never does.
    // Each file is read once per run, however often it is asked about.
    bool hashEquals(const QString &path, const QString &expected);
    void warnInvalidLine(const QString &group, const QString &key);
    void step();

    WorkLists *m_Lists;
    int m_ClientUpdate;
    QString m_TempDir;
    QString m_InstallDir;
    QHash<QString, QString> m_Hashes; // path -> lower-case hex, empty when unreadable
    QSet<QString> m_FailedPatches;
    int m_Total = 0;
    int m_Done = 0;
    bool m_CopyFailed = false; // an unchanged updater file could not be staged
};
