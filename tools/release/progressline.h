// One progress line on stderr, drawn only when stderr is a terminal.
#pragma once

#include <QString>

namespace release {

class ProgressLine {
public:
    explicit ProgressLine(const QString& label);
    ~ProgressLine() { finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // "label: 12/40 (30%)"; callers draw at most ten times a second.
    void show(int done, int total);
    // Erases the line so that what follows starts on a clean line.
    void finish();

private:
    QString m_Label;
    bool m_Enabled = false;
    bool m_Drawn = false;
};

} // namespace release
