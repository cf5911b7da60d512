// The root task of an update session: every step in order, and the work lists they share.
#pragma once

#include "composedtaskspecification.h"
#include "worklists.h"

class Configuration;
class QNetworkAccessManager;

class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // nam and config are borrowed; the work lists start empty and belong to this task.
    MainTaskSpecification(QNetworkAccessManager* nam, Configuration* config, QObject* parent,
                          qreal weight);

    // Runs the steps one after another: manifest, work lists, downloads, pre-install commands,
    // then the client's files (step two) or the new updater (step one), then post-install
    // commands. The first failure ends the session.
    void execute() override;
    // Drops the steps of the last run and empties the work lists.
    void reset() override;

    // The root task of the program's sessions, in the form the engine makes it.
    static TaskSpecification* create(QNetworkAccessManager* nam, Configuration* config,
                                     QObject* parent);

    const WorkLists& workLists() const { return m_Lists; }

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager* m_Network;
    Configuration* m_Config;
    WorkLists m_Lists;
};
