// Patches and containers for tests, made through the engine's public functions.
#include "testdownloads.h"

#include <deltapatch/container.h>
#include <deltapatch/ensemblegenerator.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// Reads the named file from the fixture directory the build defines; a file that cannot be opened
// gives an empty array, so callers test the result with isEmpty.
QByteArray fixture(const char *name)
{
    QFile file(QString(OV3_MACHO_FIXTURES) + "/" + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sha512Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

// Wraps both buffers as byte sources and generates the patch into a sink; any status other than
// STATUS_OK gives an empty array, which tells the caller that no patch was made.
QByteArray makePatch(const QByteArray &oldData, const QByteArray &newData)
{
    const auto source = [](const QByteArray &d) {
        return deltapatch::ByteSource(reinterpret_cast<const uint8_t *>(d.constData()), size_t(d.size()));
    };
    deltapatch::ByteSink patch;
    if (deltapatch::GenerateEnsemblePatch(source(oldData), source(newData), &patch)
        != deltapatch::PatchStatus::STATUS_OK)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(patch.data()), int(patch.length()));
}

// Packing works on paths, so the data goes first to a sibling '.plain' file; the plain file is
// removed whatever the packer returns. A failing mkpath, open or short write returns false before
// any packing.
bool packContainer(const QByteArray &data, const QString &path)
{
    const QString plain = path + ".plain";
    QFile file(plain);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly)
        || file.write(data) != data.size())
        return false;
    file.close();
    const bool ok = deltapatch::PackContainer(QFile::encodeName(plain).constData(),
                                              QFile::encodeName(path).constData(), false);
    QFile::remove(plain);
    return ok;
}
