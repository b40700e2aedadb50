// SPDX-License-Identifier: MIT
#include "batchcommand.h"

#include "batch.h"
#include "checkoptions.h"

#include <QCommandLineParser>

namespace {

// Runs the batch subcommand: it reads the check settings from the parsed options, applies them to
// a session and hands its single argument to RunBatch. A failure before that ends as a usage
// error, with no line run.
class BatchCommand : public Command
{
public:
    QList<QCommandLineOption> Options() const override { return checkOptions.All(); }

    int Run(const QCommandLineParser& parser, const QStringList& arguments) override
    {
        if (arguments.size() != 1)
            return UsageError(QStringLiteral("batch"), QStringLiteral("batch takes one file of JSON Lines (- for standard input)"));
        CheckSettings settings;
        QString error;
        if (!ReadCheckSettings(parser, checkOptions, &settings, &error))
            return UsageError(QStringLiteral("batch"), error);
        // A local, so that it lives until RunBatch has returned.
        LibrarySession session;
        if (!session.Apply(settings, &error))
            return UsageError(QStringLiteral("batch"), error);
        return RunBatch(arguments.at(0));
    }

private:
    CheckOptions checkOptions;
};

} // namespace

std::unique_ptr<Command> MakeBatchCommand()
{
    return std::make_unique<BatchCommand>();
}
