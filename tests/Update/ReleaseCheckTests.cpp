/*
 * Checks the rules that turn a release record into a decision about updating. Version parsing, the
 * decision table and the JSON form of the record are tested as plain calls on strings and
 * hand-built records. The fetch tests send real requests to the emulator that UpdateFixture
 * starts. The layers build on each other: evaluate needs a valid version, a numeric comparison and
 * an address for the machine's architecture, and fetchReleaseInfo supplies the record it judges.
 */
#include "tests/Update/UpdateFixture.h"

#include <limits>
#include <set>

namespace UpdateTest {
namespace {

using DriveUpdateService::CheckResult;
using DriveUpdateService::ReleaseInfo;

// Validity looks at characters, not at values: each segment must be non-empty and hold numeric
// characters alone. Full-width digits and a number too large for 64 bits therefore pass here,
// although versionComponents reads both as 0.
TEST(ReleaseVersionTest, ValidVersionsAreSegmentsOfNumericCharacters) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"7", true},          {"1.2.3.4", true},     {"1.4.2", true},      {"", false},
        {".1", false},        {"1.", false},         {"1..2", false},      {"1.2b", false},
        {"v1.2", false},      {"1.2.beta", false},   {" 1.2", false},      {"1.-2", false},
        {"１.２", true},      {"1.٣", true},         {"99999999999999999999.1", true},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(DriveUpdateService::isValidVersion(text), valid) << text;
}

TEST(ReleaseVersionTest, ComponentsReadEachSegmentsNumericPrefix) {
    // An empty segment is dropped and holds no position, so "1..2" gives {1, 2}. A segment that
    // does not begin with a readable number still counts, as 0: "10.x" gives {10, 0}. In "2.0b3"
    // reading stops at the b, which leaves {2, 0}.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
        {"1.2.3", {1, 2, 3}},
        {"1..2", {1, 2}},
        {"2.0b3", {2, 0}},
        {"10.x", {10, 0}},
        {"", {}},
        {"１.2", {0, 2}},                      // full-width digits are numeric but not readable
        {"99999999999999999999.1", {0, 1}},    // too large for 64 bits
        {"9223372036854775807", {std::numeric_limits<std::int64_t>::max()}},
        {"007.08", {7, 8}},
    };
    for (const auto& [text, components] : cases) EXPECT_EQ(DriveUpdateService::versionComponents(text), components) << text;
}

// The shorter version is padded with zeros, so "1.2" against "1.2.0" compares 1, 2, 0 with 1, 2,
// 0. Positions compare as numbers: 10 beats 9 in "1.10" against "1.9", where a text comparison
// would say the opposite. Malformed input is compared too, "1.2b" being equal to "1.2.0", so
// validity has to be checked separately.
TEST(ReleaseVersionTest, ComparisonFillsMissingPositionsWithZero) {
    struct Case {
        std::string a, b;
        int result;
    };
    const std::vector<Case> cases = {
        {"1.2", "1.2.0", 0}, {"1.2.0.0", "1.2", 0}, {"1.10", "1.9", 1}, {"2", "1.99.99", 1},
        {"1.9", "1.10", -1}, {"", "0.0", 0},       {"0.0.0", "0.0.1", -1}, {"1.2b", "1.2.0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(DriveUpdateService::compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

// Builds the record for the decision and decoding tests; an argument of nullopt leaves its field
// unset.
ReleaseInfo record(std::optional<std::string> platform, std::optional<std::string> version,
                   std::optional<std::string> minimum, std::optional<std::string> x86, std::optional<std::string> arm) {
    ReleaseInfo release;
    release.platform = std::move(platform);
    release.version = std::move(version);
    release.minimumVersion = std::move(minimum);
    // With neither address moduleUrl itself stays unset, which keeps "no moduleUrl" distinct from
    // a moduleUrl that merely lacks this machine's architecture.
    if (x86 || arm) release.moduleUrl = ReleaseInfo::ModuleURL{std::move(x86), std::move(arm)};
    return release;
}

TEST(ReleaseDecisionTest, EvaluatesEveryRuleInOrder) {
    // Satisfies both address rules: an https scheme in small letters and a path ending in .tar.gz.
    // The rows below show that the scheme is case-sensitive while the ending is not, and that
    // query and fragment do not count towards the ending.
    const std::string good = "https://downloads.example.com/velmora/2.0/VelmoraDrive.tar.gz";
    const auto none = std::nullopt;
    struct Case {
        std::string name;
        std::string running;
        std::optional<ReleaseInfo> release;
        CheckResult::Kind expected;
    };
    // An offer has to be newer before the minimum matters. Running 1.0 with offer 2.0 and minimum
    // 3.0 is forced, but running 2.0 with the same record gives noUpdates, since there is nothing
    // newer to install. The minimum forces only a version strictly below it, and an invalid one
    // such as "2.x" is ignored. The offer "２.0" is valid but reads as 0.0, which is older than
    // 1.0.
    const std::vector<Case> cases = {
        {"no record (404)", "1.0", std::nullopt, CheckResult::Kind::noUpdates},
        {"newer, platform in capitals", "1.9.9", record("LINUX", "2.0", none, good, none), CheckResult::Kind::newerVersion},
        {"minimum 2.0 forces", "1.9.9", record("linux", "2.0", "2.0", good, none), CheckResult::Kind::force},
        {"minimum at the running version", "1.9.9", record("linux", "2.0", "1.9.9", good, none), CheckResult::Kind::newerVersion},
        {"invalid minimum", "1.9.9", record("linux", "2.0", "2.x", good, none), CheckResult::Kind::newerVersion},
        {"another platform", "1.0", record("mac", "2.0", none, good, none), CheckResult::Kind::noUpdates},
        {"platform linuxx", "1.0", record("linuxx", "2.0", none, good, none), CheckResult::Kind::noUpdates},
        {"no platform", "1.0", record(none, "2.0", none, good, none), CheckResult::Kind::noUpdates},
        {"plain http", "1.0", record("linux", "2.0", none, "http://downloads.example.com/v.tar.gz", none), CheckResult::Kind::noUpdates},
        {"http on loopback", "1.0", record("linux", "2.0", none, "http://127.0.0.1:8080/v.tar.gz", none), CheckResult::Kind::newerVersion},
        {"HTTPS in capitals", "1.0", record("linux", "2.0", none, "HTTPS://downloads.example.com/v.tar.gz", none),
         CheckResult::Kind::noUpdates},
        {"Https mixed", "1.0", record("linux", "2.0", none, "Https://downloads.example.com/v.tar.gz", none), CheckResult::Kind::noUpdates},
        {"HTTP on loopback", "1.0", record("linux", "2.0", none, "HTTP://127.0.0.1:8080/v.tar.gz", none), CheckResult::Kind::noUpdates},
        {"a zip", "1.0", record("linux", "2.0", none, "https://downloads.example.com/v.zip", none), CheckResult::Kind::noUpdates},
        {"only .gz", "1.0", record("linux", "2.0", none, "https://downloads.example.com/v.gz", none), CheckResult::Kind::noUpdates},
        {"not a URL", "1.0", record("linux", "2.0", none, "not a url at all.tar.gz", none), CheckResult::Kind::noUpdates},
        {"capitals, query and fragment", "1.0",
         record("linux", "2.0", none, "https://downloads.example.com/V.TAR.GZ?sig=a.zip#x.zip", none), CheckResult::Kind::newerVersion},
        {"only the other architecture", "1.0", record("linux", "2.0", none, none, good), CheckResult::Kind::noUpdates},
        {"no moduleUrl", "1.0", record("linux", "2.0", none, none, none), CheckResult::Kind::noUpdates},
        {"equal with a trailing zero", "1.2", record("linux", "1.2.0", none, good, none), CheckResult::Kind::noUpdates},
        {"1.9 before 1.10", "1.9", record("linux", "1.10", none, good, none), CheckResult::Kind::newerVersion},
        {"running is newer", "3.0", record("linux", "2.0", none, good, none), CheckResult::Kind::noUpdates},
        {"offered 1.2.beta", "0.1", record("linux", "1.2.beta", none, good, none), CheckResult::Kind::noUpdates},
        {"offered empty", "0.1", record("linux", "", none, good, none), CheckResult::Kind::noUpdates},
        {"no version", "0.1", record("linux", none, none, good, none), CheckResult::Kind::noUpdates},
        {"full-width offer reads as 0", "1.0", record("linux", "２.0", none, good, none), CheckResult::Kind::noUpdates},
        {"overflowing offer reads as 0", "1.0", record("linux", "99999999999999999999.0", none, good, none),
         CheckResult::Kind::noUpdates},
        {"minimum above the offer", "1.0", record("linux", "2.0", "3.0", good, none), CheckResult::Kind::force},
        {"minimum above the offer, running the offer", "2.0", record("linux", "2.0", "3.0", good, none),
         CheckResult::Kind::noUpdates},
        {"running version unvalidated", "0.0.0", record("linux", "0.1", none, good, none), CheckResult::Kind::newerVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The architecture is passed explicitly, so the table gives the same results whatever
        // machine runs it.
        auto result = DriveUpdateService::evaluate(c.running, c.release, "x86_64");
        EXPECT_EQ(result.kind, c.expected);
        // A noUpdates result carries no release even when a record was supplied; the other kinds
        // hand the record back unchanged.
        if (c.expected == CheckResult::Kind::noUpdates) EXPECT_EQ(result.release, std::nullopt);
        else EXPECT_EQ(result.release, c.release);
    }
}

// There is no fallback between architectures: an unknown key gives no address, and a record with
// only an ARM address counts as no update on x86_64.
TEST(ReleaseDecisionTest, EachMachineReadsOnlyItsOwnArchitecture) {
    auto release = record("linux", "2.0", std::nullopt, "https://example.com/x86.tar.gz", "https://example.com/arm.tar.gz");
    EXPECT_EQ(release.downloadURL("x86_64"), "https://example.com/x86.tar.gz");
    EXPECT_EQ(release.downloadURL("arm64"), "https://example.com/arm.tar.gz");
    EXPECT_EQ(release.downloadURL("riscv64"), std::nullopt);
    auto armOnly = record("linux", "2.0", std::nullopt, std::nullopt, "https://example.com/arm.tar.gz");
    EXPECT_EQ(DriveUpdateService::evaluate("1.0", armOnly, "arm64").kind, CheckResult::Kind::newerVersion);
    EXPECT_EQ(DriveUpdateService::evaluate("1.0", armOnly, "x86_64").kind, CheckResult::Kind::noUpdates);
#if defined(__x86_64__)
    EXPECT_EQ(DriveUpdateService::architectureKey(), "x86_64");
#elif defined(__aarch64__)
    // The record spells this architecture "arm64", unlike the compiler's macro, so the key must be
    // translated for a lookup in moduleUrl to succeed.
    EXPECT_EQ(DriveUpdateService::architectureKey(), "arm64");
#endif
}

TEST(ReleaseRecordTest, DecodesStrictlyAndEncodesTheSameKeys) {
    // Unknown keys are ignored whatever their type, here "extra" and "s390x", and a null
    // minimumVersion equals a missing one.
    auto release = ReleaseInfo::decode(
        R"({"platform": "linux", "version": "2.0", "minimumVersion": null, "extra": [1],
            "moduleUrl": {"x86_64": "https://e.example/a.tar.gz", "s390x": 3}})");
    EXPECT_EQ(release, record("linux", "2.0", std::nullopt, "https://e.example/a.tar.gz", std::nullopt));
    // Unset fields are left out and not written as null. The text is compared exactly, so the
    // order of the keys counts as well.
    EXPECT_EQ(release.encode(), R"({"platform":"linux","version":"2.0","moduleUrl":{"x86_64":"https://e.example/a.tar.gz"}})");
    EXPECT_EQ(ReleaseInfo::decode(release.encode()), release);
    // Known keys are strict: a number as version or address, or text in place of the moduleUrl
    // object, throws and is not treated as missing. An array at the top level and text that is not
    // JSON fail in the same way.
    for (const char* body : {"[]", R"({"version": 2.0})", R"({"moduleUrl": "https://e.example/a.tar.gz"})",
                             R"({"moduleUrl": {"arm64": 1}})", "not json"}) {
        EXPECT_THROW(ReleaseInfo::decode(body), DecodingError) << body;
    }
}

class ReleaseFetchTest : public UpdateFixture {
protected:
    // Uses the shared session, the one the application code is given elsewhere in these tests, and
    // lets whatever fetchReleaseInfo throws reach the caller.
    std::optional<ReleaseInfo> fetch() {
        return DriveUpdateService::fetchReleaseInfo(apiKey, *DriveAPIClient::sharedSession());
    }
};

TEST_F(ReleaseFetchTest, AnswersTheRecordOrNoneFor404) {
    // Nothing has been published yet, so the service answers 404, which is an ordinary "no
    // release" and not an error.
    EXPECT_EQ(fetch(), std::nullopt);
    // Without an architecture argument evaluate uses its default; releaseRecord files the address
    // under architectureKey(), so the record below fits the machine running the test.
    EXPECT_EQ(DriveUpdateService::evaluate("1.0", fetch()).kind, CheckResult::Kind::noUpdates);
    service->setRelease(releaseRecord("2.0", "https://downloads.example.com/VelmoraDrive.tar.gz", "1.5"));
    auto release = fetch();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "2.0");
    EXPECT_EQ(release->minimumVersion, "1.5");
    // The running version 1.0 is below the minimum 1.5, hence force and not newerVersion.
    EXPECT_EQ(DriveUpdateService::evaluate("1.0", release).kind, CheckResult::Kind::force);
}

TEST_F(ReleaseFetchTest, SendsOnlyTheAPIKeyAndAsksForLinux) {
    fetch();
    auto records = service->requests("installers");
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "platform=linux");
    EXPECT_EQ(r.bodyLength, 0u);
    // Header names are case-insensitive, so they are lowered before being compared as a set.
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) {
        std::string lower;
        // std::tolower is undefined for negative values other than EOF, and char may be signed,
        // hence the cast.
        for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Entries with these two prefixes are kept out of the set that is compared.
        if (!lower.starts_with("remote_") && !lower.starts_with("local_")) names.insert(lower);
    }
    // The sets must be equal, so a header added to the request later fails here until it is listed
    // on purpose.
    EXPECT_EQ(names, (std::set<std::string>{"accept", "host", "user-agent", "x-v4-api-token"}));
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("X-V4-Api-Token"), apiKey);
    EXPECT_EQ(r.header("User-Agent"), DriveAPIClient::userAgent());
}

TEST_F(ReleaseFetchTest, RefusalsAndUndecodableBodiesAreThrown) {
    // The status and the body of a refusal both have to survive in the error that fetch throws.
    service->addFault("installers", answer(500, "oops"));
    auto error = VelmoraTest::apiError([&] { fetch(); });
    EXPECT_EQ(error.kind(), DriveAPIError::Case::http);
    EXPECT_EQ(error.status(), 500);
    EXPECT_EQ(error.body(), "oops");

    // Both bodies are well-formed JSON and arrive with status 200, so the exception can only come
    // from decoding: the first wraps the record in an array, the second has a number as version.
    for (const char* body : {R"([{"version": "2.0"}])", R"({"platform": "linux", "version": 2})"}) {
        service->addFault("installers", answer(200, body));
        EXPECT_THROW(fetch(), DecodingError) << body;
    }
}

}  // namespace
}  // namespace UpdateTest
