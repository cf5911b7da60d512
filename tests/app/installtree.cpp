// Test installation trees and their snapshots.
#include "installtree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

QList<TreeFile> sampleInstallation()
{
    // The link's content is a relative target, so Frameworks/QtCore resolves to the library beside
    // it; the library holds 70000 'q' bytes plus "core 1", and the 0444 and 0600 entries give
    // modes a snapshot has to reproduce.
    return {
        {"MacOS/ov3client_mac", "client version 1\n", 0755},
        {"Frameworks/libQt5Core.5.dylib", QByteArray(70000, 'q') + "core 1", 0755},
        {"Frameworks/QtCore", "libQt5Core.5.dylib", 0777, true},
        {"Resources/Grüße/straße.txt", "alte Straße\n", 0644},
        {"Resources/settings.cfg", "locked=1\n", 0444},
        {"Resources/empty", "", 0600},
    };
}

bool writeTree(const QString &root, const QList<TreeFile> &files)
{
    for (const TreeFile &f : files) {
        const QString path = root + "/" + f.path;
        if (!QDir().mkpath(QFileInfo(path).path()))
            return false;
        if (f.link) {
            if (!QFile::link(QString::fromUtf8(f.content), path))
                return false;
            // A link skips chmod, which would act on the file the link points to, so the entry's
            // mode is not applied to the link itself.
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(f.content) != f.content.size())
            return false;
        file.close();
        // The mode is set only after the content is written and closed, so a 0444 entry such as
        // settings.cfg can still be filled.
        if (::chmod(QFile::encodeName(path).constData(), mode_t(f.mode)) != 0)
            return false;
    }
    return true;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList snapshot(const QString &root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        // lstat describes a link itself rather than its target; an entry that cannot be examined
        // is left out.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        // The path loses root and its slash, and the mode without type bits prints in octal:
        // settings.cfg gives "Resources/settings.cfg 444 file " and its hash.
        QString line = path.mid(root.size() + 1) + QString(" %1 ").arg(st.st_mode & 07777, 0, 8);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink adds no terminating zero, so only its n bytes are used; a failure (-1) is
            // clamped to an empty target.
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            line += "link " + QString::fromUtf8(target, int(qMax<ssize_t>(n, 0)));
        } else if (S_ISDIR(st.st_mode)) {
            line += "dir";
        } else {
            line += "file " + QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256).toHex();
        }
        lines << line;
    }
    // Sorting removes the dependence on iteration order, so snapshots compare line by line.
    lines.sort();
    return lines;
}

// SIGXFSZ is ignored so a write past the limit fails with an error instead of terminating the
// process.
FileSizeLimit::FileSizeLimit(quint64 bytes)
{
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is saved and changed; the hard limit stays, so the destructor can raise
    // the soft one back.
    m_OldSoft = limit.rlim_cur;
    limit.rlim_cur = rlim_t(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = rlim_t(m_OldSoft);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}
