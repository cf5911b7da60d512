// Parses a command's arguments against its table entry and formats the help texts.
#include "commandline.h"

namespace release {
namespace {

// Linear search by exact name, so "--key" and "--key=" differ; the returned pointer points into
// `command.options` and stays valid as long as `command` does, and null means the option is
// unknown.
const OptionSpec* findOption(const CommandSpec& command, const QString& name)
{
    for (const OptionSpec& option : command.options) {
        if (option.name == name)
            return &option;
    }
    return nullptr;
}

// A command takes one or more of its last positional only when that name ends in "...", as
// "FILE..." does.
bool variadic(const CommandSpec& command)
{
    return !command.positionals.isEmpty() && command.positionals.last().endsWith("...");
}

// Takes the option at args[*i] (and its value), advancing *i past what it used.
bool takeOption(const CommandSpec& command, const QStringList& args, int* i, ParsedArgs* parsed,
                QString* error)
{
    // The value is split off at the first '=', so "--key=a=b" gives the name "--key" and the value
    // "a=b"; since every argument reaching here starts with '-', any '=' present is past index 0.
    QString name = args[*i];
    QString value;
    const int equals = name.indexOf('=');
    const bool inlineValue = equals > 0;
    if (inlineValue) {
        value = name.mid(equals + 1);
        name = name.left(equals);
    }
    const OptionSpec* option = findOption(command, name);
    if (!option) {
        *error = QStringLiteral("unknown option %1").arg(name);
        return false;
    }
    // A flag refuses an inline value. A valued option given without '=' takes the next argument,
    // even one that starts with '-'.
    if (option->valueName.isEmpty()) {
        if (inlineValue) {
            *error = QStringLiteral("%1 takes no value").arg(name);
            return false;
        }
    } else if (!inlineValue) {
        if (*i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value (%2)").arg(name, option->valueName);
            return false;
        }
        // Advancing the caller's index here makes its loop's own ++i step past the value as well
        // as the option.
        value = args[++*i];
    }
    // operator[] creates the entry, so a flag is stored with one empty value and `flag()` then
    // reports it as given; a second use of a non-repeatable option is refused.
    QStringList& values = parsed->values[name];
    if (!values.isEmpty() && !option->repeatable) {
        *error = QStringLiteral("%1 given more than once").arg(name);
        return false;
    }
    values.append(value);
    return true;
}

// Runs only after every argument is read; required options are tested by presence alone.
bool checkCounts(const CommandSpec& command, const ParsedArgs& parsed, QString* error)
{
    for (const OptionSpec& option : command.options) {
        if (option.required && !parsed.flag(option.name)) {
            *error = QStringLiteral("%1 %2 is required").arg(option.name, option.valueName);
            return false;
        }
    }
    // A variadic last positional still counts once, so it needs at least one argument. For "check"
    // (want 1), no positional gives "missing SERVERDIR/NUMBER", and three name the second as
    // unexpected.
    const int want = command.positionals.size();
    const int got = parsed.positionals.size();
    if (got < want || (got > want && !variadic(command))) {
        *error = got < want
                     ? QStringLiteral("missing %1").arg(command.positionals[got])
                     : QStringLiteral("unexpected argument '%1'").arg(parsed.positionals[want]);
        return false;
    }
    return true;
}

} // namespace

// A repeated option yields its final value; a flag yields an empty string, as does an option never
// given.
QString ParsedArgs::value(const QString& name) const
{
    auto it = values.find(name);
    return it == values.end() || it->second.isEmpty() ? QString() : it->second.last();
}

QStringList ParsedArgs::all(const QString& name) const
{
    auto it = values.find(name);
    return it == values.end() ? QStringList() : it->second;
}

// A lone "-" is a positional. After "--" everything, even "--help", is positional. Help returns
// before `checkCounts`, so missing required options do not block it; on an error, `parsed` keeps
// what was read so far.
bool parseCommandArgs(const CommandSpec& command, const QStringList& args, ParsedArgs* parsed,
                      QString* error)
{
    parsed->command = &command;
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (optionsEnded || !arg.startsWith('-') || arg == QLatin1String("-")) {
            parsed->positionals.append(arg);
        } else if (arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            parsed->help = true;
            return true;
        } else if (!takeOption(command, args, &i, parsed, error)) {
            return false;
        }
    }
    return checkCounts(command, *parsed, error);
}

// Required options appear bare and the others in brackets, and repeatable ones get "...", e.g.
// "ov3-release check --key KEY [--installed CONTENTS...] SERVERDIR/NUMBER".
QString usageLine(const CommandSpec& command)
{
    QString line = QStringLiteral("ov3-release ") + command.name;
    for (const OptionSpec& option : command.options) {
        QString text = option.name;
        if (!option.valueName.isEmpty())
            text += ' ' + option.valueName;
        if (option.repeatable)
            text += QStringLiteral("...");
        line += ' ' + (option.required ? text : '[' + text + ']');
    }
    for (const QString& name : command.positionals)
        line += ' ' + name;
    return line;
}

// The negative field width left-aligns the option's head in 22 columns; the help option is listed
// last for every command, even one with no options.
QString commandHelp(const CommandSpec& command)
{
    QString text = QStringLiteral("usage: ") + usageLine(command) + "\n\n" + command.details + "\n";
    if (!command.options.empty())
        text += QStringLiteral("\noptions:\n");
    for (const OptionSpec& option : command.options) {
        QString head = option.name;
        if (!option.valueName.isEmpty())
            head += ' ' + option.valueName;
        text += QStringLiteral("  %1  %2\n").arg(head, -22).arg(option.help);
    }
    text +=
        QStringLiteral("  %1  %2\n").arg(QStringLiteral("-h, --help"), -22).arg("show this help");
    return text;
}

// Command names are left-aligned in 9 columns so the summaries line up.
QString toolHelp(const std::vector<CommandSpec>& commands)
{
    QString text =
        QStringLiteral("usage: ov3-release COMMAND [ARGS...]\n\n"
                       "Makes, signs and checks the files of an update release.\n\ncommands:\n");
    for (const CommandSpec& command : commands)
        text += QStringLiteral("  %1  %2\n").arg(command.name, -9).arg(command.summary);
    text += QStringLiteral(
        "\n'ov3-release COMMAND --help' describes a command. Exit status: 0 on success, 1 when\n"
        "the work fails (one line on stderr says why), 2 for a command line not understood.\n");
    return text;
}

} // namespace release
