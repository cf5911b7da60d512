// SHA-512 of a whole file, streamed, as the lower-case hexadecimal text the manifest holds.
#include "filehash.h"

#include <QCryptographicHash>
#include <QFile>

bool sha512OfFile(const QString &path, QByteArray *hexHash, QString *error, qint64 chunkSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Could not open file %1 for reading").arg(path);
        return false;
    }
    const qint64 size = file.size();
    QCryptographicHash hash(QCryptographicHash::Sha512);
    QByteArray chunk(int(chunkSize), Qt::Uninitialized);
    qint64 total = 0;
    qint64 got = 0;
    while ((got = file.read(chunk.data(), chunkSize)) > 0) {
        hash.addData(chunk.constData(), int(got));
        total += got;
    }
    // A file that changes its length while it is read is not the file that was meant.
    if (got < 0 || total != size) {
        *error = QStringLiteral("could not read file %1 correctly").arg(path);
        return false;
    }
    *hexHash = hash.result().toHex();
    return true;
}
