// SHA-512 of installed files, one at a time and several side by side, against Qt's own hash.
#include "filehash.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Writes random bytes and returns their lowercase hex SHA-512, computed by Qt. It returns an empty
// string when the file cannot be created or written in full. Random content gives every file a
// different hash.
QString writeFile(const QString &path, qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != size)
        return QString();
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

TEST(FileHash, ManyFilesMatchOneByOneWhateverTheThreads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    QStringList paths;
    QStringList expected;
    // Sizes around the read piece (256 KiB), and the files that cannot be read.
    const qint64 sizes[] = {0, 1, 256 * 1024 - 1, 256 * 1024, 256 * 1024 + 1, 3 * 1024 * 1024};
    for (qint64 size : sizes) {
        paths << QStringLiteral("%1/f%2").arg(root).arg(size);
        expected << writeFile(paths.last(), size);
        ASSERT_FALSE(expected.last().isEmpty());
    }
    // A link to f1 hashes like its target, so it expects the same value.
    ASSERT_TRUE(QFile::link(paths[1], root + "/link"));
    paths << root + "/link";
    expected << expected[1];
    // A missing path, a link whose target is gone, and a directory cannot be read, so each expects
    // an empty string.
    ASSERT_TRUE(QFile::link(root + "/gone", root + "/dangling"));
    ASSERT_TRUE(QDir(root).mkdir("sub"));
    paths << root + "/missing" << root + "/dangling" << root + "/sub";
    expected << QString() << QString() << QString();
    for (int i = 0; i < 20; ++i) {
        paths << QStringLiteral("%1/many%2").arg(root).arg(i);
        expected << writeFile(paths.last(), 4096 * i + 7);
    }

    // The list has 30 paths in all, so 64 threads means more threads than files.
    for (int threads : {1, 2, 4, 64}) {
        QList<int> seen;
        const QStringList got =
            sha512OfFiles(paths, threads, [&](int finished) { seen << finished; });
        EXPECT_EQ(got, expected) << threads << " threads";
        // The caller reports only the files it hashed itself, in rising counts.
        for (int i = 1; i < seen.size(); ++i)
            EXPECT_LT(seen[i - 1], seen[i]) << threads << " threads";
        for (int finished : qAsConst(seen))
            EXPECT_LE(finished, paths.size());
        if (threads == 1) {
            // With one thread the caller hashes every file itself, so it reports once per path.
            EXPECT_EQ(seen.size(), paths.size());
        }
        QByteArray one;
        QString error;
        // paths[5] is the 3 MiB file. The hash comes back as hex bytes, which are compared with
        // the hex string from writeFile.
        ASSERT_TRUE(sha512OfFile(paths[5], &one, &error));
        EXPECT_EQ(QString::fromLatin1(one), expected[5]);
    }
    // An empty list gives an empty result. No callback is passed here.
    EXPECT_TRUE(sha512OfFiles({}, 4).isEmpty());
}

} // namespace
