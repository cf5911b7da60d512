// The updater's message boxes, which an unattended run never shows.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

class MessageBoxes
{
public:
    // True when the environment variable OV3_UNATTENDED is 1: nobody is there to answer a box.
    static bool isUnattended();

    // Shows a critical box with the one given button and returns it. Unattended, the text only
    // goes to the log and the button is returned at once.
    static QMessageBox::StandardButton critical(QWidget* parent, const QString& title,
                                                const QString& text,
                                                QMessageBox::StandardButton button = QMessageBox::Ok);
    // Asks a Yes/No question and returns the answer. Unattended, the text goes to the log and
    // the answer is No.
    static QMessageBox::StandardButton question(QWidget* parent, const QString& title,
                                                const QString& text,
                                                QMessageBox::StandardButton defaultButton =
                                                    QMessageBox::NoButton);
};
