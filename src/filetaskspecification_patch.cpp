// Background task that writes a new file from an installed file and a downloaded patch.
#include "filetaskspecification_patch.h"

#include "filefuncpatch.h"

#include <QDebug>

// FileReplaceTaskSpecification passes the installed file as both source and destination; the patch
// path travels as the base's second input.
FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList *rollback,
                                                         const QString &source,
                                                         const QString &patch,
                                                         const QString &destination,
                                                         QObject *parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not patch '%1' to '%2'").arg(source, destination),
                              rollback, source, patch, destination, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch" << "srcFile:" << source << "patchFile:" << patch
             << "dstFile:" << destination;
}

ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    // Each call builds a new worker from the installed file, the patch (m_Second) and the
    // destination.
    return new FileFuncPatch(m_Source, m_Second, m_Destination);
}
