// Test environment of the session engine and the window: the shell's private directories plus
// a root task that the test ends as it needs.
#pragma once

#include "appshelltestenv.h"
#include "testtasks.h"
#include "updateengine.h"

#include <QPointer>
#include <QSettings>

#include <ostream>

// Lets test failures show Qt strings and lists.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join("\", \"").toStdString() << ']';
}

class SessionTest : public AppShellTest
{
protected:
    void SetUp() override
    {
        AppShellTest::SetUp();
        UpdateEngine::setRootTaskFactory([this](QNetworkAccessManager*, Configuration*,
                                                QObject* parent) {
            m_Task = new TestLeafTask("root", &m_Log, parent, 1.0);
            m_Task->m_StopOnCancel = true;
            return m_Task.data();
        });
    }

    void TearDown() override
    {
        UpdateEngine::setRootTaskFactory(nullptr);
        runPendingEvents();
        AppShellTest::TearDown();
    }

    // A configuration that is ready for a session of the given step and target version.
    static void makeReady(Configuration& config, int step, int version)
    {
        config.m_ClientUpdate = step;
        config.m_ClientType = productName(step);
        config.m_Version = version;
        config.m_Ready = true;
    }

    // A directory orvane_temp_<n> of this case's temporary directory, as a session makes it.
    QString makeSessionDir(int n) const
    {
        const QString dir = m_Tmp + "/orvane_temp_" + QString::number(n);
        QDir().mkpath(dir);
        return dir;
    }

    static void writeInstallIni(const QString& group, const QString& key, const QVariant& value)
    {
        QSettings settings(installIni(), QSettings::IniFormat);
        settings.setValue(group + "/" + key, value);
    }

    static QVariant readInstallIni(const QString& key)
    {
        return QSettings(installIni(), QSettings::IniFormat).value(key);
    }

    QPointer<TestLeafTask> m_Task;
    QStringList m_Log;
};
