// Runs independent jobs on every core, with a progress line on a terminal.
#pragma once

#include <QString>

#include <functional>

namespace release {

// One job: true on success, else false with a one-line reason.
using Job = std::function<bool(int index, QString* error)>;

// Runs job(0) … job(count - 1) on one thread per core. Every job is run even when one fails,
// so that the reason reported (that of the failed job with the lowest index) does not depend on
// timing. `label` names the work on the progress line, which is drawn on stderr only when it is
// a terminal and erased at the end.
bool runParallel(const QString& label, int count, const Job& job, QString* error);

} // namespace release
