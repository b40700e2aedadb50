// SPDX-License-Identifier: MIT
#include "democommand.h"

#include "checkoptions.h"
#include "demo.h"

#include <QCommandLineParser>

namespace {

// The demo makes its own hosts, CA and credentials; only --log and --json apply.
class DemoCommand : public Command
{
public:
    QList<QCommandLineOption> Options() const override { return {checkOptions.log, checkOptions.json}; }

    int Run(const QCommandLineParser& parser, const QStringList& arguments) override
    {
        if (!arguments.isEmpty())
            return UsageError(QStringLiteral("demo"), QStringLiteral("demo takes no arguments"));
        // Past this check an empty path handed to RunDemo can only mean that --log was not given,
        // since --log with an empty value ends here as a usage error.
        if (parser.isSet(checkOptions.log) && parser.value(checkOptions.log).isEmpty())
            return UsageError(QStringLiteral("demo"), QStringLiteral("--log needs a file name"));
        return RunDemo(parser.isSet(checkOptions.json), parser.value(checkOptions.log));
    }

private:
    // Options() hands out these objects and Run() looks the same ones up, so both use the same
    // option names.
    CheckOptions checkOptions;
};

} // namespace

std::unique_ptr<Command> MakeDemoCommand()
{
    return std::make_unique<DemoCommand>();
}
