// Background task that decodes a downloaded compressed file container.
#include "fileunpacktaskspecification_lzma2.h"

#include "fileunpackfunc_lzma2.h"

// No bound until acceptOnlyPlainUpTo() is called; rollback may be null, and then nothing is
// journalled.
FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *rollback,
                                                                     const QString &source,
                                                                     const QString &destination,
                                                                     QObject *parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not unpack '%1' to '%2'").arg(source, destination),
                              rollback, source, destination, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    // The bound is copied into the worker when it is created, so acceptOnlyPlainUpTo() must come
    // before that to apply.
    return new FileUnpackFunc_lzma2(m_Source, m_Destination, m_MaxBytes);
}
