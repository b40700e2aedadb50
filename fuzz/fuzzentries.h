// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

// The work of each fuzz target, callable without libFuzzer: the targets in this
// directory wrap one entry each, and tst_fuzzcorpus replays every committed corpus
// file through the same entries in the normal test suite.
//
// Emulator inputs are written like a request on the wire, with bare line feeds:
//   POST /face/compare          method and target
//   Host: example               one header per line, "name: value"
//                               an empty line
//   body bytes                  everything after it, unchanged
namespace FuzzEntry {

struct Outcome
{
    // Replies: the reader's result code is 0. Requests: some pass of the verifier
    // accepted the request.
    bool accepted = false;
    // Why not: replies "result <code>"; log texts "escaped"; requests the verifier's error code (legacy:
    // "code <n>") of its last pass, which for a request signed again is the check
    // behind the signature. Empty when accepted.
    QString rejection;
};

using Entry = Outcome (*)(const QByteArray& input);

// Reply bytes through the intake and the legacy "code" reader, as the legacy worker's slot does.
Outcome LegacyReply(const QByteArray& input);
// Reply bytes through the intake and the cloud reply rules, as the form-signed workers' slots do.
Outcome CloudReply(const QByteArray& input);
// A legacy /face/compare request. Besides the token as given, the token's plain text
// (or the header's own text when it is no Base64) is signed again with each accepted
// key, so the checks behind the digest are reached too.
Outcome EmulatorAuthorization(const QByteArray& input);
// A form-signed cloud request (any authorization header is dropped). When the verifier
// got as far as its string to sign, the request is verified again with a correct
// HmacSHA256 and a correct HmacSHA1 Signature appended.
Outcome EmulatorForm(const QByteArray& input);
// A TC3-signed cloud request. When the verifier got as far as its string to sign, the
// request is verified again with the correct signature appended to the authorization header.
Outcome EmulatorTc3(const QByteArray& input);

// A text (the input as UTF-16 code units) through the log escaping: stops the process
// if a character that breaks a line survives, or if the escapes do not give back the
// text; accepted when nothing needed escaping.
Outcome LogText(const QByteArray& input);

// Header lines, an empty line, then sizes of decoded body chunks through the reply
// limits: stops the process if a coding that was not offered passes, if more than
// the cap is let through, or if a refusal is undone; accepted when nothing was
// refused, else the rejection "refused".
Outcome ReplyLimits(const QByteArray& input);

// "cloud host\nlegacy host\n" (a third line: the legacy endpoint over plain HTTP) through
// ServiceHosts::ParseEndpoint and the configuration call: stops the process if the two
// disagree, if a refused call changes the hosts, or if an accepted endpoint, the URL a
// worker builds from it (read back by Qt and by libcurl) and the text itself (read as an
// https authority) do not all name one host and port. Accepted when both texts are.
Outcome Endpoint(const QByteArray& input);

// Sign-then-verify round trips, each from the lines: cloud endpoint, app id, secret id,
// secret key (percent-encoded), clock in ms, a number choosing the changed byte, then the
// rest. The library signs as its worker does; the emulator's verifier, given those
// credentials and that clock, must accept (refusals the request itself earns aside), and
// must refuse the request with one byte changed. Stops the process otherwise.
// The rest: "key=value" lines (each side percent-encoded), the leading parameters of a
// form-signed action (QParaSigner through CloudForm, encoded by the workers' base).
Outcome SignForm(const QByteArray& input);
// The rest: the host's request text of the TC3 comparison (QTc3Signer).
Outcome SignTc3(const QByteArray& input);
// The rest: the legacy request text; the legacy token signs it.
Outcome SignLegacy(const QByteArray& input);

// The command's readers, each from a file holding the input. Where a reader has a size
// limit, the byte 0xFF followed by a byte c and a big-endian signed 16-bit d stands for
// (limit + d) copies of c (of a line feed: 65,536 at most). Each stops the process if a
// line is split, cut or made up, or a refusal comes without a reason.
// The batch lines as the run's reader hands them on, then its parser: every line in
// order with its own number, kept whole or reported too long (51,380,224 bytes); a parsed
// line asks for the check it names. One run at most reaches that limit.
Outcome BatchLines(const QByteArray& input);
// The resume log's reader (runs of 64 KiB, the part of a line it keeps): a file of our
// results is taken, each result found with its code whatever its length, and only an
// unfinished last line that starts like one of them cut off; a file holding anything else,
// or the batch input itself, is refused and left as it was ("refused").
Outcome ResumeLogFile(const QByteArray& input);
// The key file's reader (4096-byte line): the first line whole, or refused.
Outcome KeyFile(const QByteArray& input);
// The profile reader on config.ini up to the first NUL byte and, after it, the
// credentials.ini it may name: only known keys taken, a secret key only from the latter,
// each value exactly as written.
Outcome ProfileFile(const QByteArray& input);

// Header lines (CR LF added to each line) and body chunks (a line that begins with byte
// 0x01) through the libcurl answer's header intake: stops the process if a refusal is
// undone, if the status or headers differ from the block rule's (a status line opens
// only the first block or one after a 1xx), if the joined headers differ from Qt's
// joining, if anything kept passes the limits, or if the status maps to the wrong kind
// of error; accepted when nothing was refused and a status came, else "refused" or "no status".
Outcome HeaderIntake(const QByteArray& input);
// A reason phrase, header lines and growing byte counts through the check of a reply
// of Qt's stack: stops the process if an answer past a limit passes; accepted when
// nothing was refused, else the refusal's text.
Outcome QtReplyLimits(const QByteArray& input);

// The entry of a fuzz target by its name ("fuzz_cloudreply"), or nullptr.
Entry ByName(const QString& target);

} // namespace FuzzEntry
