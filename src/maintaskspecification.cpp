// The root task of an update session: every step in order, and the work lists they share.
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"
#include "updateselfunziptaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* nam, Configuration* config,
                                             QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Network(nam), m_Config(config)
{
}

// Gives each new root the full weight 1.0; nam and config are passed on to every step it builds.
TaskSpecification* MainTaskSpecification::create(QNetworkAccessManager* nam,
                                                  Configuration* config, QObject* parent)
{
    return new MainTaskSpecification(nam, config, parent, 1.0);
}

void MainTaskSpecification::execute()
{
    emit message(QString("Starting update process for ") +
                 (m_Config->m_ClientUpdate ? "client" : "updater"));
    makeSubtasksAndStart();
}

// The steps keep pointers into m_Lists, so the lists are emptied in place rather than replaced,
// and the steps are dropped first so that the next execute() builds a fresh set around the emptied
// lists.
void MainTaskSpecification::reset()
{
    deleteSubTasks();
    m_Lists.clear();
    ComposedTaskSpecification::reset();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    // The later steps get pointers into lists that step two fills; each reads its list when
    // it starts.
    addSubTask(new IniDownloadTaskSpecification(m_Network, m_Config, this, 0.1));
    // Step two is the only one handed the whole WorkLists; every later step gets one member of it.
    // Weights sum to 1.2 in a client session (0.1 + 0.05 + 0.4 + 0.1 + 0.4 + 0.05 + 0.1) and 1.15
    // in an updater session.
    addSubTask(new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Lists, this, 0.05));
    addSubTask(new DownloadFileListTaskSpecification(&m_Lists.downloads, m_Network, m_Config,
                                                     this, 0.4));
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.preInstall, m_Config, this, 0.1));
    // Client mode replaces the installed files from the replacement list and then runs the
    // deletions; updater mode hands the same replacement list to the self-unzip step and adds no
    // deletion step.
    if (m_Config->m_ClientUpdate) {
        auto *replace =
            new FileReplaceListTaskSpecification(&m_Lists.replacements, m_Config, this, 0.4);
        replace->setNetworkManager(m_Network);
        addSubTask(replace);
        addSubTask(new FileDeleteListTaskSpecification(&m_Lists.deletions, m_Config, this, 0.05));
    } else {
        auto *stage =
            new UpdateSelfUnzipTaskSpecification(&m_Lists.replacements, m_Config, this, 0.4);
        stage->setNetworkManager(m_Network);
        addSubTask(stage);
    }
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.postInstall, m_Config, this, 0.1));
    startSubTasks();
}
