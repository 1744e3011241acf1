#pragma once
// The drive mounted with FUSE over the host and the scripted extension, for tests that work in it
// with real programs (ls, cat, cp, mv, rm, getfattr) as a person would.
#include "FileProviderMount/FuseMount.h"
#include "FileProviderMount/MountPoint.h"
#include "tests/FileProviderHost/HostTestSupport.h"
#include "tests/support/Programs.h"

#include <string>
#include <vector>

namespace MountTest {

using VelmoraTest::ProgramResult;
using VelmoraTest::runProgram;  // standard output and standard error together

class MountTestBase : public HostTest::HostTestBase {
protected:
    void SetUp() override;
    void TearDown() override;
    // Mounts the registered domain's drive at its user-visible folder; fails the test with the
    // reason when the machine cannot mount.
    void mountDrive();
    void unmountDrive();
    std::string inDrive(const std::string& relative) const { return (mountPoint / relative).string(); }

    std::filesystem::path mountPoint;
    std::unique_ptr<FileProviderMount::FuseMount> mount;
};

}  // namespace MountTest
