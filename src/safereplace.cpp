// File-system steps of the safe replacement, on plain POSIX calls so that nothing copies behind
// our back.
#include "safereplace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kBackupTag[] = "\\ov3::old";
const char kStagingTag[] = "\\ov3::new";

QString besideAs(const QString &destination, const char *tag)
{
    const QFileInfo fi(destination);
    // For example "/a/b/lib.so" with the backup tag gives "/a/b/.lib.so\ov3::old": hidden, in the
    // same directory.
    return fi.path() + "/." + fi.fileName() + QLatin1String(tag);
}

bool flushPath(const QString &path, int flags)
{
    // A descriptor opened read-only is enough for fsync.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc;
    // fsync is repeated while a signal interrupts it.
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    ::close(fd);
    return rc == 0;
}

} // namespace

QString SafeReplace::stagingPath(const QString &destination)
{
    return besideAs(destination, kStagingTag);
}

QString SafeReplace::backupPath(const QString &destination)
{
    return besideAs(destination, kBackupTag);
}

bool SafeReplace::isBackupPath(const QString &path)
{
    // Both conditions must hold: the name starts with a dot and the path ends with the tag.
    return QFileInfo(path).fileName().startsWith('.') && path.endsWith(QLatin1String(kBackupTag));
}

bool SafeReplace::isStagingPath(const QString &path)
{
    return QFileInfo(path).fileName().startsWith('.') && path.endsWith(QLatin1String(kStagingTag));
}

bool SafeReplace::removeStaged(const QString &staging)
{
    const QFileInfo fi(staging);
    const QString pieces = fi.fileName() + ".part-";
    const QDir dir = fi.dir();
    // Hidden is needed because every staging name, and so every piece, starts with a dot.
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.startsWith(pieces))
            QFile::remove(dir.filePath(name));
    }
    QFile::remove(staging);
    // The outcome rests only on what is left: a staging file that never existed counts as removed.
    return !occupied(staging);
}

bool SafeReplace::occupied(const QString &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link counts as occupied.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool SafeReplace::renameNoReplace(const QString &from, const QString &to)
{
    // rename itself would replace a file at to, hence the check beforehand.
    if (!occupied(from) || occupied(to))
        return false;
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

bool SafeReplace::renameOver(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

bool SafeReplace::linkNoReplace(const QString &from, const QString &to)
{
    // link fails when something is already at to, so it never replaces.
    return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

bool SafeReplace::sameFile(const QString &a, const QString &b)
{
    struct stat sa, sb;
    // Both device and inode must match; lstat compares the links themselves, not their targets.
    return ::lstat(QFile::encodeName(a).constData(), &sa) == 0
        && ::lstat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

bool SafeReplace::flushFile(const QString &path)
{
    return flushPath(path, O_RDONLY);
}

bool SafeReplace::flushDir(const QString &dir)
{
    return flushPath(dir, O_RDONLY | O_DIRECTORY);
}

int SafeReplace::modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return int(st.st_mode & 07777);
}

bool SafeReplace::setMode(const QString &path, int mode)
{
    // Reading the bits back makes a chmod that was not fully applied count as failure.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0
        && modeOf(path) == mode;
}

QString SafeReplace::refusal(const QString &destination)
{
    const QFileInfo fi(destination);
    // The link test comes first because isDir follows links.
    if (fi.isSymLink())
        return "it is a symbolic link";
    if (fi.isDir())
        return "it is a directory";
    if (fi.exists() && occupied(backupPath(destination)) && !sameFile(destination, backupPath(destination)))
        return QString("its backup name '%1' is taken").arg(backupPath(destination));
    return QString();
}
