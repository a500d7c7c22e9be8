// The pure rules of the account code: the failure envelope (classification,
// text form, reading back), its mapping to the page's error record, the
// reading of the account service's replies, the error-body reader and the
// predicates over error texts, and the token-lifetime check.
#include "auth/errors.h"
#include "auth/service/policy.h"
#include "auth/service/records.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using auth::AuthFailure;
using quillory_contracts::Recovery;
namespace policy = auth::service::policy;

// The outcome depends on status and code together. The rows fix how the two flags vary: terminal
// can be set without auth_class, as with 404 and NotAuthorizedException, and auth_class without
// terminal, as with 401 and an unlisted code.
TEST(AuthFailureEnvelope, ClassifiesStatusAndCodeByTheTable) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> code;
        bool terminal, auth_class;
    };
    // A 429 or 5xx status outranks even a code that would otherwise be terminal, so a busy server
    // does not end a session. VAL_VALIDATION_ERROR is terminal with 400 but not with 401 or 404,
    // while NotAuthorizedException stays terminal on 404. The rows for 400, 401 and 403 come out
    // as auth_class whatever their code. 65535 is the largest value the 16-bit status can hold and
    // sets neither flag.
    const Case cases[] = {
        {429, "invalid_grant", false, false},
        {503, "AUTH_REFRESH_REVOKED", false, false},
        {500, std::nullopt, false, false},
        {65535, "invalid_grant", false, false},
        {400, "VAL_VALIDATION_ERROR", true, true},
        {401, "VAL_VALIDATION_ERROR", false, true},
        {400, "invalid_grant", true, true},
        {401, "AUTH_REFRESH_REVOKED", true, true},
        {403, "NotAuthorizedException", true, true},
        {401, "AUTH_REFRESH_ENVELOPE_INVALID", true, true},
        {401, "other", false, true},
        {403, std::nullopt, false, true},
        {404, "NotAuthorizedException", true, false},
        {404, "VAL_VALIDATION_ERROR", false, false},
        {400, "Invalid_Grant", false, true},  // codes compare case-sensitively
        {400, "invalid_grant ", false, true},
        {200, std::nullopt, false, false},
    };
    for (const auto &c : cases) {
        const AuthFailure failure = AuthFailure::http(c.status, c.code);
        EXPECT_EQ(failure.status, c.status);
        // A reply without a code gets AUTH_HTTP_ERROR, so the envelope's code is filled in even
        // when the server named none.
        EXPECT_EQ(failure.code, c.code.value_or("AUTH_HTTP_ERROR"));
        EXPECT_EQ(failure.terminal, c.terminal) << c.status << " " << c.code.value_or("-");
        EXPECT_EQ(failure.auth_class, c.auth_class) << c.status << " " << c.code.value_or("-");
    }
}

// Encoding is compared byte for byte, so field order and the absence of blanks are part of what is
// fixed here. Decoding is looser about layout but strict about types.
TEST(AuthFailureEnvelope, EncodesCompactlyAndReadsBack) {
    // A transport failure never had an HTTP reply, so its status is written as null rather than
    // left out or set to 0.
    EXPECT_EQ(AuthFailure::encode(AuthFailure::transport()),
              R"({"status":null,"code":"AUTH_NETWORK_UNAVAILABLE","terminal":false,"auth_class":false})");
    EXPECT_EQ(AuthFailure::encode(AuthFailure::http(502, std::nullopt)),
              R"({"status":502,"code":"AUTH_HTTP_ERROR","terminal":false,"auth_class":false})");
    // The code holds a quote, a backslash, a real newline and a non-ASCII letter. The first three
    // must come out as JSON escapes, while the letter passes through unescaped. In the raw string
    // below, \n is two characters, not a line break.
    const AuthFailure odd = AuthFailure::http(400, std::string("a\"b\\c\nd é"));
    EXPECT_EQ(AuthFailure::encode(odd), R"({"status":400,"code":"a\"b\\c\nd é","terminal":false,"auth_class":true})");
    EXPECT_EQ(AuthFailure::decode(AuthFailure::encode(odd)), odd);

    // An expected value of nullopt means the text must be refused as an envelope, not read in
    // part.
    struct Case {
        std::string text;
        std::optional<AuthFailure> expected;
    };
    const AuthFailure revoked{401, "invalid_grant", true, true};
    // Blanks around the object, another key order, a missing status and unknown extra fields are
    // accepted. An extra 1e400, too large for a double, is skipped, but the same number as status
    // refuses the whole text. So do text before or after the object, a missing terminal flag, a
    // repeated key, a wrong type, and a status outside 16 bits such as 70000 or -1.
    const Case cases[] = {
        {" \n" + AuthFailure::encode(revoked) + "\t ", revoked},
        {R"({"auth_class":true,"terminal":true,"code":"invalid_grant","status":401})", revoked},
        {R"({"code":"x","terminal":false,"auth_class":false})", AuthFailure{std::nullopt, "x", false, false}},
        {R"({"code":"x","terminal":false,"auth_class":false,"extra":[1,{"a":null}]})",
         AuthFailure{std::nullopt, "x", false, false}},
        {R"({"code":"x","terminal":false,"auth_class":false,"extra":1e400})", AuthFailure{std::nullopt, "x", false, false}},
        {R"({"status":1e400,"code":"x","terminal":false,"auth_class":false})", std::nullopt},
        {"Refresh failed: " + AuthFailure::encode(revoked), std::nullopt},
        {AuthFailure::encode(revoked) + "!", std::nullopt},
        {R"({"status":401,"code":"x","auth_class":true})", std::nullopt},
        {R"({"status":70000,"code":"x","terminal":false,"auth_class":false})", std::nullopt},
        {R"({"status":"401","code":"x","terminal":false,"auth_class":false})", std::nullopt},
        {R"({"status":-1,"code":"x","terminal":false,"auth_class":false})", std::nullopt},
        {R"({"status":401,"code":"x","code":"y","terminal":false,"auth_class":false})", std::nullopt},
        {R"({"status":401,"code":1,"terminal":false,"auth_class":false})", std::nullopt},
        {R"({"status":401,"code":"x","terminal":"false","auth_class":false})", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(AuthFailure::decode(c.text), c.expected) << c.text;
}

// The input is whatever error text reached the top: an encoded envelope, a storage error with a
// code inside it, or free text. The page gets a code, a fixed message and a recovery; the storage
// and fallback rows show that the raw text is not passed on as the message.
TEST(AuthErrorMapping, MapsEveryErrorTextToThePagesRecord) {
    struct Case {
        std::string error;
        std::string code;
        std::string message;
        Recovery recovery;
    };
    // These messages are shared by several rows; the ones used once are spelled out in the table.
    const std::string expired = "Your session expired. Please sign in again.";
    const std::string unreachable = "Can't reach Tandrel. Check your connection; Quillory will retry automatically.";
    const std::string retry = "Could not refresh your account. Please retry.";
    const std::string failed = "Could not complete authentication. Please retry.";
    const std::string full = "Free some disk space and retry. Your session has been preserved.";
    // For envelopes the terminal flag decides on reauthentication: code X with no status and
    // auth_class false still asks for it, while 401 with code "other" has auth_class set and only
    // asks for a retry. Storage key codes are found in the middle of a text but need their colon.
    // When SECURE_STORAGE_UNAVAILABLE and STORAGE_FULL appear together, the key code wins. Text
    // that matches nothing, the empty one included, becomes AUTH_OPERATION_FAILED.
    const Case cases[] = {
        {AuthFailure::encode(AuthFailure::http(400, "invalid_grant")), "invalid_grant", expired, Recovery::reauthenticate},
        {AuthFailure::encode({std::nullopt, "X", true, false}), "X", expired, Recovery::reauthenticate},
        {AuthFailure::encode(AuthFailure::transport()), "AUTH_NETWORK_UNAVAILABLE", unreachable, Recovery::retry},
        {AuthFailure::encode(AuthFailure::http(503, std::nullopt)), "AUTH_HTTP_ERROR", retry, Recovery::retry},
        {AuthFailure::encode(AuthFailure::http(401, "other")), "other", retry, Recovery::retry},
        {"SECURE_STORAGE_KEY_MISSING: Restore access", "SECURE_STORAGE_KEY_MISSING",
         "Restore access to the original OS credential store and retry. Existing credentials have been preserved.",
         Recovery::resolve_locally},
        {"Failed to load secure storage key: SECURE_STORAGE_UNAVAILABLE: x; STORAGE_FULL", "SECURE_STORAGE_UNAVAILABLE",
         "Unlock your OS credential store and retry. Existing credentials have been preserved.",
         Recovery::resolve_locally},
        {"SECURE_STORAGE_KEY_CONFLICT: keys", "SECURE_STORAGE_KEY_CONFLICT",
         "Credential keys disagree. Existing files have been preserved; restore the original credential key before "
         "retrying.",
         Recovery::resolve_locally},
        {"x SECURE_STORAGE_KEY_UNVERIFIED: y", "SECURE_STORAGE_KEY_UNVERIFIED",
         "The credential key could not be verified. Existing credentials and keys have been preserved; restore access "
         "to the original OS credential store and retry.",
         Recovery::resolve_locally},
        {"SECURE_STORAGE_KEY_MISSING without its colon", "AUTH_OPERATION_FAILED", failed, Recovery::retry},
        {"StorageError: STORAGE_FULL: Your disk is full.", "STORAGE_FULL", full, Recovery::resolve_locally},
        {"write failed: No space left on device (os error 28)", "STORAGE_FULL", full, Recovery::resolve_locally},
        {"Auth operation superseded by a session change", "AUTH_OPERATION_FAILED", failed, Recovery::retry},
        {"", "AUTH_OPERATION_FAILED", failed, Recovery::retry},
    };
    // The input text is printed on a mismatch, since the rows carry no names of their own.
    for (const auto &c : cases) {
        const auto native = auth::errors::to_native(c.error);
        EXPECT_EQ(native.code, c.code) << c.error;
        EXPECT_EQ(native.message, c.message) << c.error;
        EXPECT_EQ(native.recovery, c.recovery) << c.error;
    }
}

// Every reply record fed the same garbage, and each one's own cases.
TEST(AccountRecords, ReadRepliesStrictlyWithThreeFailureCodes) {
    using auth::read_reply;
    // Reduces a result to one string so the tables can compare success and failure alike. It is
    // generic because read_reply returns a different type for each record.
    auto code_of = [](const auto &read) { return read ? std::string("ok") : std::string(read.error().code); };
    const std::string json_invalid(auth::RESPONSE_JSON_INVALID), schema_invalid(auth::RESPONSE_SCHEMA_INVALID);
    // None of these is exactly one complete JSON document: empty, cut short, two documents in a
    // row, trailing text, and a broken literal. They must fail as JSON before the record's fields
    // matter.
    for (const char *garbage : {"", "{", "{} {}", "{\"a\":1} x", "nul"}) {
        EXPECT_EQ(code_of(read_reply<auth::TokenRefreshResponse>(garbage)), json_invalid) << garbage;
        EXPECT_EQ(code_of(read_reply<auth::OAuthCallbackResponse>(garbage)), json_invalid) << garbage;
        EXPECT_EQ(code_of(read_reply<auth::AuthMeResponse>(garbage)), json_invalid) << garbage;
    }
    // These parse as JSON but do not fit the record, so the code must be the schema one. A
    // repeated key belongs here too, not among the syntax errors.
    for (const char *misfit : {"null", "[]", "\"x\"", "{}", R"({"success":true,"success":true})"}) {
        EXPECT_EQ(code_of(read_reply<auth::TokenRefreshResponse>(misfit)), schema_invalid) << misfit;
        EXPECT_EQ(code_of(read_reply<auth::CodeExchangeResponse>(misfit)), schema_invalid) << misfit;
        EXPECT_EQ(code_of(read_reply<auth::AuthMeResponse>(misfit)), schema_invalid) << misfit;
    }

    // These two are object members without enclosing braces, to be spliced into the bodies below.
    // A row that tests one member can then keep the other valid.
    const std::string user = R"("user":{"id":"u1","email":"a@b.c"})";
    const std::string tokens = R"("tokens":{"accessToken":"at","expiresIn":3600,"encryptedRefreshToken":"rt"})";
    struct Case {
        std::string body;
        std::string exchange, callback;  // outcome as CodeExchangeResponse and as OAuthCallbackResponse
    };
    // The second row is where the two records part: without encryptedRefreshToken the exchange is
    // accepted and the callback refused. expiresIn must be a plain integer, so 3600.0, "3600" and
    // 9223372036854775808, one above the signed 64-bit maximum, are refused. -5 is accepted,
    // because the reader checks type and not meaning; validated_token_expiry rejects such
    // lifetimes. null is allowed for idToken but not for success, emailVerified or roles, and an
    // array cannot stand in for the user object.
    const Case cases[] = {
        {"{\"success\":true," + user + "," + tokens + ",\"message\":{\"deep\":[1]}}", "ok", "ok"},
        {R"({"success":true,)" + user + R"(,"tokens":{"accessToken":"at","expiresIn":1}})", "ok", schema_invalid},
        {R"({"success":true,)" + user + R"(,"tokens":{"accessToken":"at","expiresIn":3600.0,"encryptedRefreshToken":"r"}})",
         schema_invalid, schema_invalid},
        {R"({"success":true,)" + user + R"(,"tokens":{"accessToken":"at","expiresIn":"3600","encryptedRefreshToken":"r"}})",
         schema_invalid, schema_invalid},
        {R"({"success":true,)" + user + R"(,"tokens":{"accessToken":"at","expiresIn":-5,"encryptedRefreshToken":"r","idToken":null}})",
         "ok", "ok"},
        {R"({"success":true,)" + user + R"(,"tokens":{"accessToken":"at","expiresIn":9223372036854775808,"encryptedRefreshToken":"r"}})",
         schema_invalid, schema_invalid},
        {R"({"success":true,"user":{"id":7,"email":"a"},)" + tokens + "}", schema_invalid, schema_invalid},
        {R"({"success":true,"user":{"id":"u","email":"a","emailVerified":null},)" + tokens + "}", schema_invalid,
         schema_invalid},
        {R"({"success":true,"user":{"id":"u","email":"a","roles":null},)" + tokens + "}", schema_invalid, schema_invalid},
        {R"({"success":true,"user":["u","a",false,[]],)" + tokens + "}", schema_invalid, schema_invalid},
        {R"({"success":null,)" + user + "," + tokens + "}", schema_invalid, schema_invalid},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(code_of(read_reply<auth::CodeExchangeResponse>(c.body)), c.exchange) << c.body;
        EXPECT_EQ(code_of(read_reply<auth::OAuthCallbackResponse>(c.body)), c.callback) << c.body;
    }

    // The body omits the optional members, which must read as false, an empty list and nullopt
    // rather than fail.
    auto exchange = read_reply<auth::CodeExchangeResponse>("{\"success\":true," + user + "," + tokens + "}");
    ASSERT_TRUE(exchange);
    EXPECT_FALSE(exchange->user.email_verified);
    EXPECT_TRUE(exchange->user.roles.empty());
    EXPECT_EQ(exchange->tokens.encrypted_refresh_token, "rt");
    EXPECT_EQ(exchange->tokens.id_token, std::nullopt);
    // This record needs neither success nor tokens, and the unknown member x is ignored.
    auto me = read_reply<auth::AuthMeResponse>(R"({"user":{"id":"u","email":"e","emailVerified":true,"x":1}})");
    ASSERT_TRUE(me);
    EXPECT_TRUE(me->user.email_verified);
}

// The bodies are compared as text, so reordering the members of a request struct breaks this test
// even though the JSON would mean the same.
TEST(AccountRecords, RequestBodiesAreCompactInDeclaredOrder) {
    EXPECT_EQ(platform::json::to_text(auth::OAuthCallbackRequest{"c", "https://w/auth/callback", "s", "f\"p"}),
              R"({"code":"c","redirectUri":"https://w/auth/callback","state":"s","deviceFingerprint":"f\"p"})");
    // An empty fingerprint is still written as an empty string; the member is not dropped.
    EXPECT_EQ(platform::json::to_text(auth::TokenRefreshRequest{"rt", ""}),
              R"({"encryptedRefreshToken":"rt","deviceFingerprint":""})");
    EXPECT_EQ(platform::json::to_text(auth::DesktopLoginInitRequest{"r", "f"}),
              R"({"redirectUri":"r","deviceFingerprint":"f"})");
    EXPECT_EQ(platform::json::to_text(auth::CodeExchangeRequest{"c", "f"}), R"({"code":"c","deviceFingerprint":"f"})");
}

TEST(AccountErrorBodies, ExtractCodeAndDisplayMessage) {
    const std::string long201 = std::string(201, 'x');
    // 200 letters of two bytes each make 400 bytes. The table expects them back uncut, which
    // proves that the length limit counts characters and not bytes.
    const std::string two_byte200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "é";
        return s;
    }();
    struct Case {
        std::string body;
        std::optional<std::string> code;
        std::string message;
    };
    // Runs of white space and control characters become one blank and the ends are trimmed. A code
    // that is empty or not a string counts as absent. In a message array the non-string entries
    // are dropped and the rest joined, giving "one, two". A message with no usable string gives
    // way to detail or error, and failing those to the fixed text. 201 characters are cut to 200
    // plus "...", while exactly 200 stay whole.
    const Case cases[] = {
        {R"({"code":"E1","message":"  two\nwords  "})", "E1", "two words"},
        {R"({"code":"","message":"a\u0007b"})", std::nullopt, "a b"},
        {R"({"code":5,"message":["one",2,"  two  "]})", std::nullopt, "one, two"},
        {R"({"message":[],"detail":"d"})", std::nullopt, "d"},
        {R"({"message":[1],"error":"e"})", std::nullopt, "e"},
        {R"({"message":"   "})", std::nullopt, "Server returned an error"},
        {R"({"message":null,"detail":7})", std::nullopt, "Server returned an error"},
        {"<html>Bad gateway</html>", std::nullopt, "Server returned an error"},
        {R"(["message"])", std::nullopt, "Server returned an error"},
        {"", std::nullopt, "Server returned an error"},
        {"{\"message\":\"" + long201 + "\"}", std::nullopt, std::string(200, 'x') + "..."},
        {"{\"message\":\"" + std::string(200, 'y') + "\"}", std::nullopt, std::string(200, 'y')},
        {"{\"message\":\"" + two_byte200 + "\"}", std::nullopt, two_byte200},
    };
    for (const auto &c : cases) {
        const auto details = policy::extract_api_error_details(c.body);
        EXPECT_EQ(details.code, c.code) << c.body;
        EXPECT_EQ(details.message, c.message) << c.body;
        // The shorter call must agree with the message of the detailed one for the same body.
        EXPECT_EQ(policy::extract_api_error_message(c.body), c.message);
    }
    // The cut keeps a blank that falls on the 200th character.
    EXPECT_EQ(policy::sanitize_api_error_message(std::string(199, 'a') + "  bc"), std::string(199, 'a') + " ...");
}

// The three answers are independent: a 401 is unauthorized without being terminal, and a terminal
// text need not force the session to expire.
TEST(AccountErrorPolicy, PredicatesReadTheEnvelopeFirstThenPhrases) {
    struct Case {
        std::string error;
        bool unauthorized, terminal, force_expired;
    };
    // The first envelope is unauthorized by its status 401 alone, although its auth_class is
    // false. In free text the wording matters: "Refresh failed: status 401" forces expiry, but
    // "Request failed" or "network error" with the same status does not. Codes in free text also
    // match in lower case, unlike those in AuthFailure::http. A 500 or 503 in the text cancels
    // phrases that would otherwise count.
    const Case cases[] = {
        {AuthFailure::encode({401, "x", false, false}), true, false, false},
        {AuthFailure::encode(AuthFailure::http(400, "invalid_grant")), false, true, true},
        {AuthFailure::encode(AuthFailure::transport()), false, false, false},
        {"Request failed: status 401", true, false, false},
        {"Refresh failed: status 401", true, false, true},
        {"network error, status 401", true, false, false},
        {"status 401 AUTH_REFRESH_ENVELOPE_INVALID", true, true, true},
        {"status 500 auth_refresh_envelope_invalid", false, false, false},
        {"status 400 val_validation_error", false, true, true},
        {"NotAuthorizedException", false, true, false},
        {"No refresh token available", false, false, true},
        {"Device mismatch", false, false, true},
        {"status 503 invalid or expired token", false, false, false},
        {"something else", false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(policy::is_unauthorized_error(c.error), c.unauthorized) << c.error;
        EXPECT_EQ(policy::is_terminal_refresh_revocation(c.error), c.terminal) << c.error;
        EXPECT_EQ(policy::should_force_session_expired(c.error), c.force_expired) << c.error;
    }
}

// The lifetime comes in seconds, while now and the result are in milliseconds: 3600 becomes now +
// 3,600,000. An unusable token or lifetime and an arithmetic overflow give different errors.
TEST(AccountErrorPolicy, TokenLifetimeIsCheckedBeforeItIsTaken) {
    constexpr std::int64_t now = 1'700'000'000'000;
    const std::string invalid(policy::INVALID_TOKEN_CREDENTIALS), overflow(policy::INVALID_TOKEN_EXPIRY);
    EXPECT_EQ(policy::validated_token_expiry("tok", 3600, now), now + 3'600'000);
    EXPECT_EQ(policy::validated_token_expiry("tok", 0, now).error(), invalid);
    EXPECT_EQ(policy::validated_token_expiry("tok", -1, now).error(), invalid);
    // A token made only of white space counts as no token, even with a valid lifetime.
    EXPECT_EQ(policy::validated_token_expiry(" \t\n", 60, now).error(), invalid);
    // The maximum is 9223372036854775807, so this lifetime is 9223372036854776 seconds and already
    // overflows when multiplied by 1000.
    EXPECT_EQ(policy::validated_token_expiry("tok", std::numeric_limits<std::int64_t>::max() / 1000 + 1, now).error(),
              overflow);
    // One second less survives the multiplication, giving 9223372036854775000, but only 807
    // milliseconds are left below the maximum, so adding now overflows. Both steps need their own
    // check.
    EXPECT_EQ(policy::validated_token_expiry("tok", std::numeric_limits<std::int64_t>::max() / 1000, now).error(),
              overflow);
}

TEST(AccountErrorPolicy, AFailedWriteOfAFileAlreadyGoneIsOnlyInformation) {
    // The capture must exist before the calls below, since it is what their log lines are read
    // back from.
    test_support::LogCapture log;
    // Error 2 is the system's "no such file" and is logged as info; error 5, an input/output
    // error, stays a warning. The number is available only inside the error's text.
    auth::service::policy::log_persist_failure("Ctx", auth::StorageError{"os error 2"});
    auth::service::policy::log_persist_failure("Ctx", auth::StorageError{"Input/output error (os error 5)"});
    EXPECT_TRUE(log.has("info Ctx: StorageError: os error 2"));
    EXPECT_TRUE(log.has("warn Ctx: StorageError: Input/output error (os error 5)"));
}

}  // namespace
