/*
 * Checks collect_disk_info against mount tables written to temporary files and against the host's
 * /proc/mounts. The tests cover which lines become records, in what order, and whether each
 * record's total and available bytes match statvfs on its mount point. Helpers turn records into
 * Figures or mount-point lists and find the "/" record. Other programs share "/", so tests that
 * compare root figures go through collect_while_root_steady, which retries until statvfs("/")
 * stays put around the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/statvfs.h>

#include "collectors/storage.hpp"
#include "support/fixture.hpp"

namespace vardek::collectors {
namespace {

using vardek::testing::TempDir;

using vardek::testing::Figures;

// Wraps the fixture's statvfs_figures so that a failing statvfs marks the test failed but still
// returns zeroed Figures, and the comparisons after it still run.
Figures statvfs_figures(const std::string& path) {
  const auto figures = vardek::testing::statvfs_figures(path);
  EXPECT_TRUE(figures.has_value()) << path;
  return figures.value_or(Figures{});
}

// Only total and available are compared; the mount point is left out.
Figures figures_of(const DiskStats& disk) { return {disk.total, disk.available}; }

std::vector<std::string> mount_points(const std::vector<DiskStats>& disks) {
  std::vector<std::string> points;
  for (const DiskStats& disk : disks) points.push_back(disk.mount_point);
  return points;
}

const DiskStats* find_root(const std::vector<DiskStats>& disks) {
  const auto found = std::find_if(disks.begin(), disks.end(), [](const DiskStats& d) { return d.mount_point == "/"; });
  // nullptr when no record has mount point "/", for example when the table has no root line or
  // every root line was dropped.
  return found == disks.end() ? nullptr : &*found;
}

// Other programs write to "/" while the tests run, so its free space moves: collect until the figures of the "/"
// record agree with statvfs("/") taken just before and just after the call, or the tries run out.
std::pair<Figures, std::vector<DiskStats>> collect_while_root_steady(const std::filesystem::path& table) {
  // The give-up test is attempt == 50, so at most 51 collections run, and the last result is
  // returned even if "/" never settled.
  for (int attempt = 0;; ++attempt) {
    const Figures before = statvfs_figures("/");
    auto disks = collect_disk_info(table);
    EXPECT_TRUE(disks.has_value());
    // On a collection error the test has already failed; an empty list is returned together with
    // the figures taken before the call.
    if (!disks) return {before, {}};
    const DiskStats* root = find_root(*disks);
    // Steady needs three things: statvfs("/") unchanged across the call, a "/" record present, and
    // that record equal to the figures taken before.
    const bool steady = statvfs_figures("/") == before && root != nullptr && figures_of(*root) == before;
    if (steady || attempt == 50) return {before, std::move(*disks)};
  }
}

TEST(CollectDiskInfo, KeepsDiskFileSystemsInTableOrderWithTheirOwnSizes) {
  const TempDir dir;
  dir.make_dir("efi");
  const std::string efi = (dir.path / "efi").string();
  // The /run tmpfs and /dev devtmpfs lines are dropped, while /dev/shm is kept because the table
  // calls it xfs, so the type column decides and not what is really mounted there.
  const auto table = dir.write("mounts",
                               "/dev/vda / ext4 rw,relatime 0 0\n"
                               "tmpfs /run tmpfs rw,nosuid 0 0\n" +
                                   ("/dev/vdb1 " + efi + " vfat rw 0 0\n") +
                                   "udev /dev devtmpfs rw 0 0\n"
                                   "shm /dev/shm xfs rw 0 0\n");
  const auto [root, disks] = collect_while_root_steady(table);
  ASSERT_EQ(mount_points(disks), (std::vector<std::string>{"/", efi, "/dev/shm"}));
  EXPECT_EQ(figures_of(disks[0]), root);
  // Only total is compared for efi, because its available bytes move with whatever else writes to
  // the temporary file system.
  EXPECT_EQ(disks[1].total, statvfs_figures(efi).total);
  // A file system other than the root one: its own sizes, not the root's.
  EXPECT_EQ(figures_of(disks[2]), statvfs_figures("/dev/shm"));
  // Holds only when /dev/shm is a different file system from "/" on the test host.
  EXPECT_NE(disks[2].total, disks[0].total);
}

TEST(CollectDiskInfo, DropsPseudoNetworkAndRuntimeMountsButKeepsOtherCases) {
  const TempDir dir;
  std::string table;
  // Each pseudo, network or runtime type gets its own "/" line, and every one of these lines must
  // be dropped.
  for (const char* type : {"proc", "sysfs", "tmpfs", "cgroup2", "squashfs", "nfs", "nfs4", "cifs", "autofs"}) {
    table += std::string("dev / ") + type + " rw 0 0\n";
  }
  table += "sunrpc / ext4 rw 0 0\n";
  table += "upper / TMPFS rw 0 0\n";  // not dropped: the type test is case-sensitive
  const auto [root, disks] = collect_while_root_steady(dir.write("mounts", table));
  // From all these lines exactly one "/" record comes out, and it carries the root's statvfs
  // figures.
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].mount_point, "/");
  EXPECT_EQ(figures_of(disks[0]), root);
}

TEST(CollectDiskInfo, MergesRepeatedLinesAndKeepsStackedMounts) {
  const TempDir dir;
  const std::string root = dir.path.string();
  // root//. names the same directory as root, so the third line repeats the first and folds into
  // it, while the /dev/b line keeps its own record after /dev/shm.
  const auto table = dir.write("mounts",
                               ("/dev/a " + root + " ext4 rw 0 0\n") +         //
                                   "shm /dev/shm xfs rw 0 0\n" +               //
                                   ("/dev/a " + root + "//. ext4 ro 0 0\n") +  // the first line again
                                   ("/dev/b " + root + " ext4 rw 0 0\n"));     // mounted over it
  const auto disks = collect_disk_info(table);
  ASSERT_TRUE(disks.has_value());
  EXPECT_EQ(mount_points(*disks), (std::vector<std::string>{root, "/dev/shm", root}));
  // Both root records take their sizes from statvfs on the same path, so their totals match.
  EXPECT_EQ((*disks)[0].total, (*disks)[2].total);
}

TEST(CollectDiskInfo, UndoesEscapesInMountPoints) {
  const TempDir dir;
  const std::string root = dir.path.string();
  for (const char* name : {"a b", "a\tb", "a\nb", "a\\b"}) dir.make_dir(name);
  // Mount points escape blanks, tabs, newlines and backslashes as a backslash and three octal
  // digits: \040 is a space, \011 a tab, \012 a newline and \134 a backslash.
  const auto table = dir.write("mounts", "d " + root + "/a\\040b x 0 0\n" +      //
                                             "d " + root + "/a\\011b x 0 0\n" +  //
                                             "d " + root + "/a\\012b x 0 0\n" +  //
                                             "d " + root + "/a\\134b x 0 0\n" +  //
                                             "e " + root + "/a\\134040b x 0 0\n");
  const auto disks = collect_disk_info(table);
  ASSERT_TRUE(disks.has_value());
  // The last line, whose escape starts with \134, is expected to give the same "a b" path as the
  // first line.
  EXPECT_EQ(mount_points(*disks),
            (std::vector<std::string>{root + "/a b", root + "/a\tb", root + "/a\nb", root + "/a\\b", root + "/a b"}));
}

TEST(CollectDiskInfo, LeavesOutMountsWithoutAnAnswer) {
  const TempDir dir;
  const std::string root = dir.path.string();
  // The first line names a directory that does not exist, so statvfs fails; "short" has too few
  // fields and the blank line has none. All three are skipped without failing the call.
  const auto table = dir.write("mounts", "d " + root + "/vanished ext4 rw 0 0\n" +  //
                                             "short\n"
                                             "\n" +
                                             "d " + root + " ext4 rw 0 0\n");
  const auto disks = collect_disk_info(table);
  ASSERT_TRUE(disks.has_value());
  EXPECT_EQ(mount_points(*disks), (std::vector<std::string>{root}));
}

TEST(CollectDiskInfo, GivesAnEmptyListForAnUnreadableOrNonUtf8Table) {
  const TempDir dir;
  for (const auto& table :
       {dir.path / "missing", dir.path, dir.write("bad", "/dev/vda / ext4 rw 0 0\n\xc3\x28 /x ext4 rw 0 0\n")}) {
    const auto disks = collect_disk_info(table);
    ASSERT_TRUE(disks.has_value());
    EXPECT_TRUE(disks->empty()) << table;
  }
}

TEST(CollectDiskInfoOnThisHost, ReportsTheRootFileSystemWithItsStatvfsSizes) {
  // Runs on the real mount table, so it checks only what holds on any host: a "/" record with its
  // statvfs figures, no /proc or /sys mounts, and no file system of zero size.
  const auto [root, disks] = collect_while_root_steady("/proc/mounts");
  const DiskStats* found = find_root(disks);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(figures_of(*found), root);
  for (const DiskStats& disk : disks) {
    EXPECT_FALSE(disk.mount_point.starts_with("/proc") || disk.mount_point.starts_with("/sys")) << disk.mount_point;
    EXPECT_NE(disk.mount_point, "/dev/shm");  // tmpfs here
    EXPECT_NE(disk.total, 0u);
  }
}

}  // namespace
}  // namespace vardek::collectors
