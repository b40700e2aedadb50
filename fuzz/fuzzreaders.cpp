// SPDX-License-Identifier: MIT
// The command's readers of files: the batch lines, the resume log, the key file and the
// profile. Each input is written to a file of its own and read back the way the command
// reads it.
#include "fuzzentries.h"

#include "call/callguard.h"
#include "batchline.h"
#include "linereader.h"
#include "profile.h"
#include "consoleoutput.h"
#include "resumelog.h"
#include "secretkey.h"
#include "workers/requesttext.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// The readers' limits, as the command has them: a batch line holds the longest request,
// each character a \uNNNN escape, and 1 MiB more; a result line is read past its first
// 64 KiB in pieces of 1 MiB; a key is one line of 4096 bytes.
constexpr qint64 kMaxBatchLine = 6 * qint64(CallGuard::MaxRequestTextLength) + (1 << 20);
constexpr int kResultHead = 64 * 1024;
constexpr int kResultPiece = 1 << 20;
constexpr int kMaxKeyLine = 4096;
// The largest run of an input (limit + 32767).
constexpr qint64 kLongestRun = 32767;
// A run of line feeds is that many lines at most: millions of empty lines test nothing a
// few thousand do not, and each is kept as a line of its own here.
constexpr qint64 kMostRunLines = 1 << 16;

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
// copies of c (of a line feed, kMostRunLines at most). The runs together stop at budget
// bytes, which keeps each run fast.
QByteArray Expanded(const QByteArray& input, qint64 limit, qint64 budget)
{
    QByteArray out;
    for (int i = 0; i < input.size(); ++i) {
        if (quint8(input.at(i)) != 0xFF || i + 3 >= input.size()) {
            out += input.at(i);
            continue;
        }
        const qint16 delta = qint16(quint16(quint8(input.at(i + 2))) << 8 | quint8(input.at(i + 3)));
        const qint64 run = qBound<qint64>(0, limit + delta, input.at(i + 1) == '\n' ? qMin(budget, kMostRunLines) : budget);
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

qint64 Content(const QByteArray& line)
{
    return line.size() - (line.endsWith('\n') ? 1 : 0);
}

QString Shown(const QByteArray& bytes)
{
    return bytes.size() > 80 ? QStringLiteral("%1 bytes").arg(bytes.size()) : QString::fromLatin1(bytes.toPercentEncoding(" {}\":,"));
}

// A result line as the batch writes it: {"line":N,"hash":"H","code":C, and the rest.
// Walks text along that start; true with the numbers once the start is whole, and
// *prefix when the text ends inside it.
struct ResultStart
{
    bool complete = false; // the start is there, whatever its numbers
    bool whole = false; // and its numbers are those of a result
    bool prefix = false;
    int line = 0;
    QString hash;
    int code = 0;
};

ResultStart ReadResultStart(const QByteArray& text)
{
    ResultStart start;
    int at = 0;
    bool ended = false; // the text ended inside the start
    auto literal = [&](const char* word) {
        const QByteArray expected(word);
        const QByteArray got = text.mid(at, expected.size());
        if (!expected.startsWith(got))
            return false;
        at += got.size();
        ended = got.size() < expected.size();
        return !ended;
    };
    auto number = [&](int most, bool sign, qint64* value) {
        const bool negative = sign && at < text.size() && text.at(at) == '-';
        at += negative ? 1 : 0;
        int n = 0;
        qint64 v = 0;
        for (; at < text.size() && n < most && text.at(at) >= '0' && text.at(at) <= '9'; ++at, ++n)
            v = v * 10 + (text.at(at) - '0');
        *value = negative ? -v : v;
        ended = at == text.size();
        return n > 0 && !ended;
    };
    auto hash = [&] {
        for (; at < text.size() && start.hash.size() < 16; ++at) {
            const char c = text.at(at);
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                break;
            start.hash += QLatin1Char(c);
        }
        ended = at == text.size();
        return start.hash.size() == 16 && !ended;
    };
    qint64 line = 0;
    qint64 code = 0;
    if (literal("{\"line\":") && number(9, false, &line) && literal(",\"hash\":\"") && hash() && literal("\",\"code\":")
        && number(10, true, &code) && literal(",")) {
        start.complete = true;
        start.whole = line > 0 && code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max();
        start.line = int(line);
        start.code = int(code);
    } else {
        start.prefix = ended;
    }
    return start;
}

// Whether a line may begin a result of ours of either form (written now, or with the
// members in name order as earlier versions wrote them).
bool MayBeResult(const QByteArray& text)
{
    static const QByteArray now("{\"line\":");
    static const QByteArray earlier("{\"attempts\":");
    return text.startsWith(now) || now.startsWith(text) || text.startsWith(earlier) || earlier.startsWith(text);
}

// A legacy request sends the body as given: a string as it is, an object or array as its JSON.
bool SameBody(const QString& text, const QJsonValue& body)
{
    if (body.isString())
        return text == body.toString();
    const QJsonDocument sent = QJsonDocument::fromJson(text.toUtf8());
    return body.isObject() ? sent.isObject() && sent.object() == body.toObject() : body.isArray() && sent.isArray() && sent.array() == body.toArray();
}

// "[section]" and "key=value" lines of an INI text; the last value of a key counts.
QMap<QString, QMap<QString, QString>> IniValues(const QByteArray& bytes)
{
    QMap<QString, QMap<QString, QString>> sections;
    QString section = QStringLiteral("General");
    for (const QString& raw : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            section = line.mid(1, line.size() - 2).trimmed();
        else if (line.indexOf(QLatin1Char('=')) > 0 && !line.startsWith(QLatin1Char(';')) && !line.startsWith(QLatin1Char('#')))
            sections[section].insert(line.left(line.indexOf(QLatin1Char('='))).trimmed(), line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed());
    }
    return sections;
}

} // namespace

namespace FuzzEntry {

Outcome BatchLines(const QByteArray& input)
{
    // One run past the limit at most: each run writes and reads up to 51 MiB.
    const QByteArray bytes = Expanded(input, kMaxBatchLine, kMaxBatchLine + kLongestRun);
    const QString path = WrittenOut("fuzz_batchlines", QStringLiteral("batch.jsonl"), bytes);
    const std::vector<BatchInputLine> read = ReadBatchFileLines(path);
    const QList<QByteArray> lines = Lines(bytes);

    // Every line once, in order and with its own number, whole or reported too long: a
    // line is never split, cut or made up.
    if (int(read.size()) != lines.size())
        Fail("fuzz_batchlines", QStringLiteral("%1 lines read from %2").arg(read.size()).arg(lines.size()));
    int parsed = 0;
    for (int i = 0; i < lines.size(); ++i) {
        const BatchInputLine& line = read[size_t(i)];
        const bool fits = Content(lines.at(i)) <= kMaxBatchLine;
        if (line.number != i + 1)
            Fail("fuzz_batchlines", QStringLiteral("line %1 numbered %2").arg(i + 1).arg(line.number));
        if (line.tooLong ? fits || !line.text.isEmpty() : !fits || line.text != lines.at(i))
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
                                                            : SameBody(request.text, object.value(QLatin1String("body")));
        if (!same)
            Fail("fuzz_batchlines", QStringLiteral("line %1 asks for another check than it names: %2").arg(i + 1).arg(Shown(request.text.toUtf8())));
    }
    return {parsed > 0, parsed > 0 ? QString() : QStringLiteral("no check")};
}

Outcome ResumeLogFile(const QByteArray& input)
{
    // Runs around the part of a line the reader keeps, and enough of them to cross its pieces.
    const QByteArray bytes = Expanded(input, kResultHead, 2 * qint64(kResultPiece) + kResultHead);
    const QString path = WrittenOut("fuzz_resumelog", QStringLiteral("results.jsonl"), bytes);
    QFile batch(WrittenOut("fuzz_resumelog", QStringLiteral("batch.jsonl"), QByteArray("{}\n")));
    if (!batch.open(QIODevice::ReadOnly))
        Fail("fuzz_resumelog", QStringLiteral("cannot open the batch input"));
    QString error;

    // A results file that is the batch input itself is refused, and left as it is.
    {
        QFile same(path);
        ResumeLog itself;
        if (!same.open(QIODevice::ReadOnly) || itself.Load(path, same, &error))
            Fail("fuzz_resumelog", QStringLiteral("the batch input taken for its own results file"));
        if (ReadFile(path) != bytes)
            Fail("fuzz_resumelog", QStringLiteral("the batch input changed by its refusal as its own results file"));
    }

    // What the file holds: results of ours (the last one of a line and hash counts), blank
    // lines, what is no result, and lines only the reader's own patterns tell apart.
    const QByteArray whole = bytes.left(bytes.lastIndexOf('\n') + 1);
    const QByteArray unfinished = bytes.mid(whole.size());
    QMap<QPair<int, QString>, int> ours;
    bool foreign = false;
    bool unsure = false;
    int results = 0;
    for (const QByteArray& line : Lines(whole)) {
        const QByteArray text = line.left(line.size() - 1);
        if (text.isEmpty())
            continue;
        ++results;
        const ResultStart start = ReadResultStart(text);
        if (start.whole && text.endsWith('}'))
            ours.insert({start.line, start.hash}, start.code);
        else if (start.complete || !MayBeResult(text) || !text.endsWith('}'))
            foreign = true;
        else
            unsure = true;
    }
    const ResultStart cut = ReadResultStart(unfinished);
    const bool cutOurs = cut.prefix || cut.whole;
    const bool cutForeign = !unfinished.isEmpty() && !MayBeResult(unfinished);
    unsure = unsure || (!unfinished.isEmpty() && !cutOurs && !cutForeign);

    ResumeLog log;
    const bool ok = log.Load(path, batch, &error);
    const QByteArray after = ReadFile(path);
    if (!ok) {
        // Refused: left untouched, and only for a reason.
        if (error.isEmpty())
            Fail("fuzz_resumelog", QStringLiteral("refused without a reason"));
        if (after != bytes)
            Fail("fuzz_resumelog", QStringLiteral("a refused file changed: %1 bytes left of %2").arg(after.size()).arg(bytes.size()));
        if (!foreign && !cutForeign && !unsure)
            Fail("fuzz_resumelog", QStringLiteral("a file of %1 results of ours refused: %2").arg(ours.size()).arg(error));
        return {false, QStringLiteral("refused")};
    }
    if (foreign || cutForeign)
        Fail("fuzz_resumelog", QStringLiteral("a file holding what is no result taken (%1 bytes unfinished)").arg(unfinished.size()));

    // Taken: only an unfinished last line is cut off; every whole line stays.
    if (after != whole)
        Fail("fuzz_resumelog", QStringLiteral("%1 bytes left of %2, %3 of them whole lines").arg(after.size()).arg(bytes.size()).arg(whole.size()));

    // Each result is found with its code, whatever its length, and nothing else is.
    for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
        int code = 0;
        if (!log.Find(it.key().first, it.key().second, &code))
            Fail("fuzz_resumelog", QStringLiteral("result of line %1 (%2) not found").arg(it.key().first).arg(it.key().second));
        if (code != it.value() && !unsure)
            Fail("fuzz_resumelog", QStringLiteral("result of line %1 (%2) read with code %3, not %4").arg(it.key().first).arg(it.key().second).arg(code).arg(it.value()));
    }
    if (unsure ? log.Size() > results : log.Size() != ours.size())
        Fail("fuzz_resumelog", QStringLiteral("%1 results from %2 result lines").arg(log.Size()).arg(ours.size()));
    return {log.Size() > 0, log.Size() > 0 ? QString() : QStringLiteral("no result")};
}

Outcome KeyFile(const QByteArray& input)
{
    const QByteArray bytes = Expanded(input, kMaxKeyLine, 3 * qint64(kMaxKeyLine));
    const QString path = WrittenOut("fuzz_keyfile", QStringLiteral("secret.key"), bytes);
    QString key;
    QString error;
    const bool ok = ReadSecretKeyFile(path, &key, &error);
    ForgetHiddenSecretsForTesting(); // each input's key would be kept for the life of the process

    // The first line without its line end ("\n" or "\r\n"), whole or not at all.
    const int end = bytes.indexOf('\n');
    QByteArray first = end < 0 ? bytes : bytes.left(end);
    if (first.endsWith('\r'))
        first.chop(1);
    const bool fits = !first.isEmpty() && first.size() <= kMaxKeyLine;
    if (ok && (!fits || key != QString::fromUtf8(first)))
        Fail("fuzz_keyfile", QStringLiteral("a first line of %1 bytes read as a key of %2 bytes").arg(first.size()).arg(key.toUtf8().size()));
    if (!ok && fits)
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
    const QByteArray config = nul < 0 ? input : input.left(nul);
    const QByteArray credentials = nul < 0 ? QByteArray() : input.mid(nul + 1);
    if (!WriteFile(dir + QStringLiteral("/config.ini"), config)
        || (nul >= 0 && !WriteFile(dir + QStringLiteral("/credentials.ini"), credentials)))
        Fail("fuzz_profile", QStringLiteral("cannot write into %1").arg(dir));
    qputenv("VAVIRADUR_CONFIG_DIR", dir.toUtf8());
    Profile profile;
    QString error;
    const bool ok = ReadProfile(QStringLiteral("default"), true, &profile, &error);
    ForgetHiddenSecretsForTesting();
    qunsetenv("VAVIRADUR_CONFIG_DIR");
    QDir(dir).removeRecursively();
    if (!ok) {
        if (error.isEmpty())
            Fail("fuzz_profile", QStringLiteral("refused without a reason"));
        return {false, QStringLiteral("refused")};
    }

    static const QSet<QString> known{QStringLiteral("cloud-host"), QStringLiteral("legacy-host"), QStringLiteral("legacy-plain-http"),
                                     QStringLiteral("ca-file"),    QStringLiteral("timeout-ms"),  QStringLiteral("app-id"),
                                     QStringLiteral("secret-id"),  QStringLiteral("secret-key")};
    for (auto it = profile.values.cbegin(); it != profile.values.cend(); ++it) {
        if (!known.contains(it.key()))
            Fail("fuzz_profile", QStringLiteral("unknown key %1 taken").arg(EscapeControls(it.key())));
    }
    // Each value as written (quotes aside), the credentials file's over the profile's.
    const QMap<QString, QString> section = IniValues(config).value(QStringLiteral("default"));
    if (section.contains(QStringLiteral("secret-key")))
        Fail("fuzz_profile", QStringLiteral("a secret key taken from the configuration file itself"));
    for (auto it = section.cbegin(); it != section.cend(); ++it) {
        if (!known.contains(it.key()) && it.key() != QLatin1String("credentials-file"))
            Fail("fuzz_profile", QStringLiteral("a profile with the unknown key %1 taken").arg(EscapeControls(it.key())));
    }
    const bool ownCredentials = profile.credentialsPath == QDir(dir).filePath(QStringLiteral("credentials.ini"));
    const QMap<QString, QString> secrets = ownCredentials ? IniValues(credentials).value(QStringLiteral("General")) : QMap<QString, QString>();
    for (auto it = secrets.cbegin(); it != secrets.cend(); ++it) {
        if (it.key() != QLatin1String("app-id") && it.key() != QLatin1String("secret-id") && it.key() != QLatin1String("secret-key"))
            Fail("fuzz_profile", QStringLiteral("a credentials file with the key %1 taken").arg(EscapeControls(it.key())));
    }
    if (profile.values.contains(QStringLiteral("secret-key")) && profile.credentialsPath.isEmpty())
        Fail("fuzz_profile", QStringLiteral("a secret key without a credentials file"));
    auto check = [&](const QMap<QString, QString>& written, const QMap<QString, QString>& over, const char* where) {
        for (auto it = written.cbegin(); it != written.cend(); ++it) {
            // Paths are resolved, and quotes taken off.
            if (!known.contains(it.key()) || it.key() == QLatin1String("ca-file") || it.value().startsWith(QLatin1Char('"')) || over.contains(it.key()))
                continue;
            if (!profile.values.contains(it.key()) || profile.values.value(it.key()) != it.value())
                Fail("fuzz_profile", QStringLiteral("%1 of the %2 file read as %3").arg(EscapeControls(it.key()), where, EscapeControls(profile.values.value(it.key()))));
        }
    };
    check(section, secrets, "configuration");
    check(secrets, {}, "credentials");
    return {true, QString()};
}

} // namespace FuzzEntry
