// SHA-512 of a whole file, streamed, as the lower-case hexadecimal text the manifest holds.
#include "filehash.h"

#include <QFile>
#include <QVector>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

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

QStringList sha512OfFiles(const QStringList &paths, int threads,
                          const std::function<void(int)> &onProgress)
{
    QVector<QString> hashes(paths.size());
    std::atomic<int> next{0};
    std::atomic<int> finished{0};
    // Each worker takes the next unclaimed file; no two write the same entry.
    auto work = [&](bool caller) {
        for (int i = next++; i < paths.size(); i = next++) {
            QByteArray hex;
            QString error;
            if (sha512OfFile(paths[i], &hex, &error))
                hashes[i] = QString::fromLatin1(hex);
            const int done = ++finished;
            if (caller && onProgress)
                onProgress(done);
        }
    };
    std::vector<std::thread> helpers;
    const int extra = qBound(0, threads - 1, paths.size() - 1);
    try {
        for (int t = 0; t < extra; ++t)
            helpers.emplace_back(work, false);
    } catch (const std::system_error &) {
        // Fewer threads than asked for only make it slower.
    }
    work(true);
    for (std::thread &helper : helpers)
        helper.join();
    return QStringList(hashes.begin(), hashes.end());
}
