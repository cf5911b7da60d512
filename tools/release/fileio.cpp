// Whole-file reads, and writes that never leave a half-written file under the final name.
#include "fileio.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace release {

// Both a read error and a byte count that differs from the file's size fail, so a file that
// changes size while being read is reported, not half-read.
bool readWholeFile(const QString& path, QByteArray* data, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *data = file.readAll();
    if (file.error() != QFileDevice::NoError || data->size() != file.size()) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error,
                         WriteMode mode)
{
    // `exists` follows symbolic links, so a dangling link would look absent; testing `isSymLink`
    // too makes any link at `path` count as existing.
    if (mode != WriteMode::Replace && (QFileInfo::exists(path) || QFileInfo(path).isSymLink())) {
        *error = QStringLiteral("%1 exists already; it is never overwritten").arg(path);
        return false;
    }
    QSaveFile file(path);
    // The steps run in order and stop at the first failure. For NewSecret, the owner-only
    // permissions are set before any data is written. If anything fails before `commit`, the
    // temporary file is discarded and `path` stays as it was.
    const bool ok = file.open(QIODevice::WriteOnly) &&
                    (mode != WriteMode::NewSecret ||
                     file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) &&
                    file.write(data) == data.size() && file.commit();
    if (!ok)
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return ok;
}

} // namespace release
