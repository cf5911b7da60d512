// The root task: its steps in order with their weights, in both modes.
#include "appshelltestenv.h"
#include "maintaskspecification.h"
#include "testtasks.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// For clientUpdate 1 the root task replaces and then deletes files after downloading; for 0 a
// single UpdateSelfUnzip step takes the place of both, and each mode's first message names what is
// being updated.
TEST(MainTaskSpecificationTest, StepsOfEachModeInOrder)
{
    ensureApplication();
    struct Case {
        int clientUpdate;
        QStringList steps; // class name and weight
    } cases[] = {
        {1,
         {"IniDownloadTaskSpecification 0.1", "MakeDownloadReplaceListTaskSpecification 0.05",
          "DownloadFileListTaskSpecification 0.4", "PrePostInstallListTaskSpecification 0.1",
          "FileReplaceListTaskSpecification 0.4", "FileDeleteListTaskSpecification 0.05",
          "PrePostInstallListTaskSpecification 0.1"}},
        {0,
         {"IniDownloadTaskSpecification 0.1", "MakeDownloadReplaceListTaskSpecification 0.05",
          "DownloadFileListTaskSpecification 0.4", "PrePostInstallListTaskSpecification 0.1",
          "UpdateSelfUnzipTaskSpecification 0.4", "PrePostInstallListTaskSpecification 0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientUpdate);
        QTemporaryDir temp;
        Configuration config;
        config.m_ClientUpdate = c.clientUpdate;
        config.m_Version = 1234;
        config.m_TempDir = temp.path();
        config.m_InstallDir = temp.path() + "/install/";
        QNetworkAccessManager network;
        MainTaskSpecification task(&network, &config, nullptr, 1.0);
        QStringList messages;
        QObject::connect(&task, &TaskSpecification::message, [&](QString m) { messages << m; });
        task.execute();

        QStringList steps;
        // children() keeps creation order, and qobject_cast drops children that are not task
        // specifications, so the list gives the steps in the order the root task made them.
        for (QObject* child : task.children()) {
            if (auto* step = qobject_cast<TaskSpecification*>(child))
                steps << QString("%1 %2").arg(step->metaObject()->className()).arg(step->weight());
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(messages.value(0), QString("Starting update process for ") +
                                         (c.clientUpdate ? "client" : "updater"));
        // Cancelling and draining workers and events before the iteration ends keeps running steps
        // from outliving the temporary directory, configuration and network manager declared in
        // the loop body; the state check shows the session had not completed.
        task.cancel();
        waitForWorkersAndEvents();
        EXPECT_NE(task.taskState(), TaskSpecification::TASK_FINISHED);
    }
}
