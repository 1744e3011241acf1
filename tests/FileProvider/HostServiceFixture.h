#pragma once
// The host with the real extension over the real store and the emulator: what a program does in the
// drive's folder reaches the extension as the host sends it.
#include "FileProviderHost/Host.h"
#include "tests/FileProvider/ServiceFixture.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <sqlite3.h>
#include <thread>

namespace ExtensionTest {

class HostServiceFixture : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        startHost();
        std::exception_ptr added;
        host->addDomain(domain, [&](std::exception_ptr e) { added = e; });
        ASSERT_FALSE(added);
        view = host->fileSystem(domain.identifier);
        ASSERT_TRUE(view);
    }
    void startHost() {
        FileProviderHost::HostConfiguration configuration;
        configuration.directory = root / "data" / "host";
        configuration.userVisibleDirectory = root / "home";
        configuration.extensionFactory = [this](const FP::Domain& d, std::shared_ptr<FP::Manager> manager) {
            real = std::make_shared<FileProviderExtension>(d, std::move(manager));
            return real;
        };
        configuration.retryCheckInterval = std::chrono::milliseconds(0);
        host = FileProviderHost::Host::make(configuration);
    }
    // The provider ends (its host and extension with everything they held in memory) and starts
    // again over the same replica and store, with the domain it had.
    void restartProvider() {
        view.reset();
        host.reset();
        real.reset();
        startHost();
        view = host->fileSystem(domain.identifier);
        ASSERT_TRUE(view);
    }
    void TearDown() override {
        view.reset();
        host.reset();
        real.reset();
        ServiceFixture::TearDown();
    }

    // Waits (on the wall clock, only for the threads to answer) until the host has sent every change
    // and had the extension's answers.
    void settle() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        host->managerForDomain(domain)->waitForChangesOnItemsBelowItem(FP::ItemIdentifier::rootContainer(),
                                                                        [done](std::exception_ptr) { done->set_value(); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the host did not settle";
    }
    // The service calls since the last clearRequests, as "METHOD path" below the API base without ids
    // (contents downloads as "GET download").
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& record : service->requests()) {
            std::string path = record.path;
            if (path.starts_with("/api/v1/")) {
                path = path.substr(8);
                // Upload and node ids vary from run to run.
                for (const char* prefix : {"nodes/file/", "nodes/commit/"}) {
                    if (path.starts_with(prefix)) path = std::string(prefix, std::strlen(prefix) - 1);
                }
            } else if (path.starts_with("/download/")) {
                path = "download";
            }
            out.push_back(record.method + " " + path);
        }
        return out;
    }
    // Rows of a query on the account's database, columns joined by "|" (NULL as "-").
    static std::vector<std::string> rows(const std::string& sql) {
        auto store = DriveSharedState::openMetadataStore();
        auto statement = store.prepare(sql);
        std::vector<std::string> out;
        while (statement.step()) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement.handle()); ++i) {
                if (i > 0) row += "|";
                row += statement.isNull(i) ? std::string("-") : statement.text(i);
            }
            out.push_back(row);
        }
        return out;
    }
    static std::optional<DriveNode> stored(const std::string& id) {
        auto store = DriveSharedState::openMetadataStore();
        return store.node(id);
    }
    std::string serviceName(const std::string& id) {
        auto node = service->node(id);
        return node ? (*node)["name"].get<std::string>() : std::string("(gone)");
    }

    // Waits (on the wall clock, only for the host's background work) until the condition holds.
    static bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 3000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }
    bool uploaded(const std::string& path) {
        try {
            auto entry = view->stat(path);
            return entry.isUploaded && entry.identifier.isItem() && !entry.identifier.rawValue().starts_with("local/") &&
                   real->backgroundTaskCount() == 0;
        } catch (...) {
            return false;
        }
    }
    // Writes a file's new contents the way an editor does, with the file open across `meanwhile`.
    void write(const std::string& path, const std::string& bytes, const std::function<void()>& meanwhile = {}) {
        auto handle = view->open(path, FileProviderHost::OpenMode{true, true});
        view->write(handle, 0, bytes);
        if (meanwhile) meanwhile();
        view->close(handle);
    }
    std::optional<std::string> serviceContent(const std::string& id) {
        return service->withDrive([&](Emulator::Drive& drive) { return drive.content(id); });
    }
    // Names of the service's children of a folder.
    std::vector<std::string> serviceChildren(const std::string& folderId) {
        auto client = DriveSharedState::makeAPIClient();
        std::vector<std::string> out;
        for (const auto& node : client->fetchIndex(folderId, 1).nodes) out.push_back(node.name);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<FileProviderHost::Host> host;
    std::shared_ptr<FileProviderHost::DomainFileSystem> view;
    std::shared_ptr<FileProviderExtension> real;
};

}  // namespace ExtensionTest
