// SHA-512 of a whole file, streamed, as the lower-case hexadecimal text the manifest holds.
#include "filehash.h"

#include <QFile>

#include <tomcrypt.h>

bool sha512OfFile(const QString &path, QByteArray *hexHash, QString *error, qint64 chunkSize)
{
    QFile file(path);
    // Unbuffered: every piece goes straight from the kernel into the hashed buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("Could not open file %1 for reading").arg(path);
        return false;
    }
    const qint64 size = file.size();
    // LibTomCrypt's SHA-512 runs at about twice the speed of QCryptographicHash's, which feeds
    // its blocks byte by byte; an installation of gigabytes is hashed with it at every start.
    hash_state state;
    sha512_init(&state);
    QByteArray chunk(int(chunkSize), Qt::Uninitialized);
    qint64 total = 0;
    qint64 got = 0;
    bool hashed = true;
    while (hashed && (got = file.read(chunk.data(), chunkSize)) > 0) {
        hashed = sha512_process(&state, reinterpret_cast<const unsigned char *>(chunk.constData()),
                                static_cast<unsigned long>(got)) == CRYPT_OK;
        total += got;
    }
    unsigned char digest[64];
    hashed = sha512_done(&state, digest) == CRYPT_OK && hashed;
    // A file that changes its length while it is read is not the file that was meant.
    if (!hashed || got < 0 || total != size) {
        *error = QStringLiteral("could not read file %1 correctly").arg(path);
        return false;
    }
    *hexHash = QByteArray(reinterpret_cast<const char *>(digest), sizeof(digest)).toHex();
    return true;
}
