// Answers the message boxes a test provokes: records each box and clicks the chosen button.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

class BoxAnswerer : public QObject
{
    Q_OBJECT
public:
    // Clicks answer in every box that opens from now on (the box's first button when it has no
    // such button).
    explicit BoxAnswerer(QMessageBox::StandardButton answer);

    // "title|text" of every box answered, in order.
    QStringList m_Seen;
    // The most boxes that were open at the same time.
    int m_MostOpen = 0;

private slots:
    void onTick();

private:
    QMessageBox::StandardButton m_Answer;
    QTimer m_Timer;
};
