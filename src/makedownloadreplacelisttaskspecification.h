// Background task that compiles the session's work lists from the product manifest.
#pragma once

#include "asynctaskspecification.h"
#include "worklists.h"

class Configuration;

class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // Borrows the configuration and the main task's work lists (target), which it fills only
    // when the compilation succeeds.
    MakeDownloadReplaceListTaskSpecification(Configuration *config, WorkLists *target,
                                             QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
    // On success copies the five compiled lists into the target, then ends as a background
    // task does; on failure the target stays as it was.
    void runDone(bool ok) override;

private:
    Configuration *m_Config;
    WorkLists *m_Target;
    WorkLists m_Lists;
};
