// How long a transfer may go without data before it counts as stalled.
#include "stalltimeout.h"

#include <QProcessEnvironment>

namespace {

const int DEFAULT_STALL_SECONDS = 16;
const int MIN_STALL_SECONDS = 2;

int readStallSeconds()
{
    bool ok = false;
    const int seconds =
        QProcessEnvironment::systemEnvironment().value("OV3_STALL_SECONDS").toInt(&ok);
    return ok && seconds >= MIN_STALL_SECONDS ? seconds : DEFAULT_STALL_SECONDS;
}

} // namespace

int stallSeconds()
{
    static const int seconds = readStallSeconds();
    return seconds;
}
