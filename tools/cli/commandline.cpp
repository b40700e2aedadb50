// SPDX-License-Identifier: MIT
#include "commandline.h"

#include "batchcommand.h"
#include "checkkinds.h"
#include "command.h"
#include "comparecommand.h"
#include "configcommand.h"
#include "consoleoutput.h"
#include "democommand.h"
#include "emulatorcommand.h"
#include "legacycommand.h"
#include "librarysession.h"
#include "livecommand.h"

#include <QCommandLineParser>
#include <QSet>

#include <openssl/crypto.h>

#include <csignal>
#include <cstdlib>

#ifdef VAVIRADUR_CURL_TRANSPORT
#include <curl/curl.h>
#endif
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// {"check":"compare"|"compare-tc3"|..., "urlA", "urlB", ...}, from the table of kinds.
QString BatchLineHelp()
{
    // Both texts go into one arg() call, so a %1 or %2 inside the table's own words would not be
    // substituted a second time.
    return QStringLiteral("Each line: {\"check\":%1, %2}.").arg(CheckKindWords(QStringLiteral("|"), QStringLiteral("|")), CheckKindLineMembers());
}

// The commands, in the order the help lists them.
const CommandEntry kCommands[] = {
    {"compare", "URL_A URL_B", "compare two faces (CompareFace, signed parameters or TC3)",
     "The two image urls go to the service as they are given.", MakeCompareCommand},
    {"live", "URL", "liveness check of the face in one image", "", MakeLiveCommand},
    {"legacy", "BODY | --body-file FILE", "legacy face comparison; the body is sent as given",
     "BODY is the request body, usually JSON with appid and the image urls.", MakeLegacyCommand},
    {"batch", "FILE|-", "JSON Lines of checks in, JSON Lines of results out",
     "FILE - reads standard input. Lines are read as they come and their checks started at once;\n"
     "each result goes out as soon as it is known (completion order), one JSON object with its\n"
     "\"line\", \"check\", \"hash\" of the line and \"attempts\", to standard output or appended to\n"
     "the --resume file. Bad lines, progress and the closing summary go to standard error.\n"
     "Ctrl-C or SIGTERM: no new line is taken, the checks in flight finish (a second one abandons\n"
     "them), finished results and the summary are written, exit status 130.",
     MakeBatchCommand, BatchLineHelp},
    {"config", "show", "the settings a check would use and where each comes from; the key masked",
     "Each setting comes from its option, else the environment, else the profile (section [NAME]\n"
     "of the configuration file, --profile NAME, default \"default\"), else the built-in default.",
     MakeConfigCommand},
    {"demo", "", "every kind of check against an emulator of its own", "", MakeDemoCommand},
    {"emulator", "", "run the service emulator in the foreground until Ctrl-C",
     "Prints its ports, hosts, CA file and credentials (never the key) as \"name: value\" lines,\n"
     "then \"running; stop with Ctrl-C\". Stops on Ctrl-C or SIGTERM, prints \"stopped\", exits 0.\n"
     "Outcome words in image urls choose the answer: see tools/emulator/README.md.",
     MakeEmulatorCommand},
};

const char* const kExitStatus =
    "Exit status:\n"
    "  0    the check returned RSLT_OK (batch: every line did), or the command did its work\n"
    "  1    the tool could not do its own work (an emulator that cannot start, a failed write)\n"
    "  2    usage error; nothing was sent\n"
    "  3    the service answered with another result\n"
    "  4    no answer: network, TLS or time limit\n"
    "  130  interrupted\n";

// Exact, case-sensitive match. The pointer refers to the static table, so it stays valid for the
// whole run; null means there is no such command, and the callers turn that into a usage error.
const CommandEntry* FindCommand(const QString& name)
{
    for (const CommandEntry& entry : kCommands) {
        if (name == QLatin1String(entry.name))
            return &entry;
    }
    return nullptr;
}

// Taken from the table, so "help", which Dispatch handles itself, is not in the list.
QStringList CommandNames()
{
    QStringList names;
    for (const CommandEntry& entry : kCommands)
        names << QLatin1String(entry.name);
    return names;
}

// A plain option: parsing only records it, and Dispatch decides whose help to print. CommandHelp
// adds it too, so that it shows up in the option table.
QCommandLineOption HelpOption()
{
    return {QStringList{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};
}

// Known to the first pass only, which answers it before it looks for a command: "compare
// --version" prints the versions and runs no check.
QCommandLineOption VersionOption()
{
    return {QStringLiteral("version"), QStringLiteral("Show the versions of vaviradur, Qt, OpenSSL and libcurl.")};
}

// Everything after --secret-key, wherever it stands, and the key from the environment.
QStringList SecretsIn(const QStringList& arguments)
{
    // Empty when the variable is not set; HideInErrors drops empty texts.
    QStringList secrets{qEnvironmentVariable("TENCENTCLOUD_SECRET_KEY")};
    // Works on the raw arguments, because a parser's error text can already quote them.
    // "--secret-key abc" gives the next argument, "--secret-key=abc" the rest of the same one.
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // A key typed after the single-dash spelling is hidden as well. When the option is the
        // last argument there is nothing to take, and the size test keeps at(i + 1) in range.
        if ((argument == QLatin1String("--secret-key") || argument == QLatin1String("-secret-key")) && i + 1 < arguments.size())
            secrets << arguments.at(i + 1);
        // Only the prefix is cut, so later equals signs stay part of the key: "--secret-key=ab=c"
        // gives "ab=c".
        for (const QLatin1String prefix : {QLatin1String("--secret-key="), QLatin1String("-secret-key=")}) {
            if (argument.startsWith(prefix))
                secrets << argument.mid(prefix.size());
        }
    }
    return secrets;
}

QString OptionName(const QString& name)
{
    // The parser reports names without dashes: "h" becomes "-h", "cloud-host" becomes
    // "--cloud-host".
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

QString UsageLine(const CommandEntry& entry)
{
    QString line = QStringLiteral("Usage: vaviradur %1 [options]").arg(QLatin1String(entry.name));
    // demo and emulator have an empty arguments text; the test spares their usage line a trailing
    // space.
    if (*entry.arguments)
        line += QLatin1Char(' ') + QLatin1String(entry.arguments);
    return line;
}

// Lets Qt lay out the option table and puts the command's own usage line, summary and description
// around it. The command object made here only lends its options and is never run.
QString CommandHelp(const CommandEntry& entry)
{
    QCommandLineParser parser;
    parser.addOption(HelpOption());
    parser.addOptions(entry.make()->Options());
    const QString qtHelp = parser.helpText();
    QString help = UsageLine(entry) + QStringLiteral("\n\n");
    QString summary = QLatin1String(entry.summary);
    // The summary in the table must not be empty, since at(0) needs a first character.
    summary[0] = summary.at(0).toUpper();
    help += summary + QStringLiteral(".\n");
    if (entry.leadingLine)
        help += entry.leadingLine() + QLatin1Char('\n');
    if (*entry.description)
        help += QLatin1String(entry.description) + QLatin1Char('\n');
    // Qt's help text begins with a usage line of its own, so only the part from the options
    // heading on is kept. If the heading is not found, for instance because Qt's texts are
    // translated, the help goes out without the table.
    const int options = qtHelp.indexOf(QLatin1String("\nOptions:\n"));
    if (options >= 0)
        help += qtHelp.mid(options);
    return help + QLatin1Char('\n') + QLatin1String(kExitStatus);
}

QString GlobalHelp()
{
    QString help = QStringLiteral("Usage: vaviradur COMMAND [options] [arguments]\n\n"
                                  "Face checks through the VAViradur library, and a local emulator of the service.\n\n"
                                  "Commands:\n");
    // Names are padded to ten characters so that the summaries line up: "emulator" has eight
    // letters and gets two spaces, then the one in the format.
    for (const CommandEntry& entry : kCommands)
        help += QStringLiteral("  %1 %2\n").arg(QString::fromLatin1(entry.name).leftJustified(10), QLatin1String(entry.summary));
    // "help" has no entry in kCommands, so its line is added by hand with the same padding.
    help += QStringLiteral("  %1 %2\n").arg(QStringLiteral("help").leftJustified(10), QStringLiteral("COMMAND: the usage and options of COMMAND"));
    help += QStringLiteral("\nOptions:\n"
                           "  -h, --help     Show this help; with a command, that command's help.\n"
                           "  --version      Show the versions of vaviradur, Qt, OpenSSL and libcurl.\n"
                           "\nEnvironment:\n"
                           "  TENCENTCLOUD_APP_ID, TENCENTCLOUD_SECRET_ID, TENCENTCLOUD_SECRET_KEY\n"
                           "                 credentials when no option gives them\n"
                           "  VAVIRADUR_CONFIG_DIR\n"
                           "                 the folder of config.ini (the profiles), in place of the platform's\n\n");
    return help + QLatin1String(kExitStatus);
}

QString VersionText()
{
    QString text = QStringLiteral("vaviradur %1\n").arg(QStringLiteral(VAVIRADUR_VERSION));
    text += QStringLiteral("library %1\n").arg(QStringLiteral(VAVIRADUR_VERSION));
    // qVersion() is the Qt loaded at run time, QT_VERSION_STR the one compiled against; the two
    // can differ with shared libraries.
    text += QStringLiteral("Qt %1 (built with %2)\n").arg(QLatin1String(qVersion()), QStringLiteral(QT_VERSION_STR));
    text += QStringLiteral("%1\n").arg(QLatin1String(OpenSSL_version(OPENSSL_VERSION)));
#ifdef VAVIRADUR_CURL_TRANSPORT
    text += QStringLiteral("libcurl %1\n").arg(QLatin1String(curl_version_info(CURLVERSION_NOW)->version));
#else
    text += QStringLiteral("libcurl: not used (Qt's HTTP transport)\n");
#endif
    return text;
}

// Runs inside a signal handler, where locks and memory allocation are off limits. That rules out
// PrintError and the other Qt helpers and leaves a raw write to descriptor 2.
void OnInterrupt(int)
{
    static const char message[] = "\nvaviradur: interrupted\n";
#ifdef _WIN32
    // sizeof counts the terminating null, hence the minus one.
    _write(2, message, sizeof message - 1);
#else
    const ssize_t written = write(2, message, sizeof message - 1);
    (void)written;
#endif
    // _Exit skips static destructors and atexit handlers, which could wait for a lock that the
    // interrupted thread still holds. Standard output loses nothing by it once WriteOut has
    // returned, because WriteOut flushes.
    std::_Exit(ExitStatus::Interrupted);
}

} // namespace

// An empty command name sends the reader to the global help instead of a command's own. The
// message may quote parser errors, since PrintError blanks out the registered secrets.
int UsageError(const QString& command, const QString& message)
{
    const QString see = command.isEmpty() ? QStringLiteral("vaviradur --help") : QStringLiteral("vaviradur help ") + command;
    PrintError(QStringLiteral("%1 (see %2)").arg(message, see));
    return ExitStatus::Usage;
}

namespace {

// Finds the command in a tolerant first pass, then parses again with that command's options alone
// and runs it. Every return before Run is help, the versions or a usage error.
int Dispatch(const QStringList& arguments)
{
    const QCommandLineOption help = HelpOption();
    const QCommandLineOption version = VersionOption();

    // First pass: every option of every command is known, so that option values are not
    // taken for the command's name. Errors wait for the second pass.
    QCommandLineParser first;
    first.addOptions({help, version});
    // Commands can share options, and addOption() refuses a name it already has, so each is added
    // once under its last name ("help" in h, help). The first definition met decides here whether
    // the option takes a value, so commands sharing a name have to agree on that.
    QSet<QString> known{QStringLiteral("help"), QStringLiteral("version")};
    for (const CommandEntry& entry : kCommands) {
        for (const QCommandLineOption& option : entry.make()->Options()) {
            if (!known.contains(option.names().constLast())) {
                known.insert(option.names().constLast());
                first.addOption(option);
            }
        }
    }
    // With "--secret-key K compare A B" the positional arguments are compare, A and B; were the
    // option unknown here, K would be taken for the command.
    first.parse(arguments);
    if (first.isSet(version)) {
        WriteOut(VersionText());
        return ExitStatus::Ok;
    }
    QStringList positional = first.positionalArguments();
    if (positional.isEmpty()) {
        // Only a help option without a command is answered here; with a command it waits for the
        // second pass, which prints that command's help.
        if (first.isSet(help)) {
            WriteOut(GlobalHelp());
            return ExitStatus::Ok;
        }
        return UsageError(QString(), QStringLiteral("a command is needed: ") + CommandNames().join(QStringLiteral(", ")));
    }
    // Positional arguments are never echoed: a misplaced key could be among them.
    const QString name = positional.takeFirst();
    if (name == QLatin1String("help")) {
        if (positional.isEmpty()) {
            WriteOut(GlobalHelp());
            return ExitStatus::Ok;
        }
        // Anything but exactly one name is treated like an unknown one, so "help compare live"
        // gets the same refusal as a misspelt command.
        const CommandEntry* entry = positional.size() == 1 ? FindCommand(positional.first()) : nullptr;
        if (!entry)
            return UsageError(QString(), QStringLiteral("help takes one command: ") + CommandNames().join(QStringLiteral(", ")));
        WriteOut(CommandHelp(*entry));
        return ExitStatus::Ok;
    }
    const CommandEntry* entry = FindCommand(name);
    if (!entry)
        return UsageError(QString(), QStringLiteral("unknown command; the commands are ") + CommandNames().join(QStringLiteral(", ")));

    // Second pass: the command's own options only.
    const std::unique_ptr<Command> command = entry->make();
    QCommandLineParser parser;
    parser.addOption(help);
    parser.addOptions(command->Options());
    // An option that belongs to another command got through the first pass and is caught here.
    // Only the first unknown name is reported; other errors, such as a missing value, use Qt's own
    // text.
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return UsageError(name, QStringLiteral("%1 is not an option of %2").arg(OptionName(unknown.first()), name));
        return UsageError(name, parser.errorText());
    }
    // Tested before Run, so that asking for help works without the command's required arguments.
    if (parser.isSet(help)) {
        WriteOut(CommandHelp(*entry));
        return ExitStatus::Ok;
    }
    QStringList commandArguments = parser.positionalArguments();
    // The command's own name is still the first positional argument; Run expects only what follows
    // it.
    commandArguments.removeFirst();
    // Installed just before Run, so a command that needs a gentler stop can put its own handlers
    // in place of these.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
#ifndef _WIN32
    // A closed pipe is reported as a failed write, not by a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return command->Run(parser, commandArguments);
}

} // namespace

// Registers the secrets before anything can print an error, runs the command, then checks whether
// its output really got out. A failed write outranks the command's status: a check that returned 0
// but whose result never reached standard output ends with 1.
int RunCommandLine(const QStringList& arguments)
{
    HideInErrors(SecretsIn(arguments));
    const int status = Dispatch(arguments);
    const QString outputError = StdoutError();
    if (!outputError.isEmpty()) {
        PrintError(QStringLiteral("cannot write to standard output: ") + outputError);
        return ExitStatus::Failure;
    }
    // Looked at only when standard output was fine, so at most one of the two write errors is
    // reported.
    if (LogWriteFailed()) {
        PrintError(QStringLiteral("cannot write to the --log file"));
        return ExitStatus::Failure;
    }
    return status;
}
