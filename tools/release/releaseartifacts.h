// Makes the containers and patches a release plan names, on every core.
#pragma once

#include <QString>

namespace release {

struct ReleasePlan;

// Writes every container and patch below `stageDir` (section/key) and records their digests in
// the plan. A patch is kept only when it is at most 7/8 of its file's container; the others are
// removed again. Output does not depend on the number of cores.
bool makeArtifacts(ReleasePlan* plan, const QString& stageDir, QString* error);

// Where the plan puts a server file below a version directory.
QString serverPath(const QString& versionDir, const QString& section, const QString& key);

} // namespace release
