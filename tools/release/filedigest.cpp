// Streams a file through SHA-512.
#include "filedigest.h"

#include <QCryptographicHash>
#include <QFile>

namespace release {

// On failure `*digest` is left unchanged, so callers that pre-size digests keep size -1 for that
// entry.
bool digestFile(const QString& path, FileDigest* digest, QString* error)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha512);
    // `addData` reads the device to its end; the `atEnd` test catches a read that stopped early
    // without reporting an error.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file) || !file.atEnd()) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    digest->sha512 = QString::fromLatin1(hash.result().toHex());
    digest->size = file.size();
    return true;
}

} // namespace release
