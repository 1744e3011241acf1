// The per-file upload size limit: its boundaries, its notice, its failed row and its log line.
#include "ExtensionTestSupport.h"

#include "Platform/ByteCount.h"
#include "Shared/DriveSettings.h"

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;

namespace {

// Runs the limit check directly, without an upload, and then reads what it left behind: the row in
// the metadata store, the notice and the log line.
class UploadLimitTest : public ExtensionTest::ExtensionTestBase {
protected:
    void SetUp() override {
        ExtensionTestBase::SetUp();
        signIn();
    }
    // A sparse file of that size: the check reads only its attributes.
    fs::path fileOfSize(std::int64_t size) {
        fs::path p = root / ("upload-" + std::to_string(size));
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return p;
    }
    // No value removes the key, so the default limit applies. The JSON type lets a test store a
    // setting of the wrong kind, such as a string.
    void setLimit(std::optional<nlohmann::json> megabytes) {
        if (megabytes) {
            DriveSettings::defaults().set(DriveSettings::Key::maxUploadSizeMB, *megabytes);
        } else {
            DriveSettings::defaults().remove(DriveSettings::Key::maxUploadSizeMB);
        }
    }
    // A null result means the file may be uploaded; otherwise the pointer holds the error to hand
    // back. The item key is fixed, so repeated checks concern one row.
    std::exception_ptr check(const fs::path& file, const std::string& kind = "create") {
        return FileProviderExtension::exceedsUploadLimit(file, "見積書.xlsx", std::string("営業部"), "item-1", kind);
    }
    std::vector<DriveMetadataStore::UploadProgress> rows() {
        auto store = DriveSharedState::openMetadataStore();
        return store.listUploadProgress(600);
    }
};

TEST_F(UploadLimitTest, TheLimitsBoundary) {
    constexpr std::int64_t hundredGiB = 107374182400;
    struct Case {
        std::optional<nlohmann::json> setting;
        std::int64_t size;
        bool refused;
    };
    // A file of exactly the limit passes. The setting counts units of 1024 * 1024 bytes: 1 allows
    // 1,048,576, and the string "2" is read as a number, so 2 * 1,048,576 + 1 is refused. Absent,
    // zero and negative settings fall back to 100 GiB. The setting 2^43 would give 2^43 * 2^20 =
    // 2^63 bytes, one more than a signed 64-bit number holds.
    const std::vector<Case> cases = {
        {std::nullopt, hundredGiB, false},
        {std::nullopt, hundredGiB + 1, true},
        {1, 1048576, false},
        {1, 1048577, true},
        {0, hundredGiB, false},
        {0, hundredGiB + 1, true},
        {-5, hundredGiB, false},
        {-5, hundredGiB + 1, true},
        {"2", 2097153, true},
        // A setting whose byte count does not fit 64 bits is no limit at all.
        {std::int64_t(1) << 43, hundredGiB + 1, false},
        {std::numeric_limits<std::int64_t>::max(), hundredGiB + 1, false},
        {std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        setLimit(c.setting);
        auto error = check(fileOfSize(c.size));
        EXPECT_EQ(static_cast<bool>(error), c.refused) << (c.setting ? c.setting->dump() : "absent") << " " << c.size;
        if (error) {
            auto e = FP::Error::from(error);
            ASSERT_TRUE(e);
            EXPECT_TRUE(e->is(FP::Error::Code::excludedFromSync));
            EXPECT_FALSE(e->hasUserInfo());
        }
    }
}

TEST_F(UploadLimitTest, AnOversizedFileGetsItsNoticeRowAndLogLine) {
    setLimit(1);
    {
        // The inner scope closes this connection before the check opens its own. The earlier row
        // has the same key but another name, kind and state, so the expectations below show that
        // it is replaced whole.
        auto store = DriveSharedState::openMetadataStore();
        DriveMetadataStore::UploadProgress earlier{"item-1", "old", std::nullopt, "update",
                                                   DriveMetadataStore::UploadProgress::Status::uploading, 5, 9, std::nullopt,
                                                   clock->now()};
        store.upsertUploadProgress(earlier);
    }
    ASSERT_TRUE(check(fileOfSize(1048577)));

    // Both sizes read "1 MB" in this style; only the log line, with its raw byte counts, shows the
    // difference of one byte.
    std::string limitText = Platform::ByteCount::fileStyle(1048576);
    std::string sizeText = Platform::ByteCount::fileStyle(1048577);
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].itemKey, "item-1");
    EXPECT_EQ(all[0].name, "見積書.xlsx");
    EXPECT_EQ(all[0].parentName, "営業部");
    EXPECT_EQ(all[0].kind, "create");
    EXPECT_EQ(all[0].status, DriveMetadataStore::UploadProgress::Status::failed);
    EXPECT_EQ(all[0].bytesSent, 0);
    EXPECT_EQ(all[0].bytesTotal, 0);
    EXPECT_EQ(all[0].error, "サイズ上限（" + limitText + "）超過: " + sizeText);
    EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                             {"ファイルサイズの上限を超えています。",
                              "見積書.xlsx（" + sizeText + "）は 1 ファイルあたりの上限 " + limitText +
                                  " を超えるためアップロードできません。ファイルはドライブ内にローカルのみで残っています。別の場所へ移動してください。"}}));
    EXPECT_EQ(messages().back(), "upload: サイズ上限超過 見…(3).xlsx size=1048577 limit=1048576 → 同期対象外");

    // Every refusal notifies again; the row stays one per item.
    ASSERT_TRUE(check(fileOfSize(1048578), "update"));
    EXPECT_EQ(notices().size(), 2u);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].kind, "update");
}

TEST_F(UploadLimitTest, AFileThatCannotBeReadPasses) {
    setLimit(1);
    // A missing file has no size to compare, so this check lets it through and leaves no row and
    // no notice.
    EXPECT_FALSE(check(root / "missing"));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(notices().empty());
}

TEST_F(UploadLimitTest, AStoreThatCannotBeOpenedStillRefuses) {
    setLimit(1);
    fs::path database = DriveSharedState::metadataStoreFile();
    fs::remove(database);
    // Opening the store now fails, so no row can be written; the refusal must not depend on that.
    fs::create_directories(database);  // a folder where the database belongs
    EXPECT_TRUE(check(fileOfSize(1048577)));
}

TEST(ByteCountText, FileSizesInDecimalUnits) {
    // Halves round away from zero: 1500 gives 2 KB and -1500 gives -2 KB. A value that would round
    // to 1000 moves to the next unit, so 999,500 is 1 MB. KB has no decimals, MB up to one and GB
    // up to two, with trailing zeros dropped: 1,550,000 is 1.6 MB.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 バイト"},        {1, "1 バイト"},        {999, "999 バイト"},       {1000, "1 KB"},
        {1499, "1 KB"},         {1500, "2 KB"},         {999499, "999 KB"},        {999500, "1 MB"},
        {1048576, "1 MB"},      {1048577, "1 MB"},      {1550000, "1.6 MB"},       {107374182400, "107.37 GB"},
        {107374182401, "107.37 GB"}, {999995000000, "1 TB"}, {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {-1500, "-2 KB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(Platform::ByteCount::fileStyle(bytes), text) << bytes;
}

}  // namespace
