// Command-line grammar of ov3-release: the command table's entry type, parsing and help texts.
// Nothing here touches files.
#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <vector>

namespace release {

// A flag ("--skip-links") or an option with a value ("--key PRIVATE"), possibly repeated.
struct OptionSpec {
    QString name;      // with the leading "--"
    QString valueName; // empty for a flag
    bool required = false;
    bool repeatable = false;
    QString help;
};

struct ParsedArgs;
// A command's work: 0 on success; on failure it sets `error` (one line) and returns 1.
using CommandHandler = int (*)(const ParsedArgs& args, QString* error);

struct CommandSpec {
    QString name;
    QStringList positionals; // shown in the usage line; a last name ending in "..." takes 1 or more
    std::vector<OptionSpec> options;
    QString summary; // one line for the command list
    QString details; // paragraphs for the command's own --help
    CommandHandler handler = nullptr;
};

struct ParsedArgs {
    const CommandSpec* command = nullptr;
    bool help = false;
    std::map<QString, QStringList> values; // options given, each with its values in order
    QStringList positionals;

    bool flag(const QString& name) const { return values.count(name) != 0; }
    // The (last) value of an option, or an empty string.
    QString value(const QString& name) const;
    QStringList all(const QString& name) const;
};

// Parses the arguments that follow the command name. Returns false with a one-line reason in
// `error` when they do not fit the command; "-h"/"--help" anywhere before "--" wins.
bool parseCommandArgs(const CommandSpec& command, const QStringList& args, ParsedArgs* parsed,
                      QString* error);

// "ov3-release sign --key PRIVATE FILE..."
QString usageLine(const CommandSpec& command);
// Usage line, details and one line per option.
QString commandHelp(const CommandSpec& command);
// The tool's overview: usage and one line per command.
QString toolHelp(const std::vector<CommandSpec>& commands);

} // namespace release
