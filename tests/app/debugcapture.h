// Collects the application's debug and warning lines, from every thread, while it is alive.
#pragma once

#include <QMutex>
#include <QStringList>

#include <QtGlobal>

// Only one instance at a time collects: collect writes into the one last constructed, and any
// destructor stops all collecting.
class DebugCapture
{
public:
    // The previous handler is kept only to be reinstalled by the destructor; lines are not passed
    // on to it.
    DebugCapture() { s_Active = this, m_Previous = qInstallMessageHandler(collect); }
    ~DebugCapture()
    {
        qInstallMessageHandler(m_Previous);
        s_Active = nullptr;
    }

    // Returns a copy taken under the lock, so callers may read while other threads still log.
    QStringList lines() const
    {
        QMutexLocker lock(&m_Mutex);
        return m_Lines;
    }
    // Lines that start with prefix.
    QStringList linesStartingWith(const QString &prefix) const
    {
        QStringList out;
        for (const QString &line : lines())
            if (line.startsWith(prefix))
                out << line;
        return out;
    }
    void clear()
    {
        QMutexLocker lock(&m_Mutex);
        m_Lines.clear();
    }

private:
    static void collect(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        if (!s_Active)
            return;
        QMutexLocker lock(&s_Active->m_Mutex);
        s_Active->m_Lines << text;
    }

    inline static DebugCapture *s_Active = nullptr;
    QtMessageHandler m_Previous = nullptr;
    mutable QMutex m_Mutex;
    QStringList m_Lines;
};
