// SPDX-License-Identifier: MIT
#include "checkkinds.h"

#include "vaviradur.h"
#include "workers/qfacecomp19thread.h"
#include "workers/qfacecompthread.h"
#include "workers/qfacecompv3thread.h"
#include "workers/qtencentlivechkthread.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// The library's call guard, for the calls below that reach a worker without an exported
// function (which guards itself). It runs before the worker is fetched or claimed.
bool GuardRefuses(const QString& request, QString& message, double& score)
{
    return BlockingCall::Refused(request, message, score);
}

// Gives an exported call the signature of CheckKindRow::entry: the request by const reference
// instead of by value, the result as int instead of the enum. The function is a template argument,
// so each instantiation is a plain function whose address fits the constant table.
template <EN_VAVirAdur_RSLT (*Exported)(QString, QString&, double&)>
int ExportedCall(const QString& request, QString& message, double& score)
{
    return Exported(request, message, score);
}

// Not exported: the library reaches this worker through its accessor only.
int Tc3Call(const QString& request, QString& message, double& score)
{
    if (GuardRefuses(request, message, score))
        return RSLT_FAILED;
    return QFaceCompV3Thread::Instance()->RunAndWait(request, message, score);
}

// Fits a worker class to the LaneWorker interface. Worker needs a constructor that takes nullptr
// and a RunClaimedHere() with these three arguments. Nothing on this path passes through an
// exported function, so Run() asks the guard itself for every check.
template <typename Worker>
class LaneWorkerOf : public LaneWorker
{
public:
    int Run(const QString& request, QString& message, double& score) override
    {
        if (GuardRefuses(request, message, score))
            return RSLT_FAILED;
        return worker->RunClaimedHere(request, message, score);
    }

private:
    // Made together with this object, so on the thread that calls makeLaneWorker, although Run()
    // is called on the lane's thread. The unique_ptr is its only owner and deletes it with the
    // lane worker.
    std::unique_ptr<Worker> worker{new Worker(nullptr)};
};

// One instantiation per worker class serves as that row's makeLaneWorker; each call returns a new
// worker, which the caller owns.
template <typename Worker>
std::unique_ptr<LaneWorker> MakeLaneWorker()
{
    return std::make_unique<LaneWorkerOf<Worker>>();
}

// The JSON text both compare kinds take. QJsonDocument does the escaping, so a quote or backslash
// in a url cannot break the text: inputs "a" and "b" give {"urlA":"a","urlB":"b"}. A missing input
// becomes an empty string, as value() does not fail on a short list.
QString CompareText(const QStringList& inputs)
{
    const QJsonObject object{{QStringLiteral("urlA"), inputs.value(0)}, {QStringLiteral("urlB"), inputs.value(1)}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The one input as it is: the image url, or the legacy body.
QString AsGiven(const QStringList& inputs)
{
    return inputs.value(0);
}

// A member that is a string with text in it.
bool Text(const QJsonObject& line, const char* name, QStringList* inputs)
{
    // A missing member reads as undefined and a number is no string; both append an empty text and
    // return false. So inputs has grown even on failure, and is of use only when the whole line
    // was accepted.
    const QJsonValue member = line.value(QLatin1String(name));
    inputs->append(member.toString());
    return member.isString() && !inputs->constLast().isEmpty();
}

bool ReadCompareLine(const QJsonObject& line, QStringList* inputs, QString* reason)
{
    // The order of the two calls is the order CompareText() expects. The second is skipped when
    // the first fails, which leaves inputs with one entry.
    if (Text(line, "urlA", inputs) && Text(line, "urlB", inputs))
        return true;
    *reason = QStringLiteral("%1 needs \"urlA\" and \"urlB\" strings").arg(line.value(QLatin1String("check")).toString());
    return false;
}

bool ReadLiveLine(const QJsonObject& line, QStringList* inputs, QString* reason)
{
    if (Text(line, "url", inputs))
        return true;
    *reason = QStringLiteral("live needs a \"url\" string");
    return false;
}

// The body goes out as given; an object or array is sent as its compact JSON text.
bool ReadLegacyLine(const QJsonObject& line, QStringList* inputs, QString* reason)
{
    // Refused are a missing body, a number, a boolean, null and the empty string; an empty object
    // passes and is sent as {}.
    const QJsonValue body = line.value(QLatin1String("body"));
    if (body.isString() && !body.toString().isEmpty()) {
        inputs->append(body.toString());
        return true;
    }
    if (body.isObject() || body.isArray()) {
        // QJsonObject keeps its members sorted by key, so {"b":1,"a":2} goes out as {"a":2,"b":1}.
        // A caller who needs the exact bytes gives the body as a string.
        const QJsonDocument document = body.isObject() ? QJsonDocument(body.toObject()) : QJsonDocument(body.toArray());
        inputs->append(QString::fromUtf8(document.toJson(QJsonDocument::Compact)));
        return true;
    }
    *reason = QStringLiteral("legacy needs a \"body\" (a string or a JSON object)");
    return false;
}

} // namespace

// The entry and the lane worker of a row both get the text its requestText makes, so they have to
// take the same format. readLine must append its inputs in the order requestText reads them.
// constexpr lets the static_assert below read the table, while the extern declaration in the
// header makes it visible to other files.
constexpr CheckKindRow kCheckKinds[kCheckKindCount] = {
    {CheckKind::Compare, "compare", "\"urlA\", \"urlB\"", ExportedCall<KX_TencentNewFaceComp>,
     MakeLaneWorker<QFaceComp19Thread>, CompareText, ReadCompareLine},
    {CheckKind::CompareTc3, "compare-tc3", "\"urlA\", \"urlB\"", Tc3Call, MakeLaneWorker<QFaceCompV3Thread>, CompareText,
     ReadCompareLine},
    {CheckKind::Live, "live", "\"url\"", ExportedCall<KX_TencentLiveCHK>, MakeLaneWorker<QTencentLiveChkThread>, AsGiven,
     ReadLiveLine},
    {CheckKind::Legacy, "legacy", "\"body\"", ExportedCall<KX_TencentFaceComp>, MakeLaneWorker<QFaceCompThread>, AsGiven,
     ReadLegacyLine},
};

namespace {

// A row's place is its kind's value, so that CheckKindOf is an index.
constexpr bool InEnumOrder(int row = 0)
{
    // The end test comes first, so the recursion never reads a row past the table. Two swapped
    // rows, or a row left empty after the count was raised, stop the build.
    return row == kCheckKindCount || (int(kCheckKinds[row].kind) == row && InEnumOrder(row + 1));
}
static_assert(InEnumOrder(), "kCheckKinds is in the order of CheckKind, one row per kind");

} // namespace

const CheckKindRow& CheckKindOf(CheckKind kind)
{
    // No range check: kind must be one of the enumerators, not a number cast from input. Words
    // from input come in through ParseCheckKind().
    return kCheckKinds[int(kind)];
}

// The word must match exactly, including case. On false *kind keeps its old value.
bool ParseCheckKind(const QString& word, CheckKind* kind)
{
    for (const CheckKindRow& row : kCheckKinds) {
        if (word == QLatin1String(row.word)) {
            *kind = row.kind;
            return true;
        }
    }
    return false;
}

QString CheckKindWord(CheckKind kind)
{
    return QLatin1String(CheckKindOf(kind).word);
}

QString CheckKindWords(const QString& separator, const QString& last)
{
    QString words;
    for (int i = 0; i < kCheckKindCount; ++i) {
        // No joint before the first word, and last instead of separator before the final one. With
        // ", " and " or ", i = 1 and 2 put a comma and i = 3 puts the "or": "compare",
        // "compare-tc3", "live" or "legacy".
        if (i > 0)
            words += i + 1 == kCheckKindCount ? last : separator;
        words += QLatin1Char('"') + QLatin1String(kCheckKinds[i].word) + QLatin1Char('"');
    }
    return words;
}

QString CheckKindLineMembers()
{
    QStringList members;
    for (const CheckKindRow& row : kCheckKinds) {
        // The split relies on lineMembers being written with a comma and one space. Both compare
        // rows list urlA and urlB; the contains() test keeps the first of each and so the order of
        // the table.
        for (const QString& member : QString::fromLatin1(row.lineMembers).split(QStringLiteral(", "))) {
            if (!members.contains(member))
                members.append(member);
        }
    }
    return members.join(QStringLiteral(", "));
}

CheckRequest MakeRequest(CheckKind kind, const QStringList& inputs)
{
    // The text is built by the kind's own row, so the inputs must be in that row's order and
    // number.
    return {kind, CheckKindOf(kind).requestText(inputs)};
}

CheckRequest CompareRequest(CheckKind kind, const QString& urlA, const QString& urlB)
{
    return MakeRequest(kind, {urlA, urlB});
}

CheckRequest LiveRequest(const QString& url)
{
    return MakeRequest(CheckKind::Live, {url});
}

CheckRequest LegacyRequest(const QString& body)
{
    return MakeRequest(CheckKind::Legacy, {body});
}
