// A label that opens a web address in the browser when clicked.
#pragma once

#include <QLabel>
#include <QString>

class UrlClickLabel : public QLabel
{
    Q_OBJECT
public:
    explicit UrlClickLabel(QWidget* parent = nullptr);

    // The address a click opens; nothing opens while it is empty.
    void setUrl(const QString& url);
    QString url() const { return m_Url; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_Url;
};
