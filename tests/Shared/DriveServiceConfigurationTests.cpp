/*
 * Checks which service addresses a configuration accepts and how it is loaded from its shared
 * file. Validation allows https, or plain http to a loopback host, with the path /api/v1/. The
 * loading test moves one file through missing, malformed and valid states, so its steps depend on
 * their order.
 */
#include "Shared/DriveServiceConfiguration.h"
#include "tests/support/TestEnvironment.h"

namespace {

class ServiceConfigurationTest : public VelmoraTest::IsolatedTest {};

TEST_F(ServiceConfigurationTest, AcceptsHttpsAndLoopbackHttpOnly) {
    // The host is compared as a whole: "127.0.0.1.evil.example" merely begins like loopback. A
    // user part before the host is refused, and so is a path without its final slash.
    const std::vector<std::pair<std::string, bool>> urls = {
        {"https://drive.example.com/api/v1/", true},
        {"http://127.0.0.1:8080/api/v1/", true},
        {"http://[::1]:8080/api/v1/", true},
        {"http://localhost/api/v1/", true},
        {"http://drive.example.com/api/v1/", false},
        {"http://127.0.0.1.evil.example/api/v1/", false},
        {"http://user@127.0.0.1/api/v1/", false},
        {"ftp://127.0.0.1/api/v1/", false},
        {"https://drive.example.com/api/v2/", false},
        {"https://drive.example.com/api/v1", false},
    };
    for (const auto& [url, ok] : urls) {
        DriveServiceConfiguration c{url, "0123456789abcdef0123456789abcdef", "sso.example.com", "", std::nullopt};
        if (ok) EXPECT_NO_THROW(c.validate()) << url;
        else EXPECT_THROW(c.validate(), DriveServiceConfiguration::Error) << url;
    }
}

TEST_F(ServiceConfigurationTest, LoadsTheSharedFileOrSaysWhatIsWrong) {
    EXPECT_THROW(DriveServiceConfiguration::load(), DriveServiceConfiguration::Error);
    EXPECT_EQ(DriveServiceConfiguration::shared(), std::nullopt);
    writeFile(DriveServiceConfiguration::fileURL(), R"({"apiBaseURL":"http://127.0.0.1:9/api/v1/","apiKey":7})");
    EXPECT_THROW(DriveServiceConfiguration::load(), DriveServiceConfiguration::Error);
    writeFile(DriveServiceConfiguration::fileURL(),
              R"({"apiBaseURL":"http://127.0.0.1:9/api/v1/","apiKey":"k3y","ssoWebDomain":"sso.example.com"})");
    auto c = DriveServiceConfiguration::load();
    EXPECT_EQ(c.apiKey, "k3y");
    EXPECT_EQ(c.caFile, std::nullopt);
    // shared() was already asked while no file existed, so it is reset before being asked again.
    DriveServiceConfiguration::resetSharedForTesting();
    ASSERT_TRUE(DriveServiceConfiguration::shared());
    EXPECT_EQ(DriveServiceConfiguration::shared()->apiBaseURL, "http://127.0.0.1:9/api/v1/");
}

}  // namespace
