// SPDX-License-Identifier: MIT
#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class QCommandLineParser;

// Exit status of vaviradur, the same for every command.
namespace ExitStatus {
constexpr int Ok = 0; // the check returned RSLT_OK, or the command did its work
constexpr int Failure = 1; // the tool could not do its own work: a server that cannot start, a failed write
constexpr int Usage = 2; // the command line was refused; nothing was sent
constexpr int OtherResult = 3; // the service answered with another result
constexpr int NoAnswer = 4; // no answer: network, TLS or time limit
constexpr int RateLimited = 5; // a batch stopped at the service's rate limit, lines left undone
constexpr int Interrupted = 130; // stopped by Ctrl-C or SIGTERM
} // namespace ExitStatus

// One command of vaviradur. Its options are parsed in a parser of their own, so its help
// shows them alone and an option of another command is refused.
class Command
{
public:
    virtual ~Command() = default;
    virtual QList<QCommandLineOption> Options() const = 0;
    // Runs with its parsed options and positional arguments; returns the exit status.
    virtual int Run(const QCommandLineParser& parser, const QStringList& arguments) = 0;
};

struct CommandEntry
{
    const char* name;
    const char* arguments; // what follows the options in the usage line
    const char* summary; // one line for the list of commands
    const char* description; // more lines for the command's own help; may be empty
    std::unique_ptr<Command> (*make)();
    QString (*leadingLine)() = nullptr; // a line before the description, made from tables; may be null
};

// Prints "vaviradur: <message> (see vaviradur help COMMAND)" and returns ExitStatus::Usage.
int UsageError(const QString& command, const QString& message);
