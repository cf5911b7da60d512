// The updater's message boxes, which an unattended run never shows.
#include "messageboxes.h"

#include <QDebug>
#include <QProcessEnvironment>

bool MessageBoxes::isUnattended()
{
    // Only exactly "1" counts: unset, "true" or "yes" all leave the boxes shown.
    return QProcessEnvironment::systemEnvironment().value("OV3_UNATTENDED") == QLatin1String("1");
}

QMessageBox::StandardButton MessageBoxes::critical(QWidget* parent, const QString& title,
                                                   const QString& text,
                                                   QMessageBox::StandardButton button)
{
    if (isUnattended()) {
        qWarning() << "Unattended, not shown:" << title << text;
        // The caller gets its only button back as if it had been clicked, so the code waiting on
        // it goes on unchanged.
        return button;
    }
    return QMessageBox::critical(parent, title, text, button);
}

QMessageBox::StandardButton MessageBoxes::question(QWidget* parent, const QString& title,
                                                   const QString& text,
                                                   QMessageBox::StandardButton defaultButton)
{
    if (isUnattended()) {
        qWarning() << "Unattended, answered No:" << title << text;
        // No is returned whatever defaultButton is, so an unattended run never agrees to what a
        // question asks.
        return QMessageBox::No;
    }
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 defaultButton);
}
