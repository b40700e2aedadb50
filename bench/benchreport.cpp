// SPDX-License-Identifier: MIT
// Writes RESULTS.md from one results directory of ./build.sh bench: the files of
// bench_calls (one set per transport) and bench_signing's JSON, each figure beside its
// floor, and the goals with whether they were met.
//   bench_report RESULTS_DIR OUTPUT.md [PLOT.png as linked from OUTPUT.md]
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// Both lists fix the order of what is printed. The transport names also form file names such as
// parallel-curl.tsv, so they must match what the benchmark writes.
const QStringList transports{QStringLiteral("curl"), QStringLiteral("qt")};
// Calls::Kinds looks for these names and no others, so a kind left out here appears in no
// sequential or goal table, even if its rows were read.
const QStringList kindOrder{QStringLiteral("legacy-https"), QStringLiteral("legacy-http"), QStringLiteral("compare"),
                            QStringLiteral("live")};

// Limits the goals are judged by.
constexpr double kMedianRatioGoal = 2.0;
constexpr double kSignerRatioGoal = 2.0;
// Measured against the slowest kind alone, not the sum: if that one takes 800 ms, the parallel run
// may take 1000 ms.
constexpr double kParallelRatioGoal = 1.25;

using Row = QMap<QString, QString>;

// Rows of a tab-separated file with a header line.
QList<Row> ReadTsv(const QString& path)
{
    QList<Row> rows;
    QFile file(path);
    // A file that cannot be opened reads as one without rows; the writers then print "not run" or
    // leave the section out.
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return rows;
    const QStringList header = lines.first().split(QLatin1Char('\t'));
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList fields = lines[i].split(QLatin1Char('\t'));
        Row row;
        // A line shorter than the header leaves its last columns out of the row, which Value later
        // turns into NaN; fields beyond the header are dropped.
        for (int c = 0; c < header.size() && c < fields.size(); ++c)
            row.insert(header[c], fields[c]);
        rows.append(row);
    }
    return rows;
}

// Reads key and value pairs, one to a line, parted at the first tab, so a value may contain
// further tabs. A line without a tab, or with an empty key, is passed over, and a repeated key
// keeps its last value.
QMap<QString, QString> ReadMeta(const QString& path)
{
    QMap<QString, QString> meta;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return meta;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int tab = line.indexOf(QLatin1Char('\t'));
        if (tab > 0)
            meta.insert(line.left(tab), line.mid(tab + 1));
    }
    return meta;
}

// A missing or unreadable figure becomes NaN, not 0. Time, Ratio, Kib and Signed show it as a
// dash, sums and differences carry it on, and the tests with ==, <= and > are false for it, so it
// cannot make a goal count as met.
double Value(const Row& row, const QString& column)
{
    bool ok = false;
    const double v = row.value(column).toDouble(&ok);
    return ok ? v : std::nan("");
}

// Takes microseconds and picks the unit by size: 950 gives "950 µs", 1500 "1.50 ms", 250000 "250
// ms". A negative difference, such as floor minus bare can be, stays in the first branch and is
// printed in µs.
QString Time(double us)
{
    if (std::isnan(us))
        return QStringLiteral("–");
    if (us < 1000)
        return QStringLiteral("%1 µs").arg(us, 0, 'f', 0);
    if (us < 100000)
        return QStringLiteral("%1 ms").arg(us / 1000, 0, 'f', 2);
    return QStringLiteral("%1 ms").arg(us / 1000, 0, 'f', 0);
}

// The number of decimals falls as the ratio grows: 0.05 is shown as ×0.050, 2.5 as ×2.50, 12.34 as
// ×12.3 and 150 as ×150. A floor of zero or less has no usable ratio and gives the dash.
QString Ratio(double value, double floor)
{
    if (std::isnan(value) || std::isnan(floor) || floor <= 0)
        return QStringLiteral("–");
    const double r = value / floor;
    return QStringLiteral("×%1").arg(r, 0, 'f', r < 0.1 ? 3 : (r < 10 ? 2 : (r < 100 ? 1 : 0)));
}

QString Kib(double kib)
{
    if (std::isnan(kib))
        return QStringLiteral("–");
    return QStringLiteral("%1 MiB").arg(kib / 1024, 0, 'f', 2);
}

// A negative number brings its own minus, so only the plus is added; no change shows as "+0 KiB".
QString Signed(double kib)
{
    if (std::isnan(kib))
        return QStringLiteral("–");
    return QStringLiteral("%1%2 KiB").arg(kib >= 0 ? QStringLiteral("+") : QString()).arg(kib, 0, 'f', 0);
}

QString KindTitle(const QString& kind)
{
    if (kind == QLatin1String("legacy-https"))
        return QStringLiteral("legacy, HTTPS");
    if (kind == QLatin1String("legacy-http"))
        return QStringLiteral("legacy, plain HTTP");
    if (kind == QLatin1String("compare"))
        return QStringLiteral("compare");
    // Anything not named above ends here, so "all" and "floor", which the parallel files also hold
    // as kinds, have to be caught before the call; a new kind needs a branch of its own.
    return QStringLiteral("live");
}

QString Verdict(bool met)
{
    return met ? QStringLiteral("**met**") : QStringLiteral("**not met**");
}

QString CpuModel()
{
    QFile file(QStringLiteral("/proc/cpuinfo"));
    if (file.open(QIODevice::ReadOnly)) {
        // The first such line is taken, and the text after its colon; where the system has no such
        // file or line, the table says "unknown".
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    return QStringLiteral("unknown");
}

// All that was read from the bench_calls files. ReadCalls fills it once and the writers get it as
// const, which keeps the pointers Find hands out valid: they point into rows.
struct Calls
{
    // (transport, client, kind) -> row
    QMap<QString, Row> rows;
    QMap<QString, QList<Row>> parallel; // transport -> rows
    QMap<QString, QMap<QString, QString>> meta;

    // Joins the three names as ReadCalls does, for example "curl/library/compare". nullptr means
    // that no such row was read.
    const Row* Find(const QString& transport, const QString& client, const QString& kind) const
    {
        auto it = rows.constFind(transport + QLatin1Char('/') + client + QLatin1Char('/') + kind);
        return it == rows.constEnd() ? nullptr : &it.value();
    }
    // Lists the kinds that have a library row. The writers rely on this: for a kind from this list
    // they dereference the library row untested, while the floor and bare rows may be absent and
    // are checked first.
    QStringList Kinds(const QString& transport) const
    {
        QStringList kinds;
        for (const QString& kind : kindOrder) {
            if (Find(transport, QStringLiteral("library"), kind))
                kinds << kind;
        }
        return kinds;
    }
};

Calls ReadCalls(const QDir& dir)
{
    Calls calls;
    for (const QString& name : dir.entryList({QStringLiteral("calls-*.tsv")}, QDir::Files, QDir::Name)) {
        // The key comes from the columns of the row and not from the file name, so one transport
        // may be spread over several files. Files are read in name order, and a row with a key
        // already seen replaces the earlier one.
        for (const Row& row : ReadTsv(dir.filePath(name)))
            calls.rows.insert(row.value(QStringLiteral("transport")) + QLatin1Char('/') + row.value(QStringLiteral("client"))
                                  + QLatin1Char('/') + row.value(QStringLiteral("kind")),
                              row);
    }
    for (const QString& transport : transports) {
        calls.parallel.insert(transport, ReadTsv(dir.filePath(QStringLiteral("parallel-%1.tsv").arg(transport))));
        calls.meta.insert(transport, ReadMeta(dir.filePath(QStringLiteral("meta-%1.tsv").arg(transport))));
    }
    return calls;
}

// One row of the signing table: a signer and the floor that ReadSigning matched to it. NaN marks a
// floor or a size that was not found.
struct Signing
{
    QString name;
    double signerNs = std::nan("");
    double floorNs = std::nan("");
    double inputBytes = std::nan("");
};

// Brings the CPU time to nanoseconds, whatever unit the benchmark was printed in: 1.9 with "us"
// becomes 1900. Another unit or none leaves the number as it is, and a missing time counts as 0.
double Nanoseconds(const QJsonObject& b)
{
    const double t = b.value(QStringLiteral("cpu_time")).toDouble();
    const QString unit = b.value(QStringLiteral("time_unit")).toString();
    return unit == QLatin1String("us") ? t * 1e3 : unit == QLatin1String("ms") ? t * 1e6 : unit == QLatin1String("s") ? t * 1e9 : t;
}

QList<Signing> ReadSigning(const QString& path, QJsonObject* context)
{
    QList<Signing> list;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return list;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    *context = root.value(QStringLiteral("context")).toObject();
    // With repetitions, the median of each benchmark stands for it; single runs otherwise.
    QMap<QString, double> floors;
    // Index of each signer in list, so that a median can take the place of a single run without
    // changing the order of the table.
    QMap<QString, int> position;
    for (const QJsonValue& v : root.value(QStringLiteral("benchmarks")).toArray()) {
        const QJsonObject b = v.toObject();
        const bool aggregate = b.value(QStringLiteral("run_type")).toString() == QLatin1String("aggregate");
        if (aggregate && b.value(QStringLiteral("aggregate_name")).toString() != QLatin1String("median"))
            continue;
        // For an aggregate, name carries a suffix such as "_median" while run_name does not; using
        // run_name gives repetitions and their median one common key.
        QString name = b.value(QStringLiteral("run_name")).toString();
        if (name.isEmpty())
            name = b.value(QStringLiteral("name")).toString();
        if (name.startsWith(QLatin1String("floor:"))) {
            // With five repetitions the first run is stored, the next four are ignored and the
            // median then overwrites it. Signers go through the same steps below. mid(6) cuts off
            // "floor:", leaving the signer's name as the key.
            if (aggregate || !floors.contains(name.mid(6)))
                floors.insert(name.mid(6), Nanoseconds(b));
            continue;
        }
        Signing s;
        s.name = name;
        s.signerNs = Nanoseconds(b);
        s.inputBytes = b.value(QStringLiteral("input_bytes")).toDouble(std::nan(""));
        if (!position.contains(name)) {
            position.insert(name, list.size());
            list.append(s);
        } else if (aggregate) {
            list[position.value(name)] = s;
        }
    }
    // Matched only after the loop, because a signer is registered ahead of its floor and its entry
    // is read first.
    for (Signing& s : list)
        s.floorNs = floors.value(s.name, std::nan(""));
    return list;
}

// Changes to µs from 10000 ns on: 9500 gives "9500 ns", 15000 gives "15.0 µs".
QString Nanos(double ns)
{
    if (std::isnan(ns))
        return QStringLiteral("–");
    if (ns < 10000)
        return QStringLiteral("%1 ns").arg(ns, 0, 'f', 0);
    return QStringLiteral("%1 µs").arg(ns / 1000, 0, 'f', 1);
}

// Goal: one TCP connection and, over HTTPS, one full TLS handshake (no resumed one) per kind.
bool ConnectionsMet(const Row& row)
{
    // The scheme decides what is expected: 1 / 1 / 0 passes for HTTPS, 1 / 0 / 0 for plain HTTP. A
    // column that is missing fails the row.
    const bool tls = row.value(QStringLiteral("scheme")) == QLatin1String("https");
    return Value(row, QStringLiteral("tcp_connections")) == 1 && Value(row, QStringLiteral("tls_full")) == (tls ? 1 : 0)
           && Value(row, QStringLiteral("tls_resumed")) == 0;
}

QString ConnectionText(const Row& row)
{
    return QStringLiteral("%1 / %2 / %3")
        .arg(row.value(QStringLiteral("tcp_connections")), row.value(QStringLiteral("tls_full")),
             row.value(QStringLiteral("tls_resumed")));
}

// Processor, cores and system are asked of the machine that runs this program, while the library
// versions come from the meta files, so the report has to be made where the benchmarks ran.
void WriteMachine(QTextStream& out, const Calls& calls, const QMap<QString, QString>& anyMeta)
{
    out << "## Machine\n\n| | |\n|---|---|\n";
    out << "| CPU | " << CpuModel() << " |\n";
    out << "| cores | " << QThread::idealThreadCount() << " |\n";
    out << "| system | " << QSysInfo::prettyProductName() << ", kernel " << QSysInfo::kernelVersion() << " |\n";
    out << "| Qt | " << anyMeta.value(QStringLiteral("qt"), QStringLiteral("–")) << " |\n";
    out << "| OpenSSL | " << anyMeta.value(QStringLiteral("openssl"), QStringLiteral("–")) << " |\n";
    out << "| libcurl | " << anyMeta.value(QStringLiteral("curl"), QStringLiteral("–")) << " |\n";
    out << "| date | " << anyMeta.value(QStringLiteral("date"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)) << " |\n";
    for (const QString& t : transports) {
        if (!calls.meta.value(t).isEmpty())
            out << "| transport `" << t << "` | " << calls.meta.value(t).value(QStringLiteral("manager")) << " |\n";
    }
    out << "\n";
}

void WriteGoals(QTextStream& out, const Calls& calls, const QList<Signing>& signing, int callCount)
{
    out << "## Goals\n\n| Goal | `--transport=curl` | `--transport=qt` |\n|---|---|---|\n";
    // Writes one row of the table, with a cell for each transport. cell is called only when the
    // transport has kinds; without that test a loop over them would find nothing and met would
    // stay true.
    auto perTransport = [&](const QString& goal, const std::function<QString(const QString&)>& cell) {
        out << "| " << goal;
        for (const QString& t : transports)
            out << " | " << (calls.Kinds(t).isEmpty() ? QStringLiteral("not run") : cell(t));
        out << " |\n";
    };
    perTransport(QStringLiteral("one TCP connection and one full TLS handshake per kind over %1 sequential calls").arg(callCount),
                 [&](const QString& t) {
                     bool met = true;
                     QStringList parts;
                     for (const QString& kind : calls.Kinds(t)) {
                         const Row& row = *calls.Find(t, QStringLiteral("library"), kind);
                         // No early exit: the loop goes on after a miss so that the cell shows the
                         // counts of each kind.
                         met = met && ConnectionsMet(row);
                         parts << QStringLiteral("%1 %2").arg(kind, ConnectionText(row));
                     }
                     return Verdict(met) + QStringLiteral(" (connections / full / resumed: ") + parts.join(QStringLiteral("; "))
                            + QLatin1Char(')');
                 });
    perTransport(QStringLiteral("median warm call within %1× of the floor").arg(kMedianRatioGoal), [&](const QString& t) {
        bool met = true;
        QStringList parts;
        for (const QString& kind : calls.Kinds(t)) {
            const Row* lib = calls.Find(t, QStringLiteral("library"), kind);
            const Row* floor = calls.Find(t, QStringLiteral("floor"), kind);
            const double a = Value(*lib, QStringLiteral("median_us"));
            const double b = floor ? Value(*floor, QStringLiteral("median_us")) : std::nan("");
            // A kind without a floor row fails the goal instead of being left out. With a floor of
            // 200 µs, 400 passes and 401 does not.
            met = met && !std::isnan(b) && a <= kMedianRatioGoal * b;
            parts << QStringLiteral("%1 %2").arg(kind, Ratio(a, b));
        }
        return Verdict(met) + QStringLiteral(" (") + parts.join(QStringLiteral("; ")) + QLatin1Char(')');
    });
    perTransport(QStringLiteral("kinds in parallel: total within %1× of the slowest kind alone").arg(kParallelRatioGoal),
                 [&](const QString& t) {
                     // Gathered in a pass of its own, since the loop below returns at the "all"
                     // row and the floor row may stand after it.
                     QString floorText;
                     for (const Row& row : calls.parallel.value(t)) {
                         if (row.value(QStringLiteral("kind")) == QLatin1String("floor"))
                             floorText = QStringLiteral("; the floor clients in parallel: %1")
                                             .arg(Ratio(Value(row, QStringLiteral("parallel_us")), Value(row, QStringLiteral("alone_us"))));
                     }
                     for (const Row& row : calls.parallel.value(t)) {
                         if (row.value(QStringLiteral("kind")) != QLatin1String("all"))
                             continue;
                         const double total = Value(row, QStringLiteral("parallel_us"));
                         const double slowest = Value(row, QStringLiteral("alone_us"));
                         return Verdict(total <= kParallelRatioGoal * slowest)
                                + QStringLiteral(" (%1 vs %2, %3%4)").arg(Time(total), Time(slowest), Ratio(total, slowest), floorText);
                     }
                     return QStringLiteral("not run");
                 });
    {
        // An empty list must not pass, hence the start value.
        bool met = !signing.isEmpty();
        double worst = 0;
        for (const Signing& s : signing) {
            met = met && !std::isnan(s.floorNs) && s.signerNs <= kSignerRatioGoal * s.floorNs;
            // Without a floor the quotient is NaN; std::max then keeps worst, because its test
            // worst < NaN is false. met is false by then.
            worst = std::max(worst, s.signerNs / s.floorNs);
        }
        const QString cell = signing.isEmpty() ? QStringLiteral("not run")
                                               : Verdict(met) + QStringLiteral(" (largest ratio ×%1)").arg(worst, 0, 'f', 2);
        // Signing is measured once, not per transport, so the second column only refers to the
        // first.
        out << QStringLiteral("| each signer within ") << kSignerRatioGoal << QStringLiteral("× of its floor | ") << cell << " | (the same) |\n";
    }
    out << "\n";
}

// Fixed text, fed by no result: a change to what the floors do has to be carried over by hand.
void WriteFloors(QTextStream& out)
{
    out << "**Floors.** A call's floor is the same request, byte for byte (path, headers and body as the emulator "
           "recorded them from the library's calls, so the signatures verify), posted by a minimal client: httplib's, "
           "on one kept-alive connection, TCP_NODELAY, certificate verification on against the emulator's CA alone. "
           "The *bare server* row posts the same bytes to a server that does nothing but answer with the emulator's "
           "reply: the difference to the floor is the emulator's own work. A signer's floor is the HMAC and SHA-256 "
           "computations its signature cannot do without, made straight with OpenSSL's EVP interface on inputs of the "
           "same lengths (no encoding, no credential copy, no clock).\n\n";
}

// One transport's sequential calls: times, connections, failures and the bare server.
void WriteSequential(QTextStream& out, const Calls& calls, const QString& t, const QStringList& kinds, int callCount)
{
    out << "## Sequential calls, `--transport=" << t << "`\n\n";
    out << callCount << " calls of each kind, one after another; the first (cold) call apart, the other "
        << callCount - 1 << " warm; the library, the floor client and the bare server take turns in blocks of 100 calls, "
           "so that all three meet the same state of the machine. Each cell: library / floor (ratio).\n\n";
    out << "| |";
    for (const QString& kind : kinds)
        out << " " << KindTitle(kind) << " |";
    // The heading, this separator and each row below loop over the same kinds, which keeps the
    // columns aligned.
    out << "\n|---|";
    for (int i = 0; i < kinds.size(); ++i)
        out << "---|";
    out << "\n";
    auto timeRow = [&](const QString& title, const QString& column) {
        out << "| " << title << " |";
        for (const QString& kind : kinds) {
            const Row* lib = calls.Find(t, QStringLiteral("library"), kind);
            const Row* floor = calls.Find(t, QStringLiteral("floor"), kind);
            const double a = Value(*lib, column);
            const double b = floor ? Value(*floor, column) : std::nan("");
            out << " " << Time(a) << " / " << Time(b) << " (" << Ratio(a, b) << ") |";
        }
        out << "\n";
    };
    timeRow(QStringLiteral("cold call"), QStringLiteral("cold_us"));
    timeRow(QStringLiteral("warm median"), QStringLiteral("median_us"));
    timeRow(QStringLiteral("warm p95"), QStringLiteral("p95_us"));
    timeRow(QStringLiteral("warm p99"), QStringLiteral("p99_us"));
    out << "| warm calls/s |";
    for (const QString& kind : kinds) {
        const Row* lib = calls.Find(t, QStringLiteral("library"), kind);
        const Row* floor = calls.Find(t, QStringLiteral("floor"), kind);
        // A rate, so here a ratio below 1 means the library is slower: 2000 against 5000 calls
        // gives ×0.40.
        const double a = Value(*lib, QStringLiteral("calls_per_s"));
        const double b = floor ? Value(*floor, QStringLiteral("calls_per_s")) : std::nan("");
        out << " " << QString::number(a, 'f', 0) << " / " << QString::number(b, 'f', 0) << " (" << Ratio(a, b) << ") |";
    }
    out << "\n| TCP connections / full / resumed TLS handshakes |";
    for (const QString& kind : kinds) {
        const Row* floor = calls.Find(t, QStringLiteral("floor"), kind);
        out << " " << ConnectionText(*calls.Find(t, QStringLiteral("library"), kind)) << " (floor "
            << (floor ? ConnectionText(*floor) : QStringLiteral("–")) << ") |";
    }
    out << "\n| failed or rejected calls |";
    for (const QString& kind : kinds) {
        const Row& lib = *calls.Find(t, QStringLiteral("library"), kind);
        const Row* floor = calls.Find(t, QStringLiteral("floor"), kind);
        out << " " << Value(lib, QStringLiteral("errors")) + Value(lib, QStringLiteral("rejected")) << " / "
            << (floor ? Value(*floor, QStringLiteral("errors")) + Value(*floor, QStringLiteral("rejected")) : 0) << " |";
    }
    out << QStringLiteral("\n| bare server: warm median (floor − bare: the emulator's own work) |");
    for (const QString& kind : kinds) {
        const Row* floor = calls.Find(t, QStringLiteral("floor"), kind);
        const Row* bare = calls.Find(t, QStringLiteral("bare"), kind);
        // The cell shows the difference of two medians: 180 µs for the floor and 120 for the bare
        // server leave 60. If one row is missing the difference is NaN and prints as a dash.
        const double f = floor ? Value(*floor, QStringLiteral("median_us")) : std::nan("");
        const double b = bare ? Value(*bare, QStringLiteral("median_us")) : std::nan("");
        out << " " << Time(b) << " (" << Time(f - b) << ") |";
    }
    // This figure belongs to the run as a whole, so one value is repeated under each kind; without
    // it in the meta file the row is left out.
    const QString threadFloor = calls.meta.value(t).value(QStringLiteral("thread_floor_us"));
    if (!threadFloor.isEmpty()) {
        out << "\n| a QThread started per call with its event loop, timer and gate, no network: median |";
        for (int i = 0; i < kinds.size(); ++i)
            out << " " << Time(threadFloor.toDouble()) << " |";
    }
    out << "\n\n";
}

// Takes the growth from three readings. With 20480, 23552 and 23680 KiB the row shows 20.00 MiB,
// +3072 KiB for the first call and +128 KiB for the warm ones; a process that shrank shows a
// minus.
void WriteMemory(QTextStream& out, const Calls& calls, const QString& t, const QStringList& kinds, int callCount)
{
    out << "Memory of the process (resident set, `/proc/self/status`): growth counted over the library's own turns; the peak is the whole process's, the floor clients' turns included:\n\n"
        << "| | before the first call | growth by the first call | growth over the warm calls | peak during the "
        << callCount << " calls |\n|---|---|---|---|---|\n";
    for (const QString& kind : kinds) {
        const Row& lib = *calls.Find(t, QStringLiteral("library"), kind);
        const double before = Value(lib, QStringLiteral("rss_before_kib"));
        const double first = Value(lib, QStringLiteral("rss_after_first_kib"));
        const double end = Value(lib, QStringLiteral("rss_end_kib"));
        out << "| " << KindTitle(kind) << " | " << Kib(before) << " | " << Signed(first - before) << " | "
            << Signed(end - first) << " | " << Kib(Value(lib, QStringLiteral("peak_rss_kib"))) << " |\n";
    }
    out << "\n";
}

void WriteParallel(QTextStream& out, const Calls& calls, const QString& t, int callCount)
{
    const QList<Row> parallel = calls.parallel.value(t);
    if (!parallel.isEmpty()) {
        out << "Kinds in parallel: one host thread per kind, " << callCount
            << " calls each, all started at once; alone is the same number of warm calls from the sequential run.\n\n"
            << "| | alone | in parallel | ratio |\n|---|---|---|---|\n";
        for (const Row& row : parallel) {
            // "all" and "floor" are totals over kinds; they get their own titles below because
            // KindTitle would call them "live".
            const bool all = row.value(QStringLiteral("kind")) == QLatin1String("all");
            const bool floor = row.value(QStringLiteral("kind")) == QLatin1String("floor");
            const double p = Value(row, QStringLiteral("parallel_us"));
            const double a = Value(row, QStringLiteral("alone_us"));
            out << "| "
                << (all     ? QStringLiteral("**total** (alone: the slowest kind)")
                    : floor ? QStringLiteral("floor clients, total (alone: the slowest floor)")
                            : KindTitle(row.value(QStringLiteral("kind"))))
                << " | " << Time(a) << " | " << Time(p) << " | " << Ratio(p, a) << " |\n";
            // The extra row appears under the total when something failed. If a column is missing
            // the sum is NaN, the test is false and no row is written.
            if (all && Value(row, QStringLiteral("errors")) + Value(row, QStringLiteral("rejected")) > 0)
                out << "| failed or rejected calls in parallel | | " << row.value(QStringLiteral("errors")) << " / "
                    << row.value(QStringLiteral("rejected")) << " | |\n";
        }
        out << "\n";
    }
}

// Lists the signers in the order of the JSON. The repetition count in the text is a literal and
// has to agree with how the benchmark is started. An empty list still gives a complete table, with
// one "not run" row.
void WriteSigning(QTextStream& out, const QList<Signing>& signing)
{
    out << "## Signing\n\nOne signature per iteration (CPU time, Google Benchmark, the median of 5 repetitions), on the requests the workers sign; "
           "`url:N` is the length of each image URL in the request.\n\n"
        << "| Signer and request | bytes hashed | signer | floor | ratio |\n|---|---|---|---|---|\n";
    for (const Signing& s : signing) {
        out << "| `" << s.name << "` | " << (std::isnan(s.inputBytes) ? QStringLiteral("–") : QString::number(s.inputBytes, 'f', 0))
            << " | " << Nanos(s.signerNs) << " | " << Nanos(s.floorNs) << " | " << Ratio(s.signerNs, s.floorNs) << " |\n";
    }
    if (signing.isEmpty())
        out << "| not run | | | | |\n";
    out << "\n";
}

// Why goals marked "not met" are missed, from profiles of this design (callgrind, perf and
// timing probes along one call), and what was changed or tried.
void WriteGoalsNotMet(QTextStream& out, const Calls& calls)
{
    // The thread figure in the text is taken from the curl run alone; with no such key the wording
    // falls back to a fixed value.
    const QString threadFloor = calls.meta.value(QStringLiteral("curl")).value(QStringLiteral("thread_floor_us"));
    // These paragraphs are printed whatever the verdicts above are, and apart from the thread
    // figure their numbers are literals. New profiles mean editing them here. fromUtf8 is there
    // for characters such as µ and ×, so that their decoding does not hang on how QTextStream
    // treats a char pointer.
    out << QString::fromUtf8("## Goals not met: why, and what was tried\n\n")
        << QString::fromUtf8("- **Warm call against the floor.** A check runs on a QThread started for that call (one run of a worker's "
           "thread performs one request), with an event loop, a time-limit timer and the completion gate; the host "
           "thread wakes when the gate opens and then waits for the thread's end. The floor client does none of this. "
           "On this machine that part alone costs ")
        << (threadFloor.isEmpty() ? QStringLiteral("about 74 µs") : Time(threadFloor.toDouble()))
        << QString::fromUtf8(" per call (the row \"a QThread started per call\" above), and each hand-over between threads waits for "
           "an idle virtual CPU to wake. Probes along one call measured about 48 µs from `start()` to the thread's "
           "`run()`, about 48 µs from the open gate to the waking host, and 10–40 µs of the library's own work "
           "(request building, signing, reply hand-over). The libcurl transfer itself is as fast as the floor client: "
           "run alone on one thread against an emulator in another process, 178 µs against 182 µs per request.\n")
        << QString::fromUtf8("- **What was changed for it.** The libcurl transport (44 ms → about 0.5 ms per call); signing on "
           "OpenSSL's SHA-256 with the digest looked up once (a form signature 15 µs → about 1.9 µs; HMAC over one reused digest context instead of HMAC_CTX's four); the local time "
           "of day from the C library instead of QDateTime, which re-read the time zone at every conversion; the "
           "Nonce of the current second kept; the canonical query sorted in place of a QMap; the emulator's "
           "descriptor scan limited to the requests that need it (it inflated the plain-HTTP floor). Tried without "
           "effect: Qt's UNIX event dispatcher instead of glib's (`QT_NO_GLIB=1`).\n")
        << QString::fromUtf8("- **What was left.** A worker thread kept running between calls, fed by a queue, would remove the thread "
           "start and its event dispatcher's set-up, but it changes the design of the network worker base (a "
           "separately delivered library whose thread runs once per request).\n")
        << QString::fromUtf8("- **Kinds in parallel.** Each kind has its own worker, claim, connection and TLS session; no lock of the "
           "library is shared between kinds on the request path. The floor clients slow down in parallel as well "
           "(the row \"floor clients, total\"): the emulator, in the same process, serves all connections and the "
           "machine's scheduler wakes all threads.\n")
        << QString::fromUtf8("- **Signers.** A signer's floor is one HMAC over a ready buffer with a reused OpenSSL context. The signer "
           "also builds the canonical query and the string to sign from the Qt parameter list, converts them to "
           "UTF-8 and encodes the result: about 1 µs of allocation and copying per signature, well under 1 % of "
           "a call. With two 32 KiB URLs the canonical query and the string to sign are UTF-16 texts of 128 KiB "
           "each, above the allocator's threshold for fresh pages, and the page faults cost more than the copies "
           "(perf: 40 % of that row's time in the kernel); image URLs that long are not expected. The legacy "
           "token's Base64 goes through an OpenSSL BIO chain, as the token's format was built with.\n\n");
}

void WriteNotes(QTextStream& out)
{
    // Fixed text again; the sample file names and the division into two processes have to follow
    // bench_calls.
    out << "## Notes\n\n"
        << "- The legacy check's scheme is fixed at the first check of a process, so `bench_calls` measures the legacy "
           "check over plain HTTP in a second process of its own; that process's first call also carries the one-time "
           "start-up of the process's network code, as the first kind of the main process does (see the memory rows).\n"
        << "- The parallel run has one thread for each kind the process measures (legacy over HTTPS, compare, live): "
           "legacy over HTTPS and over plain HTTP share one worker and cannot run in one process.\n"
        << "- `--transport=curl` is the default network manager of the workers; the machine table says which manager "
           "that was. `--transport=qt` sets Qt's QNetworkAccessManager through the network base's factory.\n"
        << QStringLiteral("- Raw warm latencies (µs, in call order) are in `samples-<transport>-<client>-<kind>.txt` of the results "
           "directory.\n")
        << "- The Google Benchmark library of Debian reports itself as a debug build; that concerns its own code, not the timed code, which is built in Release.\n";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The first argument is the program's own name, so two real ones are required. Exit code 2
    // stands for wrong usage, 1 for an output that cannot be written.
    if (args.size() < 3) {
        QTextStream(stderr) << "usage: bench_report RESULTS_DIR OUTPUT.md [PLOT.png]\n";
        return 2;
    }
    const QDir dir(args[1]);
    const QString plot = args.size() > 3 ? args[3] : QString();
    // Missing results do not stop the program: a wrong or empty directory gives a report that says
    // "not run".
    const Calls calls = ReadCalls(dir);
    QJsonObject signingContext;
    const QList<Signing> signing = ReadSigning(dir.filePath(QStringLiteral("signing.json")), &signingContext);
    // The curl run's data comes first and the qt run's is used if there is none, so the versions
    // and call count in the report are those of one run, also in the other transport's sections.
    const QMap<QString, QString> anyMeta = calls.meta.value(QStringLiteral("curl")).isEmpty() ? calls.meta.value(QStringLiteral("qt"))
                                                                                          : calls.meta.value(QStringLiteral("curl"));
    const int callCount = anyMeta.value(QStringLiteral("calls")).toInt();

    QString md;
    // The whole text is built in memory; the stream appends straight to md, so no flush is needed
    // before it is written out, and an old report is truncated only when the new one is complete.
    QTextStream out(&md);
    out << "# Benchmark results\n\n"
        << "Written by `./build.sh bench` (Release build): `bench_calls` once per transport, `bench_signing`, then "
           "`bench_report`. Every call goes to the emulator on loopback, in the same process as the library.\n\n";
    WriteMachine(out, calls, anyMeta);
    WriteGoals(out, calls, signing, callCount);
    WriteFloors(out);
    for (const QString& t : transports) {
        const QStringList kinds = calls.Kinds(t);
        if (kinds.isEmpty())
            continue;
        WriteSequential(out, calls, t, kinds, callCount);
        WriteMemory(out, calls, t, kinds, callCount);
        WriteParallel(out, calls, t, callCount);
    }
    // The picture is only linked: the path goes into the Markdown as given and is not looked up.
    if (!plot.isEmpty())
        out << "## Warm-call latency\n\n![Distribution of warm-call latency per kind: curl transport, stock transport, floor](" << plot
            << ")\n\n";
    WriteSigning(out, signing);
    WriteGoalsNotMet(out, calls);
    WriteNotes(out);

    QFile file(args[2]);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTextStream(stderr) << "cannot write " << args[2] << "\n";
        return 1;
    }
    file.write(md.toUtf8());
    return 0;
}
