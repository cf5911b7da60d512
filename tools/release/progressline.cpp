// Redraws a single terminal line in place with a carriage return.
#include "progressline.h"

#include <unistd.h>

#include <cstdio>

namespace release {

// File descriptor 2 is stderr; whether it is a terminal is checked once, at construction.
ProgressLine::ProgressLine(const QString& label) : m_Label(label), m_Enabled(isatty(2) != 0) {}

void ProgressLine::show(int done, int total)
{
    if (!m_Enabled || total <= 0)
        return;
    const QString text =
        QStringLiteral("%1: %2/%3 (%4%)").arg(m_Label).arg(done).arg(total).arg(done * 100 / total);
    // The carriage return goes back to column 0 and ESC[K clears the old text to the end of the
    // line.
    std::fprintf(stderr, "\r\033[K%s", text.toLocal8Bit().constData());
    std::fflush(stderr);
    m_Drawn = true;
}

void ProgressLine::finish()
{
    // The line is erased only when something was drawn, so output that is not a terminal gets no
    // escape codes.
    if (m_Drawn)
        std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    m_Drawn = false;
}

} // namespace release
