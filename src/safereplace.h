// Names and file-system steps for replacing an installed file so that its path never holds a
// partly written file.
#pragma once

#include <QString>

class SafeReplace
{
public:
    // Where new content for destination is written before it is renamed into place: beside it,
    // so that the rename stays on one file system and is atomic.
    static QString stagingPath(const QString &destination);
    // The name the old destination is renamed to while it is replaced, in the same directory.
    // Manifest keys cannot hold a backslash and manifest fields cannot hold "::", so no file of
    // an update can ever have this name (or the staging name).
    static QString backupPath(const QString &destination);
    static bool isBackupPath(const QString &path);
    static bool isStagingPath(const QString &path);
    // Removes a staging file and the pieces a writer killed while filling it may have left
    // beside it ("<staging>.part-..."); true when nothing of it is left.
    static bool removeStaged(const QString &staging);

    // True when something is at path, a dangling symbolic link included.
    static bool occupied(const QString &path);
    // Renames from to to, only when nothing is at to; never falls back to copying.
    static bool renameNoReplace(const QString &from, const QString &to);
    // Renames from onto to in one step, replacing a file there: to never goes missing.
    static bool renameOver(const QString &from, const QString &to);
    // Gives the file at from the second name to, only when nothing is at to.
    static bool linkNoReplace(const QString &from, const QString &to);
    // True when both paths name the same file (one of them a hard link of the other).
    static bool sameFile(const QString &a, const QString &b);
    // Flushes a written file's content to the disk.
    static bool flushFile(const QString &path);
    // Flushes a directory, so that renames and creations in it survive a power loss.
    static bool flushDir(const QString &dir);
    // The permission bits of path (not following a link), or -1 when nothing is there.
    static int modeOf(const QString &path);
    static bool setMode(const QString &path, int mode);

    // Why destination cannot be replaced ("it is a directory", ...), or empty when it can. A
    // backup that is the destination itself (linked by a killed run) does not stand in the way.
    static QString refusal(const QString &destination);
};
