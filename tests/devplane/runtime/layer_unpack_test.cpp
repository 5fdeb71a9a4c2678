// Image layers applied to a root file system: content, whiteouts, and entries that
// would reach outside the root.
#include "runtime/layer_unpack.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "runtime/root_fs.h"

namespace devplane::runtime {
namespace {

namespace fs = std::filesystem;
using quelt::test::read_file;
using quelt::test::tar_bytes;
using quelt::test::TarEntry;
using quelt::test::temp_dir;
using quelt::test::write_file;
using quelt::test::zstd_bytes;

// A root inside a parent directory that tests check stays untouched.
struct Root {
  // Each Root gets its own temporary parent, and the root is one level below it, so strays() can
  // spot anything an entry wrote next to the root.
  std::string parent = temp_dir();
  std::string path = parent + "/root";
  Root() { fs::create_directory(path); }

  // The entries become a tar stream, compressed with zstd when asked, and are written as a layer
  // file in the parent. That file is then applied to a descriptor of the root and removed before
  // the result is returned.
  quelt::Expected<LayerStats, std::string> apply(const std::vector<TarEntry>& entries, bool zstd = false) {
    // The counter gives each layer applied to the same Root a distinct file name: layer-1, layer-2
    // and so on.
    const std::string layer = parent + "/layer-" + std::to_string(++layers);
    const std::string tar = tar_bytes(entries);
    write_file(layer, zstd ? zstd_bytes(tar) : tar);
    auto fd = open_root(path);
    // EXPECT rather than ASSERT, because the gtest ASSERT macros can only be used in functions
    // that return void.
    EXPECT_TRUE(fd) << fd.error();
    auto applied = apply_layer(layer, fd->get());
    // The layer file is deleted whatever the outcome; if it stayed in the parent, strays() would
    // report it as an escape.
    fs::remove(layer);
    return applied;
  }
  // Everything in the parent besides the root itself.
  std::vector<std::string> strays() const {
    // Only the immediate children of the parent are listed, which is enough because any escape
    // through the root's parent lands there first.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent))
      if (e.path().filename() != "root") out.push_back(e.path().filename());
    return out;
  }
  int layers = 0;
};

// The final true compresses the layer with zstd, so this test also covers compressed input. Type
// flags follow tar: '5' is a directory, '2' a symbolic link, '1' a hard link, and no flag means a
// regular file.
TEST(LayerUnpack, WritesFilesDirectoriesAndLinks) {
  Root r;
  auto applied = r.apply({{"./", "", '5'},
                          {"bin/", "", '5'},
                          {"bin/tool", "#!/bin/sh\necho hi\n"},
                          {"bin/alias", "", '2', "tool"},
                          {"etc/hard", "", '1', "bin/tool"},
                          {"etc/abs", "", '2', "/bin/tool"},
                          {"www/index.html", "<h1>x</h1>"}},
                         true);
  ASSERT_TRUE(applied) << applied.error();
  // All seven entries are counted, including the "./" and "bin/" directory entries.
  EXPECT_EQ(applied->entries, 7u);
  EXPECT_EQ(read_file(r.path + "/bin/tool"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::read_symlink(r.path + "/bin/alias"), "tool");
  EXPECT_EQ(fs::read_symlink(r.path + "/etc/abs"), "/bin/tool") << "absolute links are kept as they are";
  // A count of 2 shows that etc/hard and bin/tool share one inode, rather than etc/hard being a
  // copy.
  EXPECT_EQ(fs::hard_link_count(r.path + "/etc/hard"), 2u);
  EXPECT_EQ(read_file(r.path + "/www/index.html"), "<h1>x</h1>") << "parents are made as needed";
  EXPECT_TRUE(r.strays().empty());
}

// The second layer uses whiteout markers. ".wh.<name>" deletes that name from the layers below,
// and ".wh..wh..opq" makes d opaque: everything lower layers put in d goes, but this layer's own
// entries stay, wherever they sit around the marker.
TEST(LayerUnpack, WhiteoutsRemoveWhatLowerLayersLeft) {
  Root r;
  ASSERT_TRUE(r.apply({{"a/x", "x"}, {"a/y", "y"}, {"b/deep/z", "z"}, {"d/old1", "1"}, {"d/sub/old2", "2"}}));
  // The whiteout for a name that never existed must not fail the layer, since second is asserted
  // to succeed.
  auto second = r.apply({{"a/.wh.x", ""},
                         {".wh.b", ""},
                         {"d/new-before", "n"},
                         {"d/.wh..wh..opq", ""},
                         {"d/new-after", "m"},
                         {"a/.wh.never-there", ""}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(fs::exists(r.path + "/a/x"));
  EXPECT_TRUE(fs::exists(r.path + "/a/y"));
  EXPECT_FALSE(fs::exists(r.path + "/b")) << "a whiteout removes a whole directory";
  EXPECT_FALSE(fs::exists(r.path + "/d/old1"));
  // The opaque marker removes whole subdirectories from lower layers, not only files.
  EXPECT_FALSE(fs::exists(r.path + "/d/sub"));
  EXPECT_EQ(read_file(r.path + "/d/new-before"), "n") << "an opaque directory keeps its own layer's entries";
  EXPECT_EQ(read_file(r.path + "/d/new-after"), "m");
  EXPECT_FALSE(fs::exists(r.path + "/a/.wh.x")) << "whiteouts are markers, not files";
}

// The first layer leaves a file, a non-empty directory and a link to a host path. The second puts
// a different type at each name, so replacing each type is covered, including a directory that
// still has content.
TEST(LayerUnpack, LaterLayersReplaceEntriesOfEveryType) {
  Root r;
  ASSERT_TRUE(r.apply({{"f", "file"}, {"d/x", "x"}, {"l", "", '2', "/etc/passwd"}}));
  auto second = r.apply({{"f", "", '5'}, {"d", "now a file"}, {"l", "plain"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(fs::is_directory(r.path + "/f"));
  EXPECT_EQ(read_file(r.path + "/d"), "now a file");
  EXPECT_FALSE(fs::is_symlink(r.path + "/l")) << "a file replaces the link instead of writing through it";
  EXPECT_EQ(read_file(r.path + "/l"), "plain");
}

// Both links are absolute. to-etc resolves to the root's own etc, so writing through it lands at
// root/etc/passwd. to-outside names a host path that has no counterpart inside the root.
TEST(LayerUnpack, WritesThroughLinksStayInsideTheRoot) {
  // A link to an absolute directory names the image's directory, as in the sandbox.
  Root r;
  const std::string outside = r.parent + "/outside";
  fs::create_directory(outside);
  auto applied = r.apply({{"etc/", "", '5'}, {"to-etc", "", '2', "/etc"}, {"to-outside", "", '2', outside}});
  ASSERT_TRUE(applied) << applied.error();
  auto through = r.apply({{"to-etc/passwd", "root:x:0:0::/:/bin/sh\n"}});
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(read_file(r.path + "/etc/passwd"), "root:x:0:0::/:/bin/sh\n");
  // The host directory the other link names is not in the image: refused, not followed.
  auto planted = r.apply({{"to-outside/planted", "x"}});
  ASSERT_FALSE(planted);
  // The error has to name the entry that was refused, not only report that the layer failed.
  EXPECT_NE(planted.error().find("to-outside/planted"), std::string::npos) << planted.error();
  EXPECT_TRUE(fs::is_empty(outside)) << "the host directory the link names stays untouched";
}

TEST(LayerUnpack, RefusesEntriesThatLeaveTheRootOrAreDevices) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string named;  // in the error
  };
  // Each case runs in a fresh Root. The error must contain the path named here: for links that is
  // the link target, for other entries the entry's own path. The first case puts a valid entry
  // before the escaping one, so refusal also works partway through a layer.
  const std::vector<Case> cases = {
      {"dot-dot path", {{"ok", "1"}, {"../escape", "x"}}, "../escape"},
      {"dot-dot inside", {{"a/../../escape", "x"}}, "a/../../escape"},
      {"absolute path", {{"/escape", "x"}}, "/escape"},
      {"hard link to an absolute path", {{"passwd", "", '1', "/etc/passwd"}}, "/etc/passwd"},
      {"hard link climbing out", {{"passwd", "", '1', "../../etc/passwd"}}, "../../etc/passwd"},
      {"symbolic link climbing out", {{"a/link", "", '2', "../../etc/passwd"}}, "../../etc/passwd"},
      {"character device", {{"dev/null", "", '3'}}, "dev/null"},
      {"whiteout climbing out", {{"../.wh.x", ""}}, "../.wh.x"},
  };
  for (const auto& c : cases) {
    Root r;
    auto applied = r.apply(c.entries);
    ASSERT_FALSE(applied) << c.what;
    EXPECT_NE(applied.error().find(c.named), std::string::npos) << c.what << ": " << applied.error();
    // Checked even when the layer fails, so that nothing is written outside the root before the
    // bad entry is reached.
    EXPECT_TRUE(r.strays().empty()) << c.what << " wrote outside the root";
  }
}

TEST(LayerUnpack, DropsSetIdBitsAndKeepsModes) {
  Root r;
  // The layer is built by hand rather than through Root::apply, because the first header has to be
  // edited before it is written.
  std::string tar = tar_bytes({{"bin/su", "x"}, {"bin/plain", "y"}});
  // Mode 4755 for the first entry; the checksum is recomputed below.
  std::snprintf(&tar[100], 8, "%07o", 04755);
  // The header checksum is the sum of all 512 header bytes, with its own 8-byte field at offset
  // 148 counted as spaces. It is written as six octal digits and a NUL, and the eighth byte keeps
  // its space.
  std::memset(&tar[148], ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  std::snprintf(&tar[148], 8, "%06o", sum);
  write_file(r.parent + "/l", tar);
  auto fd = open_root(r.path);
  ASSERT_TRUE(fd);
  auto applied = apply_layer(r.parent + "/l", fd->get());
  ASSERT_TRUE(applied) << applied.error();
  struct stat st {};
  ASSERT_EQ(::stat((r.path + "/bin/su").c_str(), &st), 0);
  // 04755 masked to permissions becomes 0755: the setuid bit is dropped and the rwx bits are kept.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(LayerUnpack, RefusesWhatIsNotATarStream) {
  Root r;
  // 2000 bytes of 'x' are neither a tar header with a valid checksum nor a zstd frame.
  write_file(r.parent + "/junk", std::string(2000, 'x'));
  auto fd = open_root(r.path);
  ASSERT_TRUE(fd);
  EXPECT_FALSE(apply_layer(r.parent + "/junk", fd->get()));
}

TEST(RootFs, CopyKeepsLinksAsLinksAndRemoveNeverFollowsThem) {
  Root r;
  const std::string outside = r.parent + "/keep";
  write_file(outside + "/precious", "p");
  ASSERT_TRUE(r.apply({{"bin/tool", "t"}, {"bin/sh", "", '2', "tool"}, {"host", "", '2', outside}}));
  const std::string copy = r.parent + "/copy";
  auto copied = copy_tree(r.path, copy);
  ASSERT_TRUE(copied) << copied.error();
  // The expected count is 1, although the tree holds a directory, a regular file and two links.
  EXPECT_EQ(*copied, 1u);
  EXPECT_EQ(fs::read_symlink(copy + "/bin/sh"), "tool");
  EXPECT_EQ(fs::read_symlink(copy + "/host"), outside);
  write_file(copy + "/bin/tool", "changed");
  EXPECT_EQ(read_file(r.path + "/bin/tool"), "t") << "a copy is its own";
  ASSERT_TRUE(remove_tree(copy));
  ASSERT_TRUE(remove_tree(r.path));
  EXPECT_FALSE(fs::exists(copy));
  // precious survives because remove_tree deleted the host link in the root without descending
  // into the directory it names.
  EXPECT_EQ(read_file(outside + "/precious"), "p");
}

}  // namespace
}  // namespace devplane::runtime
