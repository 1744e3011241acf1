/*
 * Puts a FUSE drive over the test host for one test and takes it down again.
 */
#include "MountTestSupport.h"

namespace MountTest {

void MountTestBase::SetUp() { HostTestBase::SetUp(); }

void MountTestBase::TearDown() {
    // Comes before the host's own tear-down, as the mount was built on the host's file system.
    unmountDrive();
    HostTestBase::TearDown();
}

void MountTestBase::mountDrive() {
    mountPoint = host->userVisibleFolder(domain);
    try {
        FileProviderMount::MountPoint::prepare(mountPoint);
        FileProviderMount::MountOptions options;
        options.mountPoint = mountPoint;
        options.spaceReference = root;
        mount = std::make_unique<FileProviderMount::FuseMount>(fs(), options);
        mount->start();
    } catch (const std::exception& e) {
        // With the pointer empty, unmountDrive finds nothing to stop.
        mount.reset();
        FAIL() << "the drive cannot be mounted on this machine: " << e.what();
    }
}

void MountTestBase::unmountDrive() {
    if (mount) mount->stop();
    mount.reset();
}

}  // namespace MountTest
