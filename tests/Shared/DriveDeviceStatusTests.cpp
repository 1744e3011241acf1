/*
 * Checks how a device status is read from the server's words and what follows from it. A status
 * can come from an error code, a raw value or JSON; it then selects a notice text or, with a token
 * and a reason, becomes a denial. The lookups are exact and answer an unknown word with no value,
 * whereas decoding JSON and building a denial throw. The tests that build denials also read the
 * journal, because a refused answer must leave an error line there.
 */
#include "Shared/DriveAPIError.h"
#include "Shared/DriveDeviceDenial.h"
#include "Shared/DriveDeviceStatus.h"
#include "tests/support/TestEnvironment.h"

namespace {

using Status = DriveDeviceStatus;
// Used twice: as the notice for a rejected device and as the opening of each rejection message,
// with or without a reason.
const std::string rejectedMessage =
    "デバイスの申請は、オーナーによって却下されました。\n内容をご確認の上、必要に応じて再申請を行うか、オーナーにお問い合わせください。";

TEST(DriveDeviceStatus, MapsCodesAndRawValuesExactly) {
    // Codes match letter for letter: a lower-case spelling or a trailing blank gives no status,
    // and neither does an error code that has nothing to do with devices.
    const std::vector<std::pair<std::optional<std::string>, std::optional<Status>>> codes = {
        {"DEVICE_NOT_REGISTERED", Status::notRegistered},
        {"DEVICE_APPROVAL_PENDING", Status::pending},
        {"DEVICE_REJECTED", Status::rejected},
        {"DEVICE_STOPPED", Status::stopped},
        {"device_rejected", std::nullopt},
        {"DEVICE_REJECTED ", std::nullopt},
        {"approved", std::nullopt},
        {"FIRST_TIME_LOGIN", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [code, expected] : codes) {
        EXPECT_EQ(deviceStatusFromServerErrorCode(code), expected) << code.value_or("(none)");
    }

    // Raw values are a separate vocabulary. The error code DEVICE_NOT_REGISTERED is not accepted
    // as a raw value, although both sets describe the same four statuses.
    const std::vector<std::pair<std::string, std::optional<Status>>> raws = {
        {"not_registered", Status::notRegistered}, {"pending", Status::pending},
        {"rejected", Status::rejected},            {"stopped", Status::stopped},
        {"DEVICE_NOT_REGISTERED", std::nullopt},   {"Pending", std::nullopt},
        {" pending", std::nullopt},                {"approved", std::nullopt},
    };
    for (const auto& [raw, expected] : raws) EXPECT_EQ(deviceStatusFromRaw(raw), expected) << raw;

    const std::vector<Status> all(allDriveDeviceStatuses.begin(), allDriveDeviceStatuses.end());
    // The order is checked along with the contents.
    EXPECT_EQ(all, (std::vector<Status>{Status::notRegistered, Status::pending, Status::rejected, Status::stopped}));
    for (Status s : all) {
        EXPECT_EQ(deviceStatusFromRaw(rawValue(s)), s);
        EXPECT_EQ(toJSON(s).dump(), "\"" + rawValue(s) + "\"");
        EXPECT_EQ(deviceStatusFromJSON(toJSON(s)), s);
    }
    // An unknown word, a wrong case and JSON of another type are all decoding errors here, unlike
    // in the text lookup above, which returns no value.
    for (const char* bad : {R"("approved")", R"("Stopped")", "1", "null", R"({"status":"pending"})"}) {
        EXPECT_THROW(deviceStatusFromJSON(nlohmann::json::parse(bad)), DecodingError) << bad;
    }
}

TEST(DriveDeviceStatus, NoticeTexts) {
    const std::vector<std::pair<Status, std::string>> titles = {
        {Status::notRegistered, "デバイスの申請"},
        {Status::pending, "デバイスの申請完了"},
        {Status::rejected, "デバイスの申請が却下されました"},
        {Status::stopped, "この環境からはアクセスできません"},
    };
    for (const auto& [status, title] : titles) {
        const auto notice = noticeText(status);
        EXPECT_EQ(notice.title, title);
        // Counting bytes is enough, because in UTF-8 the byte of a line break never occurs inside
        // a longer character.
        const auto newlines = std::count(notice.message.begin(), notice.message.end(), '\n');
        EXPECT_EQ(newlines, status == Status::notRegistered ? 0 : 1) << rawValue(status);
    }
    EXPECT_EQ(noticeText(Status::rejected).message, rejectedMessage);
    EXPECT_EQ(noticeText(Status::stopped).message,
              "現在お使いの環境からはアクセスが制限されています。\nご利用を再開したい場合は、オーナーへお問い合わせください。");
}

TEST(DriveDeviceDenial, RejectionMessageTrimsUnicodeWhiteSpace) {
    // A reason made of blanks counts as no reason, so its heading is left out too. Otherwise only
    // the ends are trimmed, ideographic spaces included, and an empty line inside the reason
    // stays.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, rejectedMessage},
        {"", rejectedMessage},
        {" \n\u3000", rejectedMessage},
        {"  理由  ", rejectedMessage + "\n\n却下理由\n理由"},
        {"\u3000\t社外端末のため\n\u3000", rejectedMessage + "\n\n却下理由\n社外端末のため"},
        {"一行目\n\n二行目", rejectedMessage + "\n\n却下理由\n一行目\n\n二行目"},
    };
    for (const auto& [reason, expected] : cases) {
        EXPECT_EQ(DriveDeviceDenial::rejectionMessage(reason), expected) << reason.value_or("(none)");
    }
}

TEST(DriveDeviceDenial, EqualityTellsAnAbsentTextFromAnEmptyOne) {
    const DriveDeviceDenial a{Status::rejected, "t", std::nullopt};
    // A text that is present but empty differs from an absent one, in the token as well as in the
    // reason.
    EXPECT_FALSE(a == (DriveDeviceDenial{Status::rejected, "t", ""}));
    EXPECT_FALSE(a == (DriveDeviceDenial{Status::pending, "t", std::nullopt}));
    EXPECT_FALSE(a == (DriveDeviceDenial{Status::rejected, std::nullopt, std::nullopt}));
    EXPECT_TRUE(a == (DriveDeviceDenial{Status::rejected, "t", std::nullopt}));
    // The two reasons differ in bytes, one being the single character U+304C and the other U+304B
    // with a combining mark. They are canonically equivalent, so the denials are equal.
    EXPECT_TRUE((DriveDeviceDenial{Status::rejected, "t", "\xE3\x81\x8C"}) ==
                (DriveDeviceDenial{Status::rejected, "t", "\xE3\x81\x8B\xE3\x82\x99"}));
}

class DriveDeviceDenialMaking : public VelmoraTest::IsolatedTest {
protected:
    // Returns the journal's messages alone, in the order in which they were written.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : journal.entries()) out.push_back(e.message);
        return out;
    }
};

TEST_F(DriveDeviceDenialMaking, BuildsDenialsFromTheAnswerFields) {
    using O = std::optional<std::string>;
    struct Case {
        O status, token, reason;
        std::optional<DriveDeviceDenial> expected;
    };
    // No status or approved means no denial at all. A pending or stopped device may lack a token,
    // and a blank token becomes an empty text, not an absent one. The reason is kept for rejected
    // only, and untrimmed, since rejectionMessage does the trimming; the token is trimmed here.
    const std::vector<Case> cases = {
        {std::nullopt, "t", "r", std::nullopt},
        {"approved", std::nullopt, std::nullopt, std::nullopt},
        {"pending", std::nullopt, "r", DriveDeviceDenial{Status::pending, std::nullopt, std::nullopt}},
        {"stopped", " \n", std::nullopt, DriveDeviceDenial{Status::stopped, "", std::nullopt}},
        {"stopped", " tok ", std::nullopt, DriveDeviceDenial{Status::stopped, "tok", std::nullopt}},
        {"rejected", "  tok\n", "  reason ", DriveDeviceDenial{Status::rejected, "tok", "  reason "}},
        {"not_registered", "\u3000tok", "reason", DriveDeviceDenial{Status::notRegistered, "tok", std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DriveDeviceDenial::make(c.status, c.token, c.reason), c.expected) << c.status.value_or("(none)");
    }
    // None of these answers is an error, so the journal stays empty.
    EXPECT_TRUE(messages().empty());
}

TEST_F(DriveDeviceDenialMaking, UnusableAnswersAreLoggedAndRefused) {
    using O = std::optional<std::string>;
    // An unknown status is reported before the token matters. For rejected and not_registered a
    // token is required, and one made of blanks counts as missing.
    const std::vector<std::tuple<O, O, std::string>> cases = {
        {"APPROVED", "t", "auth: 未知の device_status: APPROVED"},
        {"Pending", "t", "auth: 未知の device_status: Pending"},
        {"", "t", "auth: 未知の device_status: "},
        {"rejected", " \u3000\n", "auth: device_application_token が無い（device_status=rejected）"},
        {"rejected", std::nullopt, "auth: device_application_token が無い（device_status=rejected）"},
        {"not_registered", "", "auth: device_application_token が無い（device_status=not_registered）"},
    };
    for (const auto& [status, token, line] : cases) {
        try {
            DriveDeviceDenial::make(status, token, "reason");
            ADD_FAILURE() << "no error for " << status.value_or("(none)");
        } catch (const DriveAPIError& e) {
            EXPECT_EQ(e.kind(), DriveAPIError::Case::invalidResponse);
        }
        ASSERT_FALSE(messages().empty());
        // The last entry belongs to the call just made, because each refusal writes its line
        // before the error is caught here.
        EXPECT_EQ(messages().back(), line);
        EXPECT_EQ(journal.entries().back().type, Platform::UnifiedLog::Type::error);
    }
    EXPECT_EQ(messages().size(), cases.size());
}

}  // namespace
