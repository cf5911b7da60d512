// Background task that copies a downloaded file through zlib's gzip reader.
#include "fileunpacktaskspecification_zip.h"

#include "fileunpackfunc_zip.h"

// rollback may be null, and then nothing is journalled.
FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList *rollback,
                                                                 const QString &source,
                                                                 const QString &destination,
                                                                 QObject *parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not unzip '%1' to '%2'").arg(source, destination),
                              rollback, source, destination, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    // The worker copies source to destination through the gzip reader and removes the destination
    // itself on failure.
    return new FileUnpackFunc_Zip(m_Source, m_Destination);
}
