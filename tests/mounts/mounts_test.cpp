/*
 * Tests the mount table code. Lines are split into their first three fields, mount-point escapes
 * are undone, and types, mount points and devices decide which lines are dropped.
 * parse_mount_table merges lines with the same device, type and path components, and records for
 * each kept line the index of its entry. Block counts become saturated byte sizes, and
 * query_mount_sizes and list_mounts are compared against statvfs on real paths. Tests on "/" retry
 * because other programs change its free space.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/statvfs.h>

#include "platform/mounts_internal.hpp"
#include "support/fixture.hpp"

namespace vardek::platform {
namespace {

using vardek::testing::TempDir;
using namespace std::string_literals;

using vardek::testing::Figures;

// A failed statvfs records a test failure and yields default Figures, so the caller can still
// compare.
Figures statvfs_figures(const std::string& path) {
  const auto figures = vardek::testing::statvfs_figures(path);
  EXPECT_TRUE(figures.has_value()) << path;
  return figures.value_or(Figures{});
}

// Other programs write to "/" while the tests run, so its free space moves: query until the answer agrees with
// statvfs taken just before and just after it, or the tries run out.
std::pair<Figures, Figures> query_while_steady(const std::string& path) {
  // Gives up after 50 retries and returns the last reading and answer; a query without an answer
  // counts as default Figures.
  for (int attempt = 0;; ++attempt) {
    const Figures before = statvfs_figures(path);
    const auto sizes = query_mount_sizes(path);
    const Figures answer = sizes ? Figures{sizes->total, sizes->available} : Figures{};
    if ((statvfs_figures(path) == before && answer == before) || attempt == 50) return {before, answer};
  }
}

// Leading white space is skipped, and fields that are absent come back empty rather than failing.
TEST(SplitMountLine, TakesTheFirstThreeFieldsAtRunsOfWhiteSpace) {
  struct Case {
    std::string line;
    std::string_view device, mount_point, type;
  };
  const std::vector<Case> cases = {
      {"/dev/vda / ext4 rw,relatime 0 0", "/dev/vda", "/", "ext4"},
      {"  \t/dev/a\t\t/mnt/x   xfs", "/dev/a", "/mnt/x", "xfs"},
      {"dev\u00A0/m\u2003vfat extra", "dev", "/m", "vfat"},  // no-break space and em space cut fields too
      {"dev /only", "dev", "/only", ""},
      {"dev", "dev", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const MountLine fields = split_mount_line(c.line);
    EXPECT_EQ(fields.device, c.device) << c.line;
    EXPECT_EQ(fields.mount_point, c.mount_point) << c.line;
    EXPECT_EQ(fields.type, c.type) << c.line;
  }
}

TEST(UnescapeMountPoint, ReplacesTheFourEscapesInTheirOrder) {
  // The fourth case fixes the order: the backslash escape is undone before the space escape,
  // otherwise "\134040" would end as "\040".
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {R"(/mnt/a\040b)", "/mnt/a b"},
      {R"(/mnt/a\011b\012c)", "/mnt/a\tb\nc"},
      {R"(/mnt/back\134slash)", "/mnt/back\\slash"},
      // The backslash that the first replacement yields is taken up by the next one.
      {R"(/mnt/a\134040b)", "/mnt/a b"},
      // Each replacement runs once over the text: its own result is not scanned again.
      {R"(/mnt/\134134)", R"(/mnt/\134)"},
      // No other escape is undone.
      {R"(/mnt/\041\04\0400)", "/mnt/\\041\\04 0"},
      {"", ""},
  };
  for (const auto& [escaped, expected] : cases) EXPECT_EQ(unescape_mount_point(escaped), expected) << escaped;
}

// Types must match exactly: different case, an extra suffix or a shorter name keeps the mount.
TEST(IsDroppedMount, DropsTheListedTypesExactly) {
  for (const std::string_view type :
       {"rootfs", "sysfs", "proc", "devtmpfs", "cgroup", "cgroup2", "pstore", "squashfs", "rpc_pipefs", "iso9660",
        "devpts", "hugetlbfs", "mqueue", "tmpfs", "cifs", "nfs", "nfs4", "autofs"}) {
    EXPECT_TRUE(is_dropped_mount("dev", "/mnt", type)) << type;
  }
  for (const std::string_view type : {"ext4", "TMPFS", "tmpfs2", "nfs3", "nfsd", "", "fuse.sshfs", "overlay"}) {
    EXPECT_FALSE(is_dropped_mount("dev", "/mnt", type)) << type;
  }
}

// Mount points are compared as raw string prefixes, so "/system", "/procdata" and "/running" drop
// too, while "/run/media" and below are kept and "//sys" is not normalised first. Devices are
// dropped only when they begin with "sunrpc".
TEST(IsDroppedMount, DropsByMountPointPrefixAndDevice) {
  for (const std::string_view mount_point :
       {"/sys", "/sys/fs/cgroup", "/system", "/proc", "/procdata", "/run", "/running", "/run/user/1000", "/run/med"}) {
    EXPECT_TRUE(is_dropped_mount("dev", mount_point, "ext4")) << mount_point;
  }
  for (const std::string_view mount_point : {"/", "/run/media", "/run/media/usb", "/srv/sys", "", "run", "//sys"}) {
    EXPECT_FALSE(is_dropped_mount("dev", mount_point, "ext4")) << mount_point;
  }
  EXPECT_TRUE(is_dropped_mount("sunrpc", "/mnt", "ext4"));
  EXPECT_TRUE(is_dropped_mount("sunrpc2", "/mnt", "ext4"));
  EXPECT_FALSE(is_dropped_mount("my-sunrpc", "/mnt", "ext4"));
}

// Repeated slashes, a trailing slash and "." components are ignored. ".." is not resolved,
// relative and absolute paths differ, case matters, and escapes are undone before comparing.
TEST(ParseMountTable, MergesLinesWhoseMountPointsHaveTheSameComponents) {
  struct Case {
    std::string_view a, b;  // as written in the table
    bool same;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},
      {"/a//b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a/./b", "/a/b", true},
      {"/a/b/.", "/a/b", true},
      {"/./a", "/a", true},
      {"//", "/", true},
      {"/a/../b", "/b", false},
      {"/a", "a", false},
      {"./a", "a", false},
      {"a/.", "a", true},
      {"/A", "/a", false},
      {"", "/", false},
      {"", "", true},
      {"/ab", "/a/b", false},
      {R"(/a\040b)", R"(/a\011b)", false},
      {R"(/a\040b/)", R"(/a\040b)", true},
  };
  for (const Case& c : cases) {
    // Each line has device "dev" and no type, so only the mount point can differ; queries always
    // gets one index per line.
    const MountTable table = parse_mount_table("dev "s.append(c.a) + "\ndev "s.append(c.b) + "\n");
    EXPECT_EQ(table.entries.size(), c.same ? 1u : 2u) << c.a << " vs " << c.b;
    EXPECT_EQ(table.queries.size(), 2u) << c.a << " vs " << c.b;
  }
}

TEST(ParseMountTable, KeepsTableOrderAndMergesRepeatedLines) {
  const MountTable table = parse_mount_table(
      "/dev/a / ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/b /boot/efi vfat rw 0 0\n"
      "/dev/a //./ ext4 ro 0 0\n"        // the first line again: same device, type and path
      "/dev/c /boot/efi vfat rw 0 0\n"   // mounted over /boot/efi: another device
      "/dev/b /boot/efi ext4 rw 0 0\n"   // same device, other type
      "/dev/b /boot/efi/ vfat rw 0 0");  // the third line again, last line without a line feed
  // Four entries result: "/", /dev/b on /boot/efi as vfat, /dev/c, and /dev/b as ext4. The
  // repeated lines merge into the first and third entries, and the tmpfs line is dropped.
  ASSERT_EQ(table.entries.size(), 4u);
  EXPECT_EQ(table.entries[0].mount_point, "/");
  EXPECT_EQ(table.entries[1].device, "/dev/b");
  EXPECT_EQ(table.entries[2].device, "/dev/c");
  EXPECT_EQ(table.entries[3].type, "ext4");
  for (const MountEntry& entry : table.entries) {
    // Parsing fills no sizes; they stay zero until queried.
    EXPECT_EQ(entry.total, 0u);
    EXPECT_EQ(entry.available, 0u);
  }
  // One index per kept line in table order; the dropped tmpfs line gets none.
  EXPECT_EQ(table.queries, (std::vector<std::size_t>{0, 1, 0, 2, 3, 1}));
}

// "\134proc" becomes "\proc" before the drop test, so it is kept. The empty line and the one-field
// line are kept as entries with empty fields.
TEST(ParseMountTable, UndoesEscapesBeforeDroppingAndHandlesShortLines) {
  const MountTable table = parse_mount_table(
      "/dev/a /mnt/my\\040disk ext4 rw 0 0\r\n"
      "/dev/a \\134proc ext4 rw 0 0\n"  // "\proc": not below /proc
      "/dev/a /mnt\\012/x ext4\n"
      "\n"
      "lonely\n");
  ASSERT_EQ(table.entries.size(), 5u);
  EXPECT_EQ(table.entries[0].mount_point, "/mnt/my disk");
  EXPECT_EQ(table.entries[0].type, "ext4");  // the CR before the line feed is not part of the line
  EXPECT_EQ(table.entries[1].mount_point, "\\proc");
  EXPECT_EQ(table.entries[2].mount_point, "/mnt\n/x");
  EXPECT_EQ(table.entries[3].device, "");
  EXPECT_EQ(table.entries[3].mount_point, "");
  EXPECT_EQ(table.entries[4].device, "lonely");
  EXPECT_EQ(table.entries[4].mount_point, "");
  EXPECT_TRUE(parse_mount_table("").entries.empty());
}

// Arguments are the block size, the total block count and the available block count. 2^32 × (2^32
// + 1) saturates to UINT64_MAX, while 2^32 × 2^31 = 2^63 fits. A zero block size or a zero total
// gives no answer, but zero available is valid.
TEST(SizesFromBlocks, MultipliesSaturatingAndTreatsZeroTotalAsNoAnswer) {
  const auto sizes = sizes_from_blocks(4096, 2, 1);
  ASSERT_TRUE(sizes.has_value());
  EXPECT_EQ(sizes->total, 8192u);
  EXPECT_EQ(sizes->available, 4096u);

  const auto huge = sizes_from_blocks(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 31);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->total, UINT64_MAX);
  EXPECT_EQ(huge->available, std::uint64_t{1} << 63);

  const auto full = sizes_from_blocks(512, 10, 0);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->available, 0u);

  EXPECT_FALSE(sizes_from_blocks(0, 10, 5).has_value());
  EXPECT_FALSE(sizes_from_blocks(4096, 0, 0).has_value());
}

TEST(QueryMountSizes, AnswersForExistingPathsOnly) {
  const TempDir dir;
  const auto [expected, answer] = query_while_steady("/");
  EXPECT_NE(answer.total, 0u);
  EXPECT_EQ(answer, expected);

  // A missing path, an empty path and a path with an embedded NUL all give no answer.
  EXPECT_FALSE(query_mount_sizes((dir.path / "gone").string()).has_value());
  EXPECT_FALSE(query_mount_sizes("").has_value());
  EXPECT_FALSE(query_mount_sizes(dir.path.string() + "\0/x"s).has_value());
}

TEST(ListMounts, QueriesEveryKeptLineOfARealTable) {
  const TempDir dir;
  const std::string root = dir.path.string();
  dir.make_dir("with space");
  // The tmpfs line on /dev/shm is dropped, the shm line on the same point is kept, the escaped
  // directory exists, and "gone" does not.
  const auto table =
      dir.write("mounts",
                "/dev/vda / ext4 rw 0 0\n"
                "tmpfs /dev/shm tmpfs rw 0 0\n"
                "shm /dev/shm ext4 rw 0 0\n" +
                    ("/dev/x " + root + "/with\\040space xfs rw 0 0\n") + ("/dev/x " + root + "/gone xfs rw 0 0\n"));
  const std::vector<MountEntry> entries = list_mounts(table);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_NE(entries[0].total, 0u);
  EXPECT_EQ(entries[1].device, "shm");
  EXPECT_EQ(entries[1].mount_point, "/dev/shm");
  EXPECT_EQ((Figures{entries[1].total, entries[1].available}), statvfs_figures("/dev/shm"));
  EXPECT_EQ(entries[2].mount_point, root + "/with space");
  EXPECT_NE(entries[2].total, 0u);
  EXPECT_EQ(entries[3].mount_point, root + "/gone");
  // An entry whose mount point cannot be queried stays in the list with zero sizes.
  EXPECT_EQ(entries[3].total, 0u);
  EXPECT_EQ(entries[3].available, 0u);
}

TEST(ListMounts, GivesAnEmptyListForATableThatCannotBeReadOrIsNotUtf8) {
  const TempDir dir;
  EXPECT_TRUE(list_mounts(dir.path / "missing").empty());
  EXPECT_TRUE(list_mounts(dir.path).empty());  // a directory: the read fails
  // One bad byte anywhere, even after good lines, empties the whole list.
  EXPECT_TRUE(list_mounts(dir.write("bad-end", "/dev/vda / ext4 rw 0 0\nx /mnt/\xff ext4 rw 0 0\n")).empty());
  EXPECT_FALSE(list_mounts(dir.write("good", "/dev/vda / ext4 rw 0 0\nx /mnt/\u00ff ext4 rw 0 0\n")).empty());
}

}  // namespace
}  // namespace vardek::platform
