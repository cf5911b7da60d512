// The table a build prints when it has published a release.
#pragma once

#include <QList>
#include <QString>

namespace release {

struct ReleasePlan;

// Files and bytes of the new build and its containers; for each old version the patches kept
// and what an installation of it downloads; deletions; the time taken.
QString summaryTable(const ReleasePlan& plan, const QList<int>& oldVersions, qint64 milliseconds);

// "12,345,678"
QString groupedNumber(qint64 value);

} // namespace release
