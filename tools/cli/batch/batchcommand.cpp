// SPDX-License-Identifier: MIT
#include "batchcommand.h"

#include "batchrunner.h"
#include "checkoptions.h"
#include "librarysession.h"

#include <QCommandLineParser>

namespace {

// Offers the batch options next to those of a single check, and turns the parsed command line into
// the settings of one batch run. Run() tests the values one after another and returns a usage
// error at the first bad one, before any library session exists. Only then does it read the check
// settings, apply them to a session and hand over to RunBatch, whose status it returns. The option
// members serve twice, for registering with the parser and for looking values up, so both must use
// the same objects or names.
class BatchCommand : public Command
{
public:
    QList<QCommandLineOption> Options() const override
    {
        // Results are JSON Lines already: --json is the default form here, taken so that the
        // options of a single check carry over to a batch, and its help says so.
        QList<QCommandLineOption> options = checkOptions.All();
        // Swapped in place rather than appended: the parser refuses a second option under a name
        // it already has.
        for (QCommandLineOption& option : options) {
            if (option.names() == checkOptions.json.names())
                option = json;
        }
        return options + QList<QCommandLineOption>{concurrency, rate, retries, backoff, giveUpAfter, resume, rerunFailed};
    }

    int Run(const QCommandLineParser& parser, const QStringList& arguments) override
    {
        const QString name = QStringLiteral("batch");
        if (arguments.size() != 1)
            return UsageError(name, QStringLiteral("batch takes one file of JSON Lines (- for standard input)"));
        BatchOptions batch;
        batch.input = arguments.at(0);
        // One stream cannot supply both: whichever reader came first would consume the other's
        // input.
        if (batch.input == QLatin1String("-") && parser.isSet(checkOptions.secretKeyFile)
            && parser.value(checkOptions.secretKeyFile) == QLatin1String("-"))
            return UsageError(name, QStringLiteral("the batch and --secret-key-file cannot both read standard input"));
        bool ok = false;
        // toInt() takes the whole text or fails, so "8x" clears ok. Without the option, value()
        // returns its default, which goes through the same test.
        batch.concurrency = parser.value(concurrency).toInt(&ok);
        if (!ok || batch.concurrency < 1 || batch.concurrency > kMaxConcurrency)
            return UsageError(name, QStringLiteral("--concurrency takes a number from 1 to %1").arg(kMaxConcurrency));
        batch.retries = parser.value(retries).toInt(&ok);
        if (!ok || batch.retries < 0 || batch.retries > 100)
            return UsageError(name, QStringLiteral("--retries takes a number from 0 to 100"));
        // A base above the cap would be cut to it from the first retry on, so it is refused here.
        // 0 is allowed and means retries without a wait.
        batch.backoffMs = parser.value(backoff).toInt(&ok);
        if (!ok || batch.backoffMs < 0 || batch.backoffMs > batch.backoffCapMs)
            return UsageError(name, QStringLiteral("--backoff-ms takes a number from 0 to %1").arg(batch.backoffCapMs));
        // This option has no default text, and converting an empty value would fail; when it is
        // absent, batch.rate keeps its initial value.
        if (parser.isSet(rate)) {
            batch.rate = parser.value(rate).toDouble(&ok);
            // The lower bound keeps one slot's spacing (100 s) a duration that the pace can hold.
            if (!ok || !(batch.rate >= kMinRate) || batch.rate > 100000)
                return UsageError(name, QStringLiteral("--rate takes a number of checks per second from %1 to 100000").arg(kMinRate));
        }
        batch.giveUpAfterS = parser.value(giveUpAfter).toInt(&ok);
        if (!ok || batch.giveUpAfterS < 1 || batch.giveUpAfterS > 86400)
            return UsageError(name, QStringLiteral("--give-up-after takes a number of seconds from 1 to 86400"));
        // value() is empty both for an absent option and for an empty name; isSet() tells them
        // apart, so an empty name is not taken as a wish for standard output.
        if (parser.isSet(resume) && parser.value(resume).isEmpty())
            return UsageError(name, QStringLiteral("--resume needs a file name"));
        batch.resumePath = parser.value(resume);
        batch.rerunFailed = parser.isSet(rerunFailed);
        // Without a results file there are no earlier results to choose from.
        if (batch.rerunFailed && batch.resumePath.isEmpty())
            return UsageError(name, QStringLiteral("--rerun-failed needs --resume"));

        CheckSettings settings;
        QString error;
        if (!ReadCheckSettings(parser, checkOptions, &settings, &error))
            return UsageError(name, error);
        // Stays in scope until RunBatch has returned, so its destructor runs after the batch, not
        // during it.
        LibrarySession session;
        if (!session.Apply(settings, &error))
            return UsageError(name, error);
        return RunBatch(batch);
    }

private:
    // Used by the test and by its error text, so the two cannot drift apart.
    static constexpr int kMaxConcurrency = 256;
    static constexpr double kMinRate = 0.01;

    CheckOptions checkOptions;
    const QCommandLineOption json{QStringLiteral("json"), QStringLiteral("The default form: each result is one JSON object on a line, with or without it.")};
    // The last argument is the default as text, read by toInt() like a typed value; a change to it
    // must be repeated in the help text.
    const QCommandLineOption concurrency{QStringLiteral("concurrency"),
                                         QStringLiteral("Checks of one kind in flight at once, each on a worker and kept connection of its own (default 8)."),
                                         QStringLiteral("N"), QStringLiteral("8")};
    const QCommandLineOption rate{QStringLiteral("rate"),
                                  QStringLiteral("Attempts per second over the whole batch, all kinds and lanes together (default: no pace of its own)."),
                                  QStringLiteral("R")};
    // Counts attempts after the first one: 3 allows up to four in all.
    const QCommandLineOption retries{QStringLiteral("retries"),
                                     QStringLiteral("Further attempts of a line answered RSLT_RETRY or with a rate-limit error (default 3)."),
                                     QStringLiteral("N"), QStringLiteral("3")};
    // The jitter keeps between half and all of the wait, so 500 means 250 to 500 ms before the
    // first retry and 500 to 1000 ms before the second.
    const QCommandLineOption backoff{QStringLiteral("backoff-ms"),
                                     QStringLiteral("Wait before the first retry, doubled for each further one up to 30 s, with jitter (default 500)."),
                                     QStringLiteral("MS"), QStringLiteral("500")};
    const QCommandLineOption resume{QStringLiteral("resume"),
                                    QStringLiteral("Results file: lines whose results it holds are skipped, the rest appended to it (instead of standard output)."),
                                    QStringLiteral("FILE")};
    // Has no value name, which makes it a plain switch read with isSet().
    const QCommandLineOption rerunFailed{QStringLiteral("rerun-failed"),
                                         QStringLiteral("With --resume: lines whose results there are not RSLT_OK run again.")};
    const QCommandLineOption giveUpAfter{QStringLiteral("give-up-after"),
                                         QStringLiteral("Stop when the service has answered nothing but its rate limit for S seconds; "
                                                        "the lines not done are left for --resume (default 120)."),
                                         QStringLiteral("S"), QStringLiteral("120")};
};

} // namespace

std::unique_ptr<Command> MakeBatchCommand()
{
    return std::make_unique<BatchCommand>();
}
