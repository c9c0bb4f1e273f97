/*
 * Table-driven checks of three classifiers. ClassifyUpload turns the report of a finished upload
 * into a verdict. ClassifyTusAnswer decides what a resumable step's HTTP status means, given
 * whether the answer carried Tus-Resumable and whether a piece was refused before. ParseRetryAfter
 * reads a wait. Each case runs under SCOPED_TRACE, so a failure names its case.
 */
#include "UploadOutcome.h"

#include "HttpConnection.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Path = UploadReport::Path;

// Only path, status and transport error are set; every other field keeps UploadReport's default
// until a case sets it.
UploadReport Report(Path path, std::int32_t status, std::uint32_t transport = 0) {
    UploadReport report;
    report.path = path;
    report.status = status;
    report.transportError = transport;
    return report;
}

TEST(UploadOutcomeTest, BothUploadsAreReadAlike) {
    struct Case {
        std::string name;
        UploadReport report;
        UploadVerdict verdict;
    };
    UploadReport retryNo = Report(Path::Multipart, 5);
    retryNo.retryNo = true;
    UploadReport retryAfter = Report(Path::Multipart, 7);
    retryAfter.retryAfter = 120s;
    // This report carries retry=no and a wait at once; its expected verdict is a Refused with the
    // flag set and no wait, so retry=no takes precedence.
    UploadReport both = Report(Path::Multipart, 5);
    both.retryNo = true;
    both.retryAfter = 60s;
    UploadReport unreadable = Report(Path::Multipart, -1);
    unreadable.fileNotSent = true;
    // A copy of unreadable, so status -1 and fileNotSent are kept; only fileGone differs, and that
    // flag alone turns Unreadable into Gone.
    UploadReport gone = unreadable;
    gone.fileGone = true;
    UploadReport busy = Report(Path::Resumable, 503);
    busy.retryAfter = 30s;
    UploadReport refusedForGood = Report(Path::Resumable, 413);
    refusedForGood.retryNo = true;
    // Statuses read alike on both paths: 0 publishes, 2 is an account refusal, and status -1 with
    // a transport error retries unless the error is about the certificate. Status 5 with no hint
    // is a plain Refused, but with a 120s wait it becomes a Retry carrying that wait. On the
    // resumable path 500, 429 and 409 retry while 460 is refused.
    const std::vector<Case> cases = {
        {"stored", Report(Path::Multipart, 0), {UploadOutcome::Published}},
        {"stored in pieces", Report(Path::Resumable, 0), {UploadOutcome::Published}},
        {"no answer", Report(Path::Multipart, -1, http::ErrorTimeout), {UploadOutcome::Retry}},
        {"no answer in pieces",
         Report(Path::Resumable, -1, http::ErrorConnectionAborted),
         {UploadOutcome::Retry}},
        {"the account refused", Report(Path::Multipart, 2), {UploadOutcome::AccountRefused}},
        {"the account refused in pieces",
         Report(Path::Resumable, 2),
         {UploadOutcome::AccountRefused}},
        {"an untrusted certificate",
         Report(Path::Multipart, -1, http::ErrorCertificateAuthorityInvalid),
         {UploadOutcome::CertificateRefused}},
        {"an expired certificate in pieces",
         Report(Path::Resumable, -1, http::ErrorCertificateDateInvalid),
         {UploadOutcome::CertificateRefused}},
        {"a refusal without a word on trying again",
         Report(Path::Multipart, 5),
         {UploadOutcome::Refused}},
        {"a refusal for good", retryNo, {UploadOutcome::Refused, true}},
        {"retry=no wins over a wait", both, {UploadOutcome::Refused, true}},
        {"a refusal for now", retryAfter, {UploadOutcome::Retry, false, 120s}},
        {"the file unreadable", unreadable, {UploadOutcome::Unreadable}},
        {"the file gone", gone, {UploadOutcome::Gone}},
        {"trouble on the service's side", Report(Path::Resumable, 500), {UploadOutcome::Retry}},
        {"too many requests", Report(Path::Resumable, 429), {UploadOutcome::Retry}},
        {"a piece still arriving", Report(Path::Resumable, 409), {UploadOutcome::Retry}},
        {"busy, come back later", busy, {UploadOutcome::Retry, false, 30s}},
        {"too large for the service", refusedForGood, {UploadOutcome::Refused, true}},
        {"a checksum that did not match", Report(Path::Resumable, 460), {UploadOutcome::Refused}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ClassifyUpload(test.report), test.verdict);
    }
}

TEST(UploadOutcomeTest, OnlyTheServiceItselfRefusesTheAccountOfAResumableUpload) {
    struct Case {
        TusStep step;
        unsigned status;
        bool tusResumable;
        bool pieceRefusedBefore;
        TusRefusal expected;
    };
    // Without Tus-Resumable every status here reads as Retry. With it, 401 and 403 refuse the
    // account and 5xx and 429 still retry. A 413 at creation is refused for good, while a 413 or
    // 415 on a piece first starts again and only a second refusal is final. 460 and 422 are plain
    // refusals.
    const std::vector<Case> cases = {
        // A proxy or web firewall in front of the service answers without Tus-Resumable.
        {TusStep::Creation, 403, false, false, TusRefusal::Retry},
        {TusStep::Piece, 401, false, false, TusRefusal::Retry},
        {TusStep::Creation, 403, true, false, TusRefusal::AccountRefused},
        {TusStep::Piece, 401, true, false, TusRefusal::AccountRefused},
        {TusStep::Creation, 404, false, false, TusRefusal::Retry},
        {TusStep::Creation, 502, false, false, TusRefusal::Retry},
        {TusStep::Piece, 503, true, false, TusRefusal::Retry},
        {TusStep::Piece, 507, true, false, TusRefusal::Retry},
        {TusStep::Creation, 429, true, false, TusRefusal::Retry},
        {TusStep::Creation, 413, true, false, TusRefusal::RefusedForGood},
        {TusStep::Creation, 413, false, false, TusRefusal::Retry},
        {TusStep::Piece, 415, false, false, TusRefusal::Retry},
        {TusStep::Piece, 460, false, false, TusRefusal::Retry},
        {TusStep::Piece, 413, true, false, TusRefusal::StartAgain},
        {TusStep::Piece, 415, true, false, TusRefusal::StartAgain},
        {TusStep::Piece, 413, true, true, TusRefusal::RefusedForGood},
        {TusStep::Piece, 415, true, true, TusRefusal::RefusedForGood},
        {TusStep::Piece, 460, true, false, TusRefusal::Refused},
        {TusStep::Creation, 422, true, false, TusRefusal::Refused},
    };
    for (const Case& test : cases) {
        // The trace names status and header but not the step, so cases that share both, such as
        // the three 413 tus cases, are told apart by their order.
        SCOPED_TRACE(std::to_string(test.status) + (test.tusResumable ? " tus" : " plain"));
        EXPECT_EQ(
            ClassifyTusAnswer(test.step, test.status, test.tusResumable, test.pieceRefusedBefore),
            test.expected);
    }
}

// Only whole seconds are read, with surrounding spaces trimmed. Zero is raised to 1s, and anything
// above an hour is capped at 3600s, even a twelve-digit number. An HTTP date, a fraction, a sign,
// a unit or a number too long to read at all is refused, not capped.
TEST(UploadOutcomeTest, AWaitIsWholeSecondsWithinAnHour) {
    EXPECT_EQ(ParseRetryAfter("30"), 30s);
    EXPECT_EQ(ParseRetryAfter(" 7 "), 7s);
    EXPECT_EQ(ParseRetryAfter("0"), 1s);
    EXPECT_EQ(ParseRetryAfter("3600"), 3600s);
    EXPECT_EQ(ParseRetryAfter("86400"), 3600s);
    EXPECT_EQ(ParseRetryAfter("999999999999"), 3600s);
    for (const char* bad :
         {"", " ", "-5", "1.5", "12s", "Wed, 21 Oct 2026 07:28:00 GMT", "9999999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseRetryAfter(bad).has_value());
    }
}

} // namespace
