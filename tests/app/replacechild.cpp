// Runs one file replacement in a process of its own, so that tests can kill it at any moment:
//   replacechild TEMPDIR INSTALLDIR LIST.json
// LIST.json is an array of {"section","name","sha512","installName","patchName"}. Exit code 0
// when the replacement finished, 3 when it failed, 2 on bad arguments.
#include "configuration.h"
#include "filereplacelisttaskspecification.h"
#include "worklists.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace {

QList<ReplaceData> readList(const QString &path)
{
    QFile file(path);
    QList<ReplaceData> list;
    if (!file.open(QIODevice::ReadOnly))
        return list;
    for (const QJsonValue &v : QJsonDocument::fromJson(file.readAll()).array()) {
        const QJsonObject o = v.toObject();
        ReplaceData r;
        r.section = o.value("section").toString();
        r.name = o.value("name").toString();
        r.sha512 = o.value("sha512").toString();
        r.installName = o.value("installName").toString();
        r.patchName = o.value("patchName").toString();
        list << r;
    }
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: replacechild TEMPDIR INSTALLDIR LIST.json\n");
        return 2;
    }
    Configuration config;
    config.m_TempDir = args[1];
    config.m_InstallDir = args[2] + "/";
    const QList<ReplaceData> list = readList(args[3]);
    FileReplaceListTaskSpecification task(&list, &config, nullptr, 1.0);
    QObject::connect(&task, &TaskSpecification::finished, &app, [] { QCoreApplication::exit(0); });
    QObject::connect(&task, &TaskSpecification::canceled, &app, [] { QCoreApplication::exit(3); });
    QObject::connect(&task, &TaskSpecification::message, &app,
                     [](const QString &text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
    QTimer::singleShot(0, &task, [&task] { task.execute(); });
    return app.exec();
}
