// Calls into the engine's public entry points with UTF-8 paths.
#include "enginecalls.h"

#include <QFile>
#include <QFileInfo>

#include <deltapatch/container.h>
#include <deltapatch/ensemble.h>
#include <deltapatch/ensemblegenerator.h>
#include <deltapatch/patchstatus.h>
#include <deltapatch/streams.h>

#include "fileio.h"

namespace release
{
namespace
{

// The engine maps its inputs and cannot map an empty file. The container of no bytes is the
// header (whose checksum of nothing is 0xFFFFFFFF), the plain directive and an LZMA2 blob of
// nothing: property byte 0, size 0 and the end-of-stream byte.
bool packEmpty(const QString& out, QString* error)
{
    deltapatch::ByteSink sink;
    const uint8_t emptyBlob[] = {0, 0, 0};
    const bool ok = deltapatch::WriteContainerHeader(&sink, 0xFFFFFFFFu) &&
                    sink.writeVarint32(deltapatch::DIRECTIVE_PLAIN) &&
                    sink.write(emptyBlob, sizeof(emptyBlob));
    if (!ok)
        return *error = QStringLiteral("out of memory"), false;
    return writeFileAtomically(
        out, QByteArray(reinterpret_cast<const char*>(sink.data()), int(sink.length())), error);
}

QString statusText(deltapatch::PatchStatus status)
{
    return QStringLiteral("status %1 (%2)")
        .arg(int(status))
        .arg(deltapatch::PatchStatusName(status));
}

// Maps the whole file; an empty file maps to nothing.
bool mapFile(QFile* file, const uchar** data, QString* error)
{
    if (!file->open(QIODevice::ReadOnly))
        return *error =
                   QStringLiteral("cannot read %1: %2").arg(file->fileName(), file->errorString()),
               false;
    *data = file->size() ? file->map(0, file->size()) : nullptr;
    if (file->size() && !*data)
        return *error = QStringLiteral("cannot map %1").arg(file->fileName()), false;
    return true;
}

} // namespace

bool packFile(const QString& in, const QString& out, QString* error)
{
    if (QFileInfo(in).size() == 0)
        return packEmpty(out, error);
    if (!deltapatch::PackContainer(QFile::encodeName(in).constData(),
                                   QFile::encodeName(out).constData(), true))
        return *error = QStringLiteral("could not pack %1").arg(in), false;
    return true;
}

bool unpackFile(const QString& in, const QString& out, QString* error)
{
    if (!deltapatch::UnpackContainer(QFile::encodeName(in).constData(),
                                     QFile::encodeName(out).constData()))
        return *error = QStringLiteral("%1 does not unpack").arg(in), false;
    return true;
}

bool makePatch(const QString& oldPath, const QString& newPath, const QString& out, QString* error)
{
    QFile oldFile(oldPath), newFile(newPath);
    const uchar *oldData = nullptr, *newData = nullptr;
    if (!mapFile(&oldFile, &oldData, error) || !mapFile(&newFile, &newData, error))
        return false;
    deltapatch::ByteSink patch;
    const deltapatch::PatchStatus status = deltapatch::GenerateEnsemblePatch(
        deltapatch::ByteSource(oldData, size_t(oldFile.size())),
        deltapatch::ByteSource(newData, size_t(newFile.size())), &patch);
    if (status != deltapatch::STATUS_OK)
        return *error = QStringLiteral("could not make the patch from %1 to %2: %3")
                            .arg(oldPath, newPath, statusText(status)),
               false;
    return writeFileAtomically(
        out,
        QByteArray::fromRawData(reinterpret_cast<const char*>(patch.data()), int(patch.length())),
        error);
}

bool applyPatch(const QString& oldPath, const QString& patch, const QString& out, QString* error)
{
    const deltapatch::PatchStatus status = deltapatch::ApplyEnsemblePatchFiles(
        QFile::encodeName(oldPath).constData(), QFile::encodeName(patch).constData(),
        QFile::encodeName(out).constData());
    if (status != deltapatch::STATUS_OK)
        return *error = QStringLiteral("%1 does not apply to %2: %3")
                            .arg(patch, oldPath, statusText(status)),
               false;
    return true;
}

} // namespace release
