// The site layer: why it looks the way it does.
//
// An unchanged site must produce an unchanged digest on every machine, so the archive
// carries nothing that varies between checkouts: one entry per regular file (no
// directory, link or pax entries), every mode 0644, owner and group empty, every time
// the epoch, and entries in one fixed order. That order compares paths component by
// component, so "a/b" comes before "a-b" even though "-" sorts before "/" as a byte.
//
// Headers use the GNU flavour: magic "ustar " and version " \0". A name longer than
// the 100-byte field is carried whole in a preceding "././@LongLink" entry (type 'L')
// while the file's own header holds its first 100 bytes, cut back so that no UTF-8
// character is split. Sizes of 8 GiB and more no longer fit eleven octal digits and
// use the base-256 form (0x80 and a big-endian integer). Two zero blocks end the stream
// with no padding to a record size.
//
// The tar stream is never held in memory: every header and every file chunk goes
// straight into zstd's streaming compressor. The compressed blob stays in memory up to
// a limit (64 MiB by default) and past it moves to an unnamed temporary file, its
// digest computed on the way, so that memory is bounded whatever the size of the site:
// the limit, plus zstd's buffers (about 16 MiB per job in flight and 17 MiB of context
// per worker, which is why the default number of workers is capped). zstd runs in its multi-threaded mode
// with one worker per hardware thread: its output does not depend on the number of
// workers or on how the input is chunked, and it is the very frame that
// `tar … | zstd -9 --no-check` produces, so anyone can check a digest with standard
// tools. Level 9, no checksum, no declared size, one frame.
//
// The walk follows symbolic links (a site may link in shared assets) but refuses a
// directory that leads back to one of its own ancestors, which would never end, and
// refuses devices, sockets and named pipes, which are not site content (and a named
// pipe would block the read forever).
#include "site_pack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <zstd.h>

#include "fd_io.h"
#include "sha256.h"

namespace quelt {

namespace tar {
namespace {

// Component-wise comparison is the byte comparison with "/" ranked below every other
// byte: where two paths first differ, the one at a "/" has a component that ended first.
int rank(unsigned char c) { return c == '/' ? -1 : c; }

// Length of the maximal prefix of a well-formed UTF-8 sequence starting at s[i]
// (1 for a byte that cannot start one), and whether it is complete.
std::pair<std::size_t, bool> utf8_sequence(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c < 0x80) return {1, true};
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, false};
    auto b = static_cast<unsigned char>(s[i + k]);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {k, false};
  }
  return {len, true};
}

// Writes `value` as zero-padded octal digits filling all of `field` but its last byte,
// which stays NUL.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

void put_size(char* field, std::uint64_t size) {
  constexpr std::uint64_t kOctalLimit = std::uint64_t{1} << 33;  // 8^11
  if (size < kOctalLimit) {
    put_octal(field, 12, size);
    return;
  }
  std::memset(field, 0, 12);
  field[0] = static_cast<char>(0x80);
  for (int i = 0; i < 8; ++i) field[4 + i] = static_cast<char>((size >> (56 - 8 * i)) & 0xFF);
}

// An empty GNU header: the magic and version set, everything else zero.
std::string empty_header() {
  std::string h(kBlock, '\0');
  std::memcpy(&h[257], "ustar ", 6);
  std::memcpy(&h[263], " ", 2);  // " " and its NUL
  return h;
}

// The checksum goes in last: the sum of all bytes with its own field counted as spaces.
void put_checksum(std::string& h) {
  std::memset(&h[148], ' ', 8);
  std::uint64_t sum = 0;
  for (unsigned char c : h) sum += c;
  put_octal(&h[148], 8, sum);
}

std::size_t padding(std::uint64_t size) { return static_cast<std::size_t>((kBlock - size % kBlock) % kBlock); }

}  // namespace

bool path_less(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int x = rank(static_cast<unsigned char>(a[i]));
    int y = rank(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string entry_name(std::string_view relative) {
  std::string out;
  out.reserve(relative.size());
  for (std::size_t i = 0; i < relative.size();) {
    auto [len, valid] = utf8_sequence(relative, i);
    if (valid) {
      for (std::size_t k = 0; k < len; ++k) out += relative[i + k] == '\\' ? '/' : relative[i + k];
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

std::string file_header(std::string_view name, std::uint64_t size) {
  std::string h = empty_header();
  std::size_t cut = std::min<std::size_t>(name.size(), 100);
  // Back off continuation bytes so that the stored prefix stays valid UTF-8.
  while (cut < name.size() && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::memcpy(&h[0], name.data(), cut);
  std::memcpy(&h[100], "0000644", 8);
  // Owner and group ids stay eight NUL bytes.
  put_size(&h[124], size);
  put_octal(&h[136], 12, 0);
  h[156] = '\0';  // a regular file
  put_checksum(h);
  return h;
}

std::string long_name_entry(std::string_view name) {
  std::string h = empty_header();
  std::memcpy(&h[0], "././@LongLink", 13);
  std::memcpy(&h[100], "0000644", 8);
  put_octal(&h[108], 8, 0);
  put_octal(&h[116], 8, 0);
  put_size(&h[124], name.size() + 1);
  put_octal(&h[136], 12, 0);
  h[156] = 'L';
  put_checksum(h);
  h.append(name);
  h.append(1 + padding(name.size() + 1), '\0');
  return h;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct Found {
  std::string path;
  std::uint64_t size_hint = 0;  // from the walk; the packing stat is what counts
};

// One directory reached by the walk and the chain of directories that led to it.
struct DirNode {
  std::string path;
  dev_t dev;
  ino_t ino;
  int parent;  // index into the node list, -1 for the root
};

// Lists every non-directory path under `root`, following symbolic links, in no
// particular order.
Expected<std::vector<Found>, std::string> walk(const std::string& root, const struct stat& root_st) {
  std::vector<DirNode> nodes{{root, root_st.st_dev, root_st.st_ino, -1}};
  std::vector<int> stack{0};
  std::vector<Found> files;
  while (!stack.empty()) {
    int current = stack.back();
    stack.pop_back();
    std::string dir_path = nodes[current].path;

    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dir_path.c_str()), closedir);
    if (!dir) return fail("reading " + dir_path + ": " + errno_text(errno));
    std::vector<std::string> entries;
    for (;;) {
      errno = 0;
      dirent* e = readdir(dir.get());
      if (!e) {
        if (errno != 0) return fail("reading " + dir_path + ": " + errno_text(errno));
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(join(dir_path, name));
    }
    dir.reset();
    std::sort(entries.begin(), entries.end(), path_less);

    for (auto& path : entries) {
      struct stat st;
      // A path that cannot be followed (a dangling link) is not a directory; packing
      // it fails later with the metadata error.
      bool followed = stat(path.c_str(), &st) == 0;
      if (followed && S_ISDIR(st.st_mode)) {
        for (int a = current; a >= 0; a = nodes[a].parent) {
          if (nodes[a].dev == st.st_dev && nodes[a].ino == st.st_ino)
            return fail(path + " leads back to " + nodes[a].path +
                        ", one of its own parent directories — remove that symbolic link loop");
        }
        nodes.push_back({std::move(path), st.st_dev, st.st_ino, current});
        stack.push_back(static_cast<int>(nodes.size() - 1));
      } else {
        std::uint64_t hint = followed && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        files.push_back({std::move(path), hint});
      }
    }
  }
  return files;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

constexpr std::size_t kCopyBuffer = 256 * 1024;

}  // namespace

Expected<TarStats, std::string> write_tar(const std::string& dir, const Sink& sink,
                                          const std::function<void(std::uint64_t)>& expected_size,
                                          const std::function<void(const PackProgress&)>& progress) {
  struct stat root_st;
  if (stat(dir.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
    return fail(dir + " is not a directory — set [static].dir to your build output");

  auto walked = walk(dir, root_st);
  if (!walked) return fail(std::move(walked).error());
  std::vector<Found> files = std::move(walked).value();
  std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) { return path_less(a.path, b.path); });

  if (expected_size) {
    std::uint64_t total = 2 * kBlock;
    for (const auto& f : files) total += 3 * kBlock + f.path.size() + f.size_hint + padding(f.size_hint);
    expected_size(total);
  }

  TarStats stats;
  PackProgress done;
  std::vector<char> buffer(kCopyBuffer);
  static const std::string kZeros(kBlock, '\0');
  for (const auto& file : files) {
    if (file.path.compare(0, dir.size(), dir) != 0) return fail(std::string("prefix not found"));
    std::string_view relative = std::string_view(file.path).substr(dir.size());
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    std::string name = entry_name(relative);

    struct stat st;
    if (stat(file.path.c_str(), &st) != 0) return fail("stat " + file.path + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode))
      return fail(file.path + " is not a regular file (a device, socket or named pipe) — remove it from the site");
    // Non-blocking, so that a regular file swapped for a named pipe since the stat
    // cannot hang the open; the descriptor's own metadata is checked again below.
    Fd in(open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) return fail("open " + file.path + ": " + errno_text(errno));
    struct stat fst;
    if (fstat(in.fd, &fst) != 0) return fail("stat " + file.path + ": " + errno_text(errno));
    if (!S_ISREG(fst.st_mode))
      return fail(file.path + " is not a regular file (a device, socket or named pipe) — remove it from the site");
    // The size comes from the file that is open, should the path have been replaced
    // since the stat above.
    auto size = static_cast<std::uint64_t>(fst.st_size);

    std::string head;
    if (name.size() > 100) head = long_name_entry(name);
    head += file_header(name, size);
    if (auto err = sink(head)) return fail(std::move(*err));

    // Exactly `size` bytes go in, as the header promised: a file that shrinks while it
    // is read would otherwise leave a corrupt archive.
    std::uint64_t left = size;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      ssize_t got = read(in.fd, buffer.data(), want);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail("packing " + name + ": " + errno_text(errno));
      }
      if (got == 0) return fail("packing " + name + ": the file shrank while it was being read");
      if (auto err = sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return fail(std::move(*err));
      left -= static_cast<std::uint64_t>(got);
      done.bytes += static_cast<std::uint64_t>(got);
      if (progress) progress(done);
    }
    if (std::size_t pad = padding(size); pad > 0) {
      if (auto err = sink(std::string_view(kZeros.data(), pad))) return fail(std::move(*err));
    }
    ++stats.files;
    stats.bytes += size;
    ++done.files;
    if (progress) progress(done);
  }
  if (stats.files == 0) return fail(dir + " contains no files — nothing to deploy");
  if (auto err = sink(std::string(2 * kBlock, '\0'))) return fail(std::move(*err));
  return stats;
}

}  // namespace tar

SiteBlob::File::~File() { close(fd); }

SiteBlob::SiteBlob(std::string bytes) : memory_(std::move(bytes)), size_(memory_.size()) {}

std::int64_t SiteBlob::read_at(std::uint64_t offset, char* buffer, std::size_t n) const {
  if (offset >= size_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  if (!file_) {
    std::memcpy(buffer, memory_.data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  for (;;) {
    ssize_t got = pread(file_->fd, buffer, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

Expected<std::string, std::string> SiteBlob::contents() const {
  if (!file_) return memory_;
  std::string out(static_cast<std::size_t>(size_), '\0');
  for (std::uint64_t at = 0; at < size_;) {
    std::int64_t got = read_at(at, out.data() + at, static_cast<std::size_t>(size_ - at));
    if (got < 0) return fail("reading the packed layer: " + std::string(std::strerror(errno)));
    if (got == 0) return fail(std::string("reading the packed layer: it is shorter than it was"));
    at += static_cast<std::uint64_t>(got);
  }
  return out;
}

// Collects the compressed blob and its digest: in memory up to a limit, then in an
// unnamed temporary file, so that memory stays bounded whatever the site's size.
class BlobWriter {
 public:
  explicit BlobWriter(std::uint64_t memory_limit) : limit_(memory_limit) {}

  // Reserving room for the whole blob costs address space only (pages are touched as
  // it grows) and spares the doubling reallocations, which briefly need twice its size.
  void expect(std::uint64_t bound) {
    try {
      blob_.memory_.reserve(static_cast<std::size_t>(std::min(bound, limit_)));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }

  std::optional<std::string> append(std::string_view bytes) {
    sha_.update(bytes);
    blob_.size_ += bytes.size();
    if (!blob_.file_ && blob_.memory_.size() + bytes.size() <= limit_) {
      blob_.memory_.append(bytes);
      return std::nullopt;
    }
    if (!blob_.file_) {
      if (auto err = spill()) return err;
    }
    return write_file(bytes);
  }

  // The finished blob and its digest.
  std::pair<SiteBlob, std::string> finish() { return {std::move(blob_), sha_.finish()}; }

 private:
  // Moves what is in memory to a new temporary file; later bytes go there directly.
  std::optional<std::string> spill() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    // O_TMPFILE makes a file with no name at all; where the file system cannot, a
    // named one is unlinked at once.
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      std::string tmpl = (dir.back() == '/' ? dir : dir + "/") + "quelt-layer-XXXXXX";
      fd = mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd >= 0) unlink(tmpl.c_str());
    }
    if (fd < 0)
      return "cannot create a temporary file in " + dir + ": " + std::strerror(errno) +
             " — set TMPDIR to a writable directory";
    blob_.file_ = std::shared_ptr<const SiteBlob::File>(new SiteBlob::File{fd});
    dir_ = std::move(dir);
    std::string held;
    held.swap(blob_.memory_);  // frees the memory once written
    return write_file(held);
  }

  std::optional<std::string> write_file(std::string_view bytes) {
    if (int err = write_all(blob_.file_->fd, bytes))
      return "writing the packed layer to " + dir_ + ": " + std::strerror(err);
    return std::nullopt;
  }

  std::uint64_t limit_;
  SiteBlob blob_;
  Sha256 sha_;
  std::string dir_;
};

namespace {

// zstd's streaming compressor writing through a fixed output buffer.
class Compressor {
 public:
  explicit Compressor(BlobWriter& out) : out_(out), cctx_(ZSTD_createCCtx(), ZSTD_freeCCtx) {}

  std::optional<std::string> setup(unsigned workers) {
    if (!cctx_) return std::string("zstd: out of memory");
    for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, 9}, std::pair{ZSTD_c_checksumFlag, 0},
                                std::pair{ZSTD_c_contentSizeFlag, 0},
                                std::pair{ZSTD_c_nbWorkers, static_cast<int>(std::max(1u, workers))}}) {
      size_t r = ZSTD_CCtx_setParameter(cctx_.get(), param, value);
      if (ZSTD_isError(r)) return std::string("zstd: ") + ZSTD_getErrorName(r);
    }
    return std::nullopt;
  }

  std::optional<std::string> write(std::string_view data) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{buffer_, sizeof buffer_, 0};
      size_t r = ZSTD_compressStream2(cctx_.get(), &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(r)) return std::string("zstd write: ") + ZSTD_getErrorName(r);
      if (auto err = out_.append(std::string_view(buffer_, out.pos))) return err;
    }
    return std::nullopt;
  }

  std::optional<std::string> finish() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ZSTD_outBuffer out{buffer_, sizeof buffer_, 0};
      size_t left = ZSTD_compressStream2(cctx_.get(), &out, &in, ZSTD_e_end);
      if (ZSTD_isError(left)) return std::string("zstd finish: ") + ZSTD_getErrorName(left);
      if (auto err = out_.append(std::string_view(buffer_, out.pos))) return err;
      if (left == 0) return std::nullopt;
    }
  }

 private:
  BlobWriter& out_;
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx_;
  char buffer_[32 * 1024];
};

}  // namespace

Expected<PackedSite, std::string> pack_dir(const std::string& dir, unsigned workers) {
  PackOptions options;
  options.workers = std::max(1u, workers);
  return pack_dir(dir, options);
}

Expected<PackedSite, std::string> pack_dir(const std::string& dir, const PackOptions& options) {
  unsigned workers = options.workers;
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, PackOptions::kMaxDefaultWorkers);

  // Everything that holds memory or a file lives only in this frame: whatever way it
  // is left, the compressor's buffers and any temporary file of a failed pack are gone.
  auto writer = std::make_unique<BlobWriter>(options.memory_limit);
  auto compressor = std::make_unique<Compressor>(*writer);
  if (auto err = compressor->setup(workers)) return fail(std::move(*err));

  auto expect = [&](std::uint64_t tar_size) { writer->expect(ZSTD_compressBound(static_cast<size_t>(tar_size))); };
  auto stats = tar::write_tar(dir, [&](std::string_view piece) { return compressor->write(piece); }, expect,
                              options.progress);
  if (!stats) return fail(std::move(stats).error());
  if (auto err = compressor->finish()) return fail(std::move(*err));
  compressor.reset();

  PackedSite site;
  std::tie(site.blob, site.digest) = writer->finish();
  site.size = site.blob.size();
  site.files = stats->files;
  site.bytes = stats->bytes;
  return site;
}

}  // namespace quelt
