// SPDX-License-Identifier: MIT
// The command's readers of files: the batch lines, the resume log, the key file and the
// profile. Each input is written to a file of its own and read back the way the command
// reads it.
#include "fuzzentries.h"

#include "batchline.h"
#include "batchrunner.h"
#include "profile.h"
#include "resultformat.h"
#include "resumelog.h"
#include "secretkey.h"
#include "workers/requesttext.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

// The readers' limits, as the command has them.
constexpr int kMaxBatchLine = 1 << 20;
constexpr int kMaxResultLine = 4 << 20;
constexpr int kMaxKeyLine = 4096;


// With VAV_FUZZ_LIMITS_KNOWN set, a fault met by an input holding a line at or past the
// reader's limit ends that input quietly instead of the process, so that a run looks past
// a limit fault already known and mended elsewhere. Off by default and in the suite.
bool AtKnownLimit(const QList<QByteArray>& lines, int limit)
{
    static const bool known = qEnvironmentVariableIsSet("VAV_FUZZ_LIMITS_KNOWN");
    if (!known)
        return false;
    for (const QByteArray& line : lines) {
        if (line.size() >= limit)
            return true;
    }
    return false;
}

QTemporaryDir& Scratch()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vavfuzz-XXXXXX"));
    return dir;
}

// An abort skips the scratch directory's destructor: it goes first.
[[noreturn]] void Fail(const char* target, const QString& what)
{
    std::fprintf(stderr, "%s: %s\n", target, qPrintable(what));
    Scratch().remove();
    std::abort();
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The bytes in the scratch file name, for target's reader; stops the process when they
// cannot be written.
QString WrittenOut(const char* target, const QString& name, const QByteArray& bytes)
{
    const QString path = Scratch().filePath(name);
    if (!WriteFile(path, bytes))
        Fail(target, QStringLiteral("cannot write %1").arg(path));
    return path;
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// The input with its runs spelled out, so that a short input reaches a reader's limit:
// the byte 0xFF followed by a byte c and a big-endian signed 16-bit d stands for limit + d
// copies of c. At most three limits' worth of runs.
QByteArray Expanded(const QByteArray& input, int limit)
{
    QByteArray out;
    qint64 budget = 3 * qint64(limit);
    for (int i = 0; i < input.size(); ++i) {
        if (quint8(input.at(i)) != 0xFF || i + 3 >= input.size()) {
            out += input.at(i);
            continue;
        }
        const qint16 delta = qint16(quint16(quint8(input.at(i + 2))) << 8 | quint8(input.at(i + 3)));
        const qint64 run = qBound<qint64>(0, qint64(limit) + delta, budget);
        budget -= run;
        out += QByteArray(int(run), input.at(i + 1));
        i += 3;
    }
    return out;
}

// The lines of bytes, each with its line feed (the last one without, when the bytes
// end without one).
QList<QByteArray> Lines(const QByteArray& bytes)
{
    QList<QByteArray> lines;
    int start = 0;
    while (start < bytes.size()) {
        const int end = bytes.indexOf('\n', start);
        const int next = end < 0 ? bytes.size() : end + 1;
        lines.append(bytes.mid(start, next - start));
        start = next;
    }
    return lines;
}

int Content(const QByteArray& line)
{
    return line.size() - (line.endsWith('\n') ? 1 : 0);
}

// A line of content length n against a limit: kept below it, refused above it, and
// at the limit or one past it (where a reader may count the line feed) either.
enum class Fit { Kept, Either, Refused };
Fit Against(int n, int limit)
{
    return n < limit ? Fit::Kept : n <= limit + 1 ? Fit::Either : Fit::Refused;
}

QString Shown(const QByteArray& bytes)
{
    return bytes.size() > 80 ? QStringLiteral("%1 bytes").arg(bytes.size()) : QString::fromLatin1(bytes.toPercentEncoding(" {}\":,"));
}

} // namespace

namespace FuzzEntry {

Outcome BatchLines(const QByteArray& input)
{
    const QByteArray bytes = Expanded(input, kMaxBatchLine);
    const QString path = WrittenOut("fuzz_batchlines", QStringLiteral("batch.jsonl"), bytes);
    const std::vector<BatchInputLine> read = ReadBatchFileLines(path);
    const QList<QByteArray> lines = Lines(bytes);

    // Every line once, in order, whole or reported too long: a line is never split.
    const bool atLimit = AtKnownLimit(lines, kMaxBatchLine);
    if (int(read.size()) != lines.size() && atLimit)
        return {false, QStringLiteral("limit")};
    if (int(read.size()) != lines.size())
        Fail("fuzz_batchlines", QStringLiteral("%1 lines read from %2").arg(read.size()).arg(lines.size()));
    int parsed = 0;
    for (int i = 0; i < lines.size(); ++i) {
        const BatchInputLine& line = read[size_t(i)];
        const Fit fit = Against(Content(lines.at(i)), kMaxBatchLine);
        if (line.number != i + 1)
            Fail("fuzz_batchlines", QStringLiteral("line %1 numbered %2").arg(i + 1).arg(line.number));
        const bool wrong = line.tooLong ? fit == Fit::Kept || !line.text.isEmpty() : fit == Fit::Refused || line.text != lines.at(i);
        if (wrong && atLimit)
            return {false, QStringLiteral("limit")};
        if (wrong)
            Fail("fuzz_batchlines", QStringLiteral("line %1 (%2 bytes) read as %3 (%4)")
                                        .arg(i + 1).arg(lines.at(i).size()).arg(Shown(line.text), line.tooLong ? "too long" : "kept"));

        // What the run does with it.
        const QByteArray text = line.text.trimmed();
        if (text.isEmpty())
            continue;
        (void)LineHash(text);
        CheckRequest request;
        QString reason;
        if (!ParseBatchLine(text, &request, &reason)) {
            if (reason.isEmpty())
                Fail("fuzz_batchlines", QStringLiteral("line %1 refused without a reason").arg(i + 1));
            continue;
        }
        ++parsed;
        // The library must read the very URLs the line names.
        const QJsonObject object = QJsonDocument::fromJson(text).object();
        const bool same = request.kind == CheckKind::Compare || request.kind == CheckKind::CompareTc3
                              ? RequestMember(request.text, QStringLiteral("urlA")) == object.value(QLatin1String("urlA")).toString()
                                    && RequestMember(request.text, QStringLiteral("urlB")) == object.value(QLatin1String("urlB")).toString()
                          : request.kind == CheckKind::Live ? request.text == object.value(QLatin1String("url")).toString()
                                                            : !request.text.isEmpty();
        if (!same)
            Fail("fuzz_batchlines", QStringLiteral("line %1 asks for another check than it names: %2").arg(i + 1).arg(request.text));
    }
    return {parsed > 0, parsed > 0 ? QString() : QStringLiteral("no check")};
}

Outcome ResumeLogFile(const QByteArray& input)
{
    const QByteArray bytes = Expanded(input, kMaxResultLine);
    const QString path = WrittenOut("fuzz_resumelog", QStringLiteral("results.jsonl"), bytes);
    ResumeLog log;
    QString error;
    if (!log.Load(path, &error))
        Fail("fuzz_resumelog", QStringLiteral("a writable file refused: ") + error);

    // Only an unfinished last line is cut off; every whole line stays.
    const QByteArray kept = bytes.left(bytes.lastIndexOf('\n') + 1);
    const QByteArray after = ReadFile(path);
    if (after != kept && AtKnownLimit(Lines(bytes), kMaxResultLine))
        return {false, QStringLiteral("limit")};
    if (after != kept)
        Fail("fuzz_resumelog", QStringLiteral("%1 bytes left of %2, %3 of them whole lines").arg(after.size()).arg(bytes.size()).arg(kept.size()));

    // Each result of a whole line of fitting length is found; none of an overlong one is
    // taken; and nothing else is: no result is made up of a part of a line.
    QSet<QPair<int, QString>> results;
    QSet<QPair<int, QString>> fitting;
    for (const QByteArray& line : Lines(kept)) {
        const QJsonObject result = QJsonDocument::fromJson(line).object();
        const QJsonValue number = result.value(QLatin1String("line"));
        const QString hash = result.value(QLatin1String("hash")).toString();
        bool hex = false;
        hash.toULongLong(&hex, 16);
        if (!number.isDouble() || number.toInt() <= 0 || !hex || hash.size() != 16)
            continue;
        const QPair<int, QString> key{number.toInt(), hash};
        const Fit fit = Against(Content(line), kMaxResultLine);
        if (fit != Fit::Refused)
            results.insert(key);
        if (fit == Fit::Kept)
            fitting.insert(key);
    }
    for (const auto& key : fitting) {
        if (!log.Contains(key.first, key.second))
            Fail("fuzz_resumelog", QStringLiteral("result of line %1 (%2) not found").arg(key.first).arg(key.second));
    }
    if (log.Size() > results.size())
        Fail("fuzz_resumelog", QStringLiteral("%1 results from %2 result lines").arg(log.Size()).arg(results.size()));
    return {log.Size() > 0, log.Size() > 0 ? QString() : QStringLiteral("no result")};
}

Outcome KeyFile(const QByteArray& input)
{
    const QByteArray bytes = Expanded(input, kMaxKeyLine);
    const QString path = WrittenOut("fuzz_keyfile", QStringLiteral("secret.key"), bytes);
    QString key;
    QString error;
    const bool ok = ReadSecretKeyFile(path, &key, &error);
    ForgetHiddenSecretsForTesting(); // each input's key would be kept for the life of the process

    // The first line without its line end, whole or not at all.
    const int end = bytes.indexOf('\n');
    const QByteArray line = end < 0 ? bytes : bytes.left(end);
    QByteArray first = line;
    const Fit fit = Against(first.size(), kMaxKeyLine);
    while (first.endsWith('\r'))
        first.chop(1);
    if (ok && (fit == Fit::Refused || key != QString::fromUtf8(first)) && AtKnownLimit({line}, kMaxKeyLine))
        return {false, QStringLiteral("limit")};
    if (ok && (fit == Fit::Refused || key != QString::fromUtf8(first)))
        Fail("fuzz_keyfile", QStringLiteral("a first line of %1 bytes read as a key of %2 bytes").arg(first.size()).arg(key.toUtf8().size()));
    if (!ok && fit == Fit::Kept && !first.isEmpty())
        Fail("fuzz_keyfile", QStringLiteral("a first line of %1 bytes refused: %2").arg(first.size()).arg(error));
    if (!ok && error.isEmpty())
        Fail("fuzz_keyfile", QStringLiteral("refused without a reason"));
    return {ok, ok ? QString() : QStringLiteral("refused")};
}

Outcome ProfileFile(const QByteArray& input)
{
    // The configuration file up to the first NUL byte; after it, the credentials file
    // "credentials.ini" beside it.
    static int runs = 0;
    const QString dir = Scratch().filePath(QStringLiteral("profile%1").arg(++runs));
    QDir().mkpath(dir);
    const int nul = input.indexOf('\0');
    if (!WriteFile(dir + QStringLiteral("/config.ini"), nul < 0 ? input : input.left(nul))
        || (nul >= 0 && !WriteFile(dir + QStringLiteral("/credentials.ini"), input.mid(nul + 1))))
        Fail("fuzz_profile", QStringLiteral("cannot write into %1").arg(dir));
    // A fresh directory each time: QSettings keeps what it read of a path.
    qputenv("VAVIRADUR_CONFIG_DIR", dir.toUtf8());
    Profile profile;
    QString error;
    const bool ok = ReadProfile(QStringLiteral("default"), true, &profile, &error);
    ForgetHiddenSecretsForTesting();
    qunsetenv("VAVIRADUR_CONFIG_DIR");
    QDir(dir).removeRecursively();

    static const QSet<QString> known{QStringLiteral("cloud-host"), QStringLiteral("legacy-host"), QStringLiteral("legacy-plain-http"),
                                     QStringLiteral("ca-file"),    QStringLiteral("timeout-ms"),  QStringLiteral("app-id"),
                                     QStringLiteral("secret-id"),  QStringLiteral("secret-key")};
    if (ok) {
        for (auto it = profile.values.cbegin(); it != profile.values.cend(); ++it) {
            if (!known.contains(it.key()))
                Fail("fuzz_profile", QStringLiteral("unknown key %1 taken").arg(it.key()));
        }
        if (profile.values.contains(QStringLiteral("secret-key")) && profile.credentialsPath.isEmpty())
            Fail("fuzz_profile", QStringLiteral("a secret key taken from the configuration file itself"));
    } else if (error.isEmpty()) {
        Fail("fuzz_profile", QStringLiteral("refused without a reason"));
    }
    return {ok, ok ? QString() : QStringLiteral("refused")};
}

} // namespace FuzzEntry
