// Worker side of a patch task: applies a downloaded patch to an installed file.
#include "filefuncpatch.h"

#include "applyensemblepatch.h"

#include <QDebug>

FileFuncPatch::FileFuncPatch(const QString &source, const QString &patch,
                             const QString &destination)
    : SlowFileOpFunc(source, patch, destination)
{
}

bool FileFuncPatch::run()
{
    return patchFile(m_Source, m_Second, m_Destination);
}

bool FileFuncPatch::patchFile(const QString &src, const QString &patch, const QString &dst)
{
    const bool ok = ApplyEnsemblePatch(src.toUtf8().constData(), patch.toUtf8().constData(),
                                       dst.toUtf8().constData());
    qDebug() << "Patch result" << ok;
    return ok;
}
