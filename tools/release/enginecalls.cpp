// Calls into the engine's public entry points with UTF-8 paths.
#include "enginecalls.h"

#include <QFile>

#include <deltapatch/container.h>
#include <deltapatch/ensemble.h>
#include <deltapatch/ensemblegenerator.h>
#include <deltapatch/patchstatus.h>

namespace release {
namespace {

// Gives both the numeric status and the engine's name for it, so a failure reads as e.g. "status N
// (NAME)".
QString statusText(deltapatch::PatchStatus status)
{
    return QStringLiteral("status %1 (%2)")
        .arg(int(status))
        .arg(deltapatch::PatchStatusName(status));
}

} // namespace

bool packFile(const QString& in, const QString& out, QString* error)
{
    // The byte arrays from `encodeName` are temporaries whose data lives until the end of the full
    // expression, which covers the engine call. The comma expression sets the reason and returns
    // false.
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
    // Any status other than STATUS_OK is a failure, and its reason names both input paths and the
    // status.
    const deltapatch::PatchStatus status = deltapatch::GenerateEnsemblePatchFiles(
        QFile::encodeName(oldPath).constData(), QFile::encodeName(newPath).constData(),
        QFile::encodeName(out).constData());
    if (status != deltapatch::STATUS_OK)
        return *error = QStringLiteral("could not make the patch from %1 to %2: %3")
                            .arg(oldPath, newPath, statusText(status)),
               false;
    return true;
}

bool applyPatch(const QString& oldPath, const QString& patch, const QString& out, QString* error)
{
    // As for `makePatch`, only STATUS_OK counts as success; the message names the patch first,
    // then the file it was applied to.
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
