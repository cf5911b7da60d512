// Answers the message boxes a test provokes: records each box and clicks the chosen button.
#include "boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>

BoxAnswerer::BoxAnswerer(QMessageBox::StandardButton answer) : m_Answer(answer)
{
    connect(&m_Timer, &QTimer::timeout, this, &BoxAnswerer::onTick);
    // Polls every 5 ms, so boxes are answered while their own modal event loops run.
    m_Timer.start(5);
}

void BoxAnswerer::onTick()
{
    // Every visible box counts toward m_MostOpen, answered or not.
    int open = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(widget) && widget->isVisible())
            ++open;
    }
    m_MostOpen = qMax(m_MostOpen, open);
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The answered property keeps a box that is still visible after its click from being recorded
    // and clicked twice.
    if (!box || !box->isVisible() || box->property("answered").toBool())
        return;
    box->setProperty("answered", true);
    m_Seen << box->windowTitle() + "|" + box->text();
    QAbstractButton* button = box->button(m_Answer);
    if (!button && !box->buttons().isEmpty())
        button = box->buttons().first();
    if (button)
        button->click();
}
