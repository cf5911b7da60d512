// The application's entry to the patch engine: applies one ensemble patch and logs its status.
#include "applyensemblepatch.h"

#include <deltapatch/ensemble.h>
#include <deltapatch/patchstatus.h>

#include <QDebug>

namespace {

// What a failure status means to someone reading the log; null when the status says enough.
const char *explain(int status)
{
    switch (status) {
    case deltapatch::STATUS_BAD_MAGIC:
        return "Not a delta patch";
    case deltapatch::STATUS_BAD_VERSION:
        return "Wrong version patch";
    case deltapatch::STATUS_BAD_HEADER:
        return "Corrupt patch";
    case deltapatch::STATUS_STREAM_ERROR:
        return "Stream error (likely out of memory or disk space)";
    case deltapatch::STATUS_DISASSEMBLY_FAILED:
        return "Disassembly failed (could be because of memory issues)";
    default:
        return nullptr;
    }
}

} // namespace

bool ApplyEnsemblePatch(const char *oldPath, const char *patchPath, const char *newPath)
{
    const int status = deltapatch::ApplyEnsemblePatchFiles(oldPath, patchPath, newPath);
    qDebug() << "ApplyEnsemblePatch status =" << status << QString::fromUtf8(oldPath)
             << QString::fromUtf8(patchPath) << QString::fromUtf8(newPath);
    if (status == deltapatch::STATUS_OK)
        return true;
    if (const char *text = explain(status))
        qDebug().noquote() << text;
    return false;
}
