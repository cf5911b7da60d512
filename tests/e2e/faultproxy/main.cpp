// faultproxy: an HTTP proxy for tests that spoils chosen answers of the update server.
#include "faultproxy.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>
#include <QTimer>

#include <csignal>

namespace {

// Text printed by --help above the option list.
const char *const DESCRIPTION = R"(Serves plain HTTP GET requests on 127.0.0.1 by fetching the same path from
the upstream server, and spoils the answers that a rule names.

A rule is KIND[@TEXT]=FAULT[:N][/TIMES]:
  KIND   manifest (*.ini._lzma2_), signature (*.sig), container (other *._lzma2_),
         patch (*._patch_), versions (*/ov3-client-2) or any;
         @TEXT: the path must also contain TEXT.
  FAULT  404, 500        answer with that status instead
         stall:N         send the head and N bytes of the body, then nothing more
         drip:N          send the body at N bytes per second
         reset:N         send the head and N bytes of the body, then reset the connection
         length:D        announce the body's length plus D (D may be negative)
         corrupt[:N]     flip the byte at offset N (default: the middle), same length
  /TIMES spoil only the first TIMES matching requests, then let them pass.
The first matching rule applies. Every request is logged with what was done to it.)";

// Without --fault the list stays empty and this succeeds. It is also reached with --control, since
// main rejects both together, so the proxy then starts with no fixed rules.
bool readRules(const QCommandLineParser &parser, QList<FaultRule> &rules, QString &error)
{
    return FaultRule::parseLines(parser.values("fault"), rules, error);
}

void writePortFile(const QString &path, quint16 port)
{
    // QSaveFile writes a temporary file and renames it on commit. A reader polling the file sees
    // either no file or the whole port. If open fails, nothing is written and the proxy still
    // runs.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::number(port) + "\n");
        file.commit();
    }
}

// Ends the proxy once the owner process is gone, so that no proxy outlives its test.
void watchOwner(qint64 owner)
{
    auto *timer = new QTimer(QCoreApplication::instance());
    // Signal 0 only tests whether the process exists. Just ESRCH ends the proxy, so a process that
    // exists but refuses the signal (EPERM) keeps it running.
    QObject::connect(timer, &QTimer::timeout, [owner] {
        if (kill(pid_t(owner), 0) != 0 && errno == ESRCH)
            QCoreApplication::exit(0);
    });
    // Polls every 500 ms. The timer is parented to the application and lives until it exits.
    timer->start(500);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(DESCRIPTION);
    parser.addHelpOption();
    parser.addOptions({
        {"upstream", "The server to fetch from, e.g. http://127.0.0.1:8080.", "URL"},
        {"port", "Port to listen on (default: a free one).", "PORT", "0"},
        {"port-file", "Write the port listened on into FILE once listening.", "FILE"},
        {"fault", "A rule (repeatable); not with --control.", "RULE"},
        {"control", "Read the rules from FILE, one a line, afresh for every request; a "
                    "missing or empty file means no faults.", "FILE"},
        {"log", "Append the request log to FILE instead of stderr.", "FILE"},
        {"owner", "End when process PID has ended.", "PID"},
    });
    parser.process(app);
    QTextStream err(stderr);
    QList<FaultRule> rules;
    QString error;
    // Usage errors return exit code 2. A failure to listen returns 1.
    if (!parser.isSet("upstream"))
        error = "--upstream is required";
    else if (parser.isSet("fault") && parser.isSet("control"))
        error = "--fault and --control exclude each other";
    else
        readRules(parser, rules, error);
    if (!error.isEmpty()) {
        err << "faultproxy: " << error << "\n";
        return 2;
    }
    FaultProxy proxy(parser.value("upstream"), rules, parser.value("control"), parser.value("log"));
    // A port that is not a number parses as 0, which listen treats as "a free one".
    if (!proxy.listen(quint16(parser.value("port").toUInt()), error)) {
        err << "faultproxy: cannot listen: " << error << "\n";
        return 1;
    }
    // Written only after listen succeeds, so with port 0 the file holds the port actually chosen.
    if (parser.isSet("port-file"))
        writePortFile(parser.value("port-file"), proxy.port());
    if (parser.isSet("owner"))
        watchOwner(parser.value("owner").toLongLong());
    // Runs until the watcher ends it or the process is killed. The proxy on the stack lives that
    // long.
    return app.exec();
}
