// The work lists that connect the steps of an update session, and their element types.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A file to fetch from the server into the temporary directory.
struct FileData
{
    QString section; // directory on the server below the version directory
    QString name;    // file name on the server and in the temporary directory (may hold "/")
    QString sha512;  // expected hash of the downloaded file, hexadecimal
    quint64 size = 0; // expected size of the downloaded file
    // Set when this file is a patch: the whole file it saves fetching, in the same section,
    // fetched instead when the patch cannot be fetched intact.
    QString wholeName{};
    QString wholeSha512{};
    quint64 wholeSize = 0;

    bool isPatch() const { return !wholeName.isEmpty(); }
    // The whole file as a download of its own (empty name when this is no patch).
    FileData whole() const;
};

// A file to install from the temporary directory.
struct ReplaceData
{
    QString section;
    QString name;        // the manifest key: the downloaded file's name unless patchName is set
    QString sha512;      // expected hash of the installed result; empty for a 2-field entry
    quint64 size = 0;    // expected size of the installed result; 0 for a 2-field entry
    QString installName; // installed name when it differs from name, else empty
    QString patchName;   // the downloaded patch to apply to the installed file, else empty
    QString wholeSha512{}; // hash of the server file named by name, taken when the patch fails
    quint64 wholeSize = 0;

    // The server file named by name as a download, for installing the file without its patch.
    FileData whole() const;

    // The path below the installation directory: installName (or name) with prefix put in
    // front of its file-name part, below "SharedSupport/" for the section "common_client".
    // "a/b/c" with the prefix "p" gives "a/b/pc".
    QString installPath(const QString &prefix = QString()) const;
};

// A patch that turns one installed file into its new version; a candidate, not a work item.
struct PatchData
{
    QString section;
    QString name;         // the patch file's name on the server and in the temporary directory
    QString sha512;       // hash of the patch file
    quint64 size = 0;     // size of the patch file
    QString targetName;   // the installed name the patch produces
    QString sourceSha512; // hash of the installed file the patch applies to
    quint64 sourceSize = 0;
};

// An installed path to remove.
struct DeleteData
{
    QString path;           // relative to the installation directory
    bool recursive = false; // a directory goes with its contents
};

// A command to run before or after the installation is changed.
struct PrePostInstallData
{
    QString command;
    QStringList args;     // the installation directory already put in for its placeholder
    bool required = true; // a failure of a required command fails the session
};

// The five lists one session fills once (work-list compilation) and reads afterwards.
struct WorkLists
{
    QList<FileData> downloads;
    QList<ReplaceData> replacements;
    QList<DeleteData> deletions;
    QList<PrePostInstallData> preInstall;
    QList<PrePostInstallData> postInstall;

    // Empties all five lists.
    void clear();
};
