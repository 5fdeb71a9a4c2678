#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <memory>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <zstd.h>

#include "site_pack.h"

namespace fs = std::filesystem;
using quelt::pack_dir;
using quelt::sha256_digest;
namespace tar = quelt::tar;

namespace {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/quelt-pack-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void mkdir(const std::string& rel) const { fs::create_directories(path(rel)); }
  void link(const std::string& target, const std::string& rel) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    fs::create_symlink(target, path(rel));
  }

 private:
  std::string root_;
};

std::string bytes_of(const quelt::SiteBlob& blob) {
  auto bytes = blob.contents();
  if (!bytes) throw std::runtime_error(bytes.error());
  return *bytes;
}

std::string decompress(const std::string& blob) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::string out;
  ZSTD_inBuffer in{blob.data(), blob.size(), 0};
  char buf[65536];
  size_t r = 1;
  while (in.pos < in.size || r != 0) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    r = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(r)) throw std::runtime_error(ZSTD_getErrorName(r));
    out.append(buf, o.pos);
    if (in.pos == in.size && o.pos == 0 && r != 0) throw std::runtime_error("truncated frame");
  }
  return out;
}

struct Entry {
  std::string header;  // the file's own 512-byte header
  std::string name;    // the full name (from the long-name entry when there is one)
  bool long_name = false;
  std::string data;
};

std::uint64_t octal(std::string_view field) {
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Reads a tar stream of regular files and long-name entries, checking that it ends in
// exactly two zero blocks.
std::vector<Entry> parse(const std::string& stream) {
  std::vector<Entry> out;
  std::size_t pos = 0;
  std::string pending_name;
  bool has_pending = false;
  auto padded = [](std::uint64_t n) { return static_cast<std::size_t>((n + 511) / 512 * 512); };
  for (;;) {
    if (pos + 512 > stream.size()) throw std::runtime_error("stream ends inside a header");
    std::string h = stream.substr(pos, 512);
    if (h == std::string(512, '\0')) break;
    std::uint64_t size = octal(h.substr(124, 12));
    std::string data = stream.substr(pos + 512, size);
    pos += 512 + padded(size);
    if (h[156] == 'L') {
      pending_name = data.substr(0, data.size() - 1);
      has_pending = true;
      continue;
    }
    Entry e;
    e.header = h;
    e.name = has_pending ? pending_name : std::string(h.c_str(), strnlen(h.c_str(), 100));
    e.long_name = has_pending;
    e.data = data;
    has_pending = false;
    out.push_back(e);
  }
  if (stream.size() != pos + 1024 || stream.substr(pos) != std::string(1024, '\0'))
    throw std::runtime_error("stream does not end in exactly two zero blocks");
  return out;
}

std::string checksum_of(std::string h) {
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[9];
  snprintf(buf, sizeof buf, "%07o", sum);
  return std::string(buf, 7) + '\0';
}

std::string unpacked(const std::string& dir) {
  auto site = pack_dir(dir, 1);
  if (!site) throw std::runtime_error(site.error());
  return decompress(bytes_of(site->blob));
}

}  // namespace

TEST(TarPathOrder, ComparesComponentByComponent) {
  struct Case {
    std::string a, b;
    bool less;
  } cases[] = {
      {"a/b", "a-b", true},     {"a-b", "a/b", false}, {"a", "a/b", true},     {"a/b", "a", false},
      {"a/b/c", "a/bc", true},  {"a.txt", "a/z", false}, {"B", "a", true},   {"a", "a", false},
      {"x/\xc3\xa9", "x/z", false}, {"d/a/z", "d/a.b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tar::path_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(TarEntryName, ReplacesInvalidUtf8AndBackslashes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/index.html", "plain/index.html"},
      {"win\\style.css", "win/style.css"},
      {"caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x98\x80", "caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd"},                     // a truncated sequence is one U+FFFD
      {"over\xc0\xaf", "over\xef\xbf\xbd\xef\xbf\xbd"},       // overlong form: each byte
      {"sur\xed\xa0\x80", "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(tar::entry_name(c.in), c.out) << c.in;
}

TEST(TarHeader, LaysOutEveryFieldOfAGnuFileHeader) {
  std::string h = tar::file_header("assets/app.js", 1234);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(h.substr(0, 100), "assets/app.js" + std::string(87, '\0'));
  EXPECT_EQ(h.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(h.substr(108, 16), std::string(16, '\0'));  // owner and group ids
  EXPECT_EQ(h.substr(124, 12), std::string("00000002322\0", 12));
  EXPECT_EQ(h.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(h.substr(148, 8), checksum_of(h));
  EXPECT_EQ(h[156], '\0');
  EXPECT_EQ(h.substr(157, 100), std::string(100, '\0'));
  EXPECT_EQ(h.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(h.substr(265), std::string(247, '\0'));
}

TEST(TarHeader, WritesLargeSizesInBase256) {
  const std::uint64_t limit = std::uint64_t{1} << 33;  // 8^11
  struct Case {
    std::uint64_t size;
    std::string field;
  } cases[] = {
      {0, std::string("00000000000\0", 12)},
      {limit - 1, std::string("77777777777\0", 12)},
      {limit, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
      {0x0123456789ABCDEFull, std::string("\x80\0\0\0\x01\x23\x45\x67\x89\xAB\xCD\xEF", 12)},
  };
  for (const auto& c : cases) {
    std::string h = tar::file_header("big.bin", c.size);
    EXPECT_EQ(h.substr(124, 12), c.field) << c.size;
    EXPECT_EQ(h.substr(148, 8), checksum_of(h)) << c.size;
  }
}

TEST(TarHeader, LongNameEntryCarriesTheWholeName) {
  std::string name(101, 'n');
  std::string e = tar::long_name_entry(name);
  ASSERT_EQ(e.size(), 1024u);
  EXPECT_EQ(e.substr(0, 100), "././@LongLink" + std::string(87, '\0'));
  EXPECT_EQ(e.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(e.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(e.substr(124, 12), std::string("00000000146\0", 12));  // 102
  EXPECT_EQ(e.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(e.substr(148, 8), checksum_of(e.substr(0, 512)));
  EXPECT_EQ(e[156], 'L');
  EXPECT_EQ(e.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(e.substr(512), name + std::string(512 - 101, '\0'));
}

TEST(TarHeader, CutsALongNameBackToACharacterBoundary) {
  // 99 ASCII bytes and a two-byte character: the first 100 bytes would split it.
  std::string name = std::string(99, 'x') + "\xc3\xa9.html";
  std::string h = tar::file_header(name, 0);
  EXPECT_EQ(h.substr(0, 100), std::string(99, 'x') + '\0');
  std::string exact(100, 'y');
  EXPECT_EQ(tar::file_header(exact, 0).substr(0, 100), exact);
}

TEST(PackDir, StoresEachFileOnceInComponentOrder) {
  TempTree t;
  t.write("a/b", "inside a");
  t.write("a-b", "beside a");
  t.write(".well-known/security.txt", "contact");
  t.write(".hidden", "dot");
  t.write("empty.txt", "");
  t.write("run.sh", "#!/bin/sh\n");
  fs::permissions(t.path("run.sh"), fs::perms(0755));
  t.write("z/deep/er/page.html", std::string(1300, 'p'));
  t.mkdir("nothing/here");
  t.link("z/deep/er/page.html", "linked.html");
  t.link("a", "alias");  // a link to a sibling directory is followed

  auto site = pack_dir(t.root(), 1);
  ASSERT_TRUE(site) << site.error();
  std::string stream = decompress(bytes_of(site->blob));
  auto entries = parse(stream);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", ".well-known/security.txt", "a/b", "a-b", "alias/b", "empty.txt",
                                             "linked.html", "run.sh", "z/deep/er/page.html"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.header.substr(100, 8), std::string("0000644\0", 8)) << e.name;
    EXPECT_EQ(e.header[156], '\0') << e.name;
    EXPECT_EQ(e.data, t.read(e.name)) << e.name;
  }
  // Headers and data blocks only: the empty file has no data block.
  EXPECT_EQ(stream.size(), 9 * 512 + (1 + 1 + 1 + 1 + 0 + 1 + 3 + 1 + 3) * 512 + 1024);
  EXPECT_EQ(site->files, 9u);
  EXPECT_EQ(site->bytes, 8u + 8 + 7 + 3 + 0 + 10 + 1300 + 1300 + 8);
  EXPECT_EQ(site->size, site->blob.size());
  EXPECT_EQ(site->digest, sha256_digest(bytes_of(site->blob)));
}

TEST(PackDir, AddsALongNameEntryOnlyPastOneHundredBytes) {
  TempTree t;
  std::string exact = "d/" + std::string(98, 'e');          // 100 bytes
  std::string longer = "d/" + std::string(99, 'l');         // 101 bytes
  std::string accented = "d/" + std::string(97, 'a') + "\xc3\xa9\xc3\xa9";  // 103 bytes, split at 100
  t.write(exact, "1");
  t.write(longer, "2");
  t.write(accented, "3");
  std::string stream = unpacked(t.root());
  auto entries = parse(stream);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, accented);
  EXPECT_TRUE(entries[0].long_name);
  EXPECT_EQ(entries[0].header.substr(0, 100), "d/" + std::string(97, 'a') + '\0');
  EXPECT_EQ(entries[1].name, exact);
  EXPECT_FALSE(entries[1].long_name);
  EXPECT_EQ(entries[1].header.substr(0, 100), exact);
  EXPECT_EQ(entries[2].name, longer);
  EXPECT_TRUE(entries[2].long_name);
  // The long-name entry for the 101-byte path is "././@LongLink" of size 102.
  std::size_t at = stream.find("././@LongLink", 512 * 4);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(stream.substr(at + 124, 12), std::string("00000000146\0", 12));
  EXPECT_EQ(stream.substr(at + 512, 102), longer + '\0');
}

TEST(PackDir, DigestIgnoresTimesOwnersModesAndPlace) {
  TempTree a;
  a.write("index.html", "<h1>hi</h1>");
  a.write("img/logo.bin", std::string("\x00\x01\x02\xff", 4) + std::string(5000, 'q'));
  a.write("img/.keep", "");
  auto first = pack_dir(a.root(), 1);
  auto again = pack_dir(a.root(), 1);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(first->digest, again->digest);
  EXPECT_EQ(bytes_of(first->blob), bytes_of(again->blob));

  TempTree b;
  b.mkdir("nested");
  fs::copy(a.root(), b.root() + "/nested/copy", fs::copy_options::recursive);
  std::string copy = b.root() + "/nested/copy";
  fs::permissions(copy + "/index.html", fs::perms(0700));
  fs::permissions(copy + "/img/logo.bin", fs::perms(0400));
  timespec old[2] = {{86400, 0}, {86400 * 400, 0}};
  utimensat(AT_FDCWD, (copy + "/index.html").c_str(), old, 0);
  utimensat(AT_FDCWD, (copy + "/img").c_str(), old, 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((copy + "/index.html").c_str(), 4321, 4321), 0);
    ASSERT_EQ(chown((copy + "/img/.keep").c_str(), 1, 2), 0);
  }
  auto copied = pack_dir(copy, 1);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->digest, first->digest);

  a.write("index.html", "<h1>hi!</h1>");
  auto changed = pack_dir(a.root(), 1);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE(changed->digest, first->digest);
}

TEST(PackDir, AcceptsTheRootWithATrailingSlash) {
  TempTree t;
  t.write("sub/file.txt", "x");
  auto plain = pack_dir(t.root(), 1);
  auto slashed = pack_dir(t.root() + "/", 1);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(slashed) << slashed.error();
  EXPECT_EQ(plain->digest, slashed->digest);
  EXPECT_EQ(parse(decompress(bytes_of(slashed->blob)))[0].name, "sub/file.txt");
}

TEST(PackDir, FailsWithAMessageNamingThePath) {
  TempTree t;
  t.write("plain.txt", "not a dir");
  t.mkdir("empty/a/b");
  t.mkdir("empty/c");
  t.write("dangling/ok.txt", "ok");
  t.link("missing.txt", "dangling/gone.txt");
  t.write("loop/sub/file.txt", "f");
  t.link("..", "loop/sub/up");
  t.write("fifo/ok.txt", "ok");
  ASSERT_EQ(mkfifo(t.path("fifo/pipe").c_str(), 0644), 0);
  t.write("sock/ok.txt", "ok");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = t.path("sock/s");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);

  struct Case {
    std::string dir, message;
  } cases[] = {
      {t.path("plain.txt"), t.path("plain.txt") + " is not a directory — set [static].dir to your build output"},
      {t.path("absent"), t.path("absent") + " is not a directory — set [static].dir to your build output"},
      {t.path("empty"), t.path("empty") + " contains no files — nothing to deploy"},
      {t.path("dangling"), "stat " + t.path("dangling/gone.txt") + ": No such file or directory"},
      {t.path("loop"), t.path("loop/sub/up") + " leads back to " + t.path("loop") +
                           ", one of its own parent directories — remove that symbolic link loop"},
      {t.path("fifo"),
       t.path("fifo/pipe") + " is not a regular file (a device, socket or named pipe) — remove it from the site"},
      {t.path("sock"),
       t.path("sock/s") + " is not a regular file (a device, socket or named pipe) — remove it from the site"},
  };
  for (const auto& c : cases) {
    auto site = pack_dir(c.dir, 1);
    ASSERT_FALSE(site) << c.dir;
    EXPECT_EQ(site.error(), c.message);
  }
}

TEST(PackDir, RefusesADeviceFile) {
  TempTree t;
  t.link("/dev/null", "null");
  auto site = pack_dir(t.root(), 1);
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error(), t.path("null") + " is not a regular file (a device, socket or named pipe) — remove it from the site");
}

TEST(PackDir, FailsWhenAFileHoldsLessThanItsSizeSays) {
  // sysfs attributes claim a size of one page but hold a few bytes: the archive would
  // be corrupt if the header's size were written with less data behind it.
  const std::string attr = "/sys/kernel/uevent_seqnum";
  struct stat st;
  if (stat(attr.c_str(), &st) != 0 || st.st_size == 0) GTEST_SKIP() << "no sysfs attribute to read";
  TempTree t;
  t.link(attr, "seq");
  auto site = pack_dir(t.root(), 1);
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error(), "packing seq: the file shrank while it was being read");
}

TEST(PackDir, ReportsUnreadableDirectoriesAndFiles) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  TempTree t;
  t.write("closed/f.txt", "x");
  fs::permissions(t.path("closed"), fs::perms::none);
  auto listing = pack_dir(t.root(), 1);
  fs::permissions(t.path("closed"), fs::perms(0755));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "reading " + t.path("closed") + ": Permission denied");

  fs::permissions(t.path("closed/f.txt"), fs::perms::none);
  auto opening = pack_dir(t.root(), 1);
  ASSERT_FALSE(opening);
  EXPECT_EQ(opening.error(), "open " + t.path("closed/f.txt") + ": Permission denied");
}
