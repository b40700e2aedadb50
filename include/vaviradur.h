// SPDX-License-Identifier: MIT
#pragma once

#include "vaviradur_export.h"

#include <QString>

/// Rules every check follows:
/// - The process needs a Qt application object (QCoreApplication or a subclass): Qt
///   delivers no answer, signal or time limit without one. A check made while there is
///   none returns RSLT_FAILED at once with a log line; a check still waiting when the
///   host destroys its application object returns RSLT_FAILED promptly (empty message,
///   score 0), so the host's shutdown is never held up by it. Until a new application
///   object is made every check returns RSLT_FAILED as above; once one is, the kind of
///   check that was waiting returns RSLT_RETRY at once for the rest of the process.
/// - A request text longer than 8,388,608 characters (UTF-16 code units, 8 Mi) is not
///   sent: the check returns RSLT_FAILED at once with an empty message and a log line.
/// - After a KX_ConfigureTencentFaceApp call refused as malformed before the first check,
///   checks fail the same way until a valid host is set in place of each refused one
///   (see there).
/// - An answer whose body passes 16 MiB (16,777,216 bytes) once decoded, or that comes
///   in a content coding other than the offered gzip and deflate, is given up as it
///   arrives: RSLT_FAILED with an empty message.
/// - The library may be unloaded while no check runs; it then closes its kept
///   connections (libcurl transport) and leaves its idle worker threads behind.

/// Result of every check.
enum EN_VAVirAdur_RSLT {
    RSLT_OK = 0,                  ///< the service answered with success; score holds the similarity or liveness score
    RSLT_FAILED = -1,             ///< no usable answer: network error, time limit, reply not JSON, unknown cloud error
    RSLT_REJECTED = -2,           ///< legacy comparison: the service refused the request with a code of its own
    RSLT_RETRY = -3,              ///< another call of this kind is in progress, or the service asks to try again later
    RSLT_FACE_DETECT_FAILED = -4, ///< the service could not run face detection on an image
    RSLT_NO_FACE = -5,            ///< the image holds no face
    RSLT_SERVICE_ERROR = -6       ///< service limits, signature expiry, internal or resource errors
};

/// Stores the application id, secret id and secret key used to sign every later request.
/// Writes when overwrite is true or nothing was stored yet; otherwise does nothing.
/// Texts are stored unchanged, empty ones included. Safe to call from any thread, also
/// while checks run: each request is signed from one consistent copy of the three texts.
VAVIRADUR_EXPORT void KX_InitTencentFaceApp(const QString& appId, const QString& secretId,
                                            const QString& secretKey, bool overwrite);

/// Legacy face comparison: posts request (a body the host composes) unchanged to the
/// legacy endpoint and blocks until the answer, a failure or the time limit.
/// Returns RSLT_OK, RSLT_FAILED, RSLT_REJECTED, RSLT_RETRY or RSLT_FACE_DETECT_FAILED.
/// message receives the reply body (empty when no reply arrived), score the similarity
/// (0 unless RSLT_OK). While another call of this kind is in progress it returns
/// RSLT_RETRY at once and leaves message and score untouched. Safe from several threads.
VAVIRADUR_EXPORT EN_VAVirAdur_RSLT KX_TencentFaceComp(QString request, QString& message, double& score);

/// Face comparison of two images by URL: request is a JSON object {"urlA": ..., "urlB": ...}.
/// Blocks until the answer, a failure or the time limit; concurrent callers are served one
/// after another and never refused. Returns any EN_VAVirAdur_RSLT value but RSLT_REJECTED.
/// message receives the reply body, score the similarity (0 unless RSLT_OK).
VAVIRADUR_EXPORT EN_VAVirAdur_RSLT KX_TencentNewFaceComp(QString request, QString& message, double& score);

/// Liveness check of the face in one image: request is the image URL, sent unchanged.
/// Blocks like KX_TencentFaceComp; RSLT_RETRY at once, outputs untouched, while another
/// liveness check is in progress. score is the liveness score as the service reports it;
/// the host decides what counts as live. message receives the reply body.
VAVIRADUR_EXPORT EN_VAVirAdur_RSLT KX_TencentLiveCHK(QString request, QString& message, double& score);

/// Changes the library's settings; an empty text or a non-positive number keeps a setting.
/// cloudHost and legacyHost: "host" or "host:port" (an IPv6 address in brackets) of the
/// cloud face API (default iai.tencentcloudapi.com) and of the legacy endpoint (default
/// recognition.image.myqcloud.com); a build may set other defaults, read the same way.
/// legacyPlainHttp: send legacy requests over plain HTTP instead of HTTPS, for a gateway
/// of the host's own. timeoutMs: the time limit of one request (default 30000), applied
/// from the next call on.
/// Hosts and scheme can change only before the first check. After it, a call that names
/// any host (the one in use too) or another scheme is rejected whole, its time limit
/// included: a host that changes only the time limit then passes empty hosts and the
/// scheme it set.
/// Returns RSLT_OK; RSLT_FAILED for a malformed host (nothing changes); RSLT_REJECTED for
/// a host or a scheme change after the first check (nothing changes).
/// A malformed host before the first check also closes the checks: each returns
/// RSLT_FAILED at once, sends nothing and logs the refused setting, until a later call
/// sets a valid host in place of each refused one. A call that changes only the time
/// limit, the scheme or the other host succeeds and leaves them closed. After the first
/// check a malformed host refuses that call alone: the checks go on with the hosts in
/// use, as after RSLT_REJECTED.
/// Safe to call from any thread.
VAVIRADUR_EXPORT EN_VAVirAdur_RSLT KX_ConfigureTencentFaceApp(const QString& cloudHost, const QString& legacyHost,
                                                              bool legacyPlainHttp, int timeoutMs);

/// Chooses how KX_TencentNewFaceComp and KX_TencentLiveCHK sign their requests:
/// "TC3-HMAC-SHA256" (the default: a JSON body signed in the headers, the method the
/// cloud face API asks for) or "HmacSHA256" (the form body with the parameter signature,
/// for a gateway of the host's own that re-signs, or an account the service still serves
/// that way; the service answers it with AuthFailure.InvalidAuthorization otherwise).
/// Names are matched exactly. The method can change only before the first of those two
/// checks; the first fixes it for the life of the process.
/// Returns RSLT_OK (also for naming the method in use), RSLT_FAILED for any other text
/// (nothing changes, the checks keep running) or RSLT_REJECTED when the method is to
/// change after that first check (nothing changes). Safe to call from any thread.
VAVIRADUR_EXPORT EN_VAVirAdur_RSLT KX_SetTencentCloudSignature(const QString& method);
