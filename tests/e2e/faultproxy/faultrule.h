// One fault of the fault-injecting proxy: which requests it hits and how it spoils the answer.
#pragma once

#include <QString>
#include <QStringList>

struct FaultRule {
    enum Kind { Manifest, Signature, Container, Patch, Versions, Any };
    enum Fault { NotFound, ServerError, Stall, Drip, Reset, Length, Corrupt };

    Kind kind = Any;
    QString pathPart; // the request path must also contain this (empty: any path)
    Fault fault = NotFound;
    qint64 arg = 0;   // bytes before a stall or reset, bytes per second of a drip, length offset,
                      // offset of the corrupted byte (-1: the middle)
    int times = -1;   // requests it spoils before it lets them pass (-1: all)
    QString text;     // the rule as written, for the log

    // Parses KIND[@TEXT]=FAULT[:N][/TIMES]; on failure returns false and says why in error.
    static bool parse(const QString &text, FaultRule &rule, QString &error);
    // Reads one rule per line (blank lines and lines starting with # ignored).
    static bool parseLines(const QStringList &lines, QList<FaultRule> &rules, QString &error);
    // Whether a request for path is of this rule's kind and contains its path part.
    bool matches(const QString &path) const;
};

// The kind of file a request path asks for, by the names a release uses.
FaultRule::Kind kindOfPath(const QString &path);
