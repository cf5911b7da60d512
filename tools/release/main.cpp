// ov3-release: picks the command from the table below and runs it.
#include <QCoreApplication>
#include <QTextStream>

#include "commandline.h"
#include "commandtable.h"

namespace {

using release::CommandSpec;

// First exact match in table order; null for an unknown command.
const CommandSpec* findCommand(const QString& name)
{
    for (const CommandSpec& command : release::commandTable()) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

// `context` is either empty or "COMMAND: ", so every line reads "ov3-release: [COMMAND: ]reason".
int fail(const QString& context, const QString& reason, int code)
{
    QTextStream(stderr) << "ov3-release: " << context << reason << "\n";
    return code;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Drops the program name, leaving the command name and its arguments.
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return fail(QString(), "no command given (try --help)", 2);
    const QString name = args.takeFirst();
    // "help" is taken as a command word only in first place; after a command, only "-h" and
    // "--help" ask for help.
    if (name == QLatin1String("--help") || name == QLatin1String("-h") ||
        name == QLatin1String("help")) {
        QTextStream(stdout) << release::toolHelp(release::commandTable());
        return 0;
    }
    const CommandSpec* command = findCommand(name);
    if (!command)
        return fail(QString(), QStringLiteral("unknown command '%1' (try --help)").arg(name), 2);
    release::ParsedArgs parsed;
    QString error;
    // Errors in the command line exit with 2, matching the exit statuses that `toolHelp`
    // describes.
    if (!release::parseCommandArgs(*command, args, &parsed, &error))
        return fail(name + ": ", error + QStringLiteral(" (try ov3-release %1 --help)").arg(name),
                    2);
    if (parsed.help) {
        QTextStream(stdout) << release::commandHelp(*command);
        return 0;
    }
    const int code = command->handler(parsed, &error);
    // A handler's non-zero code is passed through unchanged, and its reason is printed with the
    // command name in front.
    return code == 0 ? 0 : fail(name + ": ", error, code);
}
