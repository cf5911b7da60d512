// A label that opens a web address in the browser when clicked.
#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget* parent) : QLabel(parent)
{
}

void UrlClickLabel::setUrl(const QString& url)
{
    m_Url = url;
}

void UrlClickLabel::mousePressEvent(QMouseEvent*)
{
    if (!m_Url.isEmpty())
        QDesktopServices::openUrl(QUrl(m_Url));
}
