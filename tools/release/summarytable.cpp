// Formats the closing table of a build in fixed-width columns.
#include "summarytable.h"

#include "releaseplan.h"

namespace release {
namespace {

QString row(const QString& what, const QString& files, const QString& bytes)
{
    return QStringLiteral("%1 %2 %3\n").arg(what, -22).arg(files, 7).arg(bytes, 16);
}

QString countRow(const QString& what, int files, qint64 bytes)
{
    return row(what, QString::number(files), groupedNumber(bytes));
}

// What an installation of `version` fetches: nothing for an unchanged file, the kept patch
// from its content, else the container.
void downloadsFrom(const ReleasePlan& plan, int version, int* files, qint64* bytes)
{
    for (const FilePlan& file : plan.files) {
        if (file.unchangedSince.contains(version))
            continue;
        const PatchPlan* patch = nullptr;
        for (const PatchPlan& p : file.patches) {
            if (p.fromVersions.contains(version))
                patch = &p;
        }
        ++*files;
        *bytes += patch && patch->kept ? patch->patch.size : file.container.size;
    }
}

} // namespace

QString groupedNumber(qint64 value)
{
    QString digits = QString::number(value);
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, ',');
    return digits;
}

QString summaryTable(const ReleasePlan& plan, const QList<int>& oldVersions, qint64 milliseconds)
{
    qint64 full = 0, packed = 0;
    for (const FilePlan& file : plan.files) {
        full += file.installed.size;
        packed += file.container.size;
    }
    QString text = row(QString(), "files", "bytes");
    text += countRow("new build", plan.files.size(), full);
    text += countRow("containers", plan.files.size(), packed);
    for (int version : oldVersions) {
        int kept = 0, files = 0;
        qint64 patchBytes = 0, download = 0;
        for (const FilePlan& file : plan.files) {
            for (const PatchPlan& patch : file.patches) {
                if (patch.kept && patch.fromVersions.contains(version))
                    ++kept, patchBytes += patch.patch.size;
            }
        }
        downloadsFrom(plan, version, &files, &download);
        text += countRow(QStringLiteral("patches from %1").arg(version), kept, patchBytes);
        text += countRow(QStringLiteral("download from %1").arg(version), files, download);
    }
    text += row("deletions", QString::number(plan.deletions.size()), QString());
    text += row("time", QString(), QString::number(milliseconds / 1000.0, 'f', 1) + " s");
    return text;
}

} // namespace release
