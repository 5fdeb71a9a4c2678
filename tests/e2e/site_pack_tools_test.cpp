// The site layer against the standard tools: the `zstd` command compresses the same
// tar stream to the same bytes, and GNU tar lists and extracts it as the source tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <sstream>
#include <string>

#include <zstd.h>

#include "fake_plane.h"
#include "harness.h"
#include "site_fixture.h"
#include "site_pack.h"

using namespace quelt::test;

namespace {

// The whole tar stream compressed in one call of the streaming compressor, as a
// program that first builds the stream in memory would do.
std::string compress_at_once(const std::string& stream, int workers) {
  // The context is freed by ZSTD_freeCCtx when the unique_ptr leaves scope, on every return path.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // Level 9 with no checksum are the settings of the command line `zstd -q -9 --no-check` used
  // below, so the two outputs can be compared byte for byte.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 9);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);
  // A worker count above zero makes the library compress in jobs on separate threads; the tests
  // expect the same frame for every count.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers);
  // compressBound gives the worst-case size for the whole input, so the single output buffer never
  // runs out of room and the flushing loop can finish; the string is cut down to the bytes
  // actually written at the end.
  std::string out(ZSTD_compressBound(stream.size()), '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  while (in.pos < in.size) ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_continue);
  // With ZSTD_e_end the call returns how many bytes are still waiting to be flushed, so calling
  // until it returns 0 drains every pending job and writes the end of the frame.
  while (ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_end) != 0) {
  }
  out.resize(o.pos);
  return out;
}

// Each piece the tar writer passes is appended in the order given, so the result is the whole
// uncompressed stream as one string; a failure of the writer is recorded as a test failure and
// whatever was collected is still returned.
std::string tar_stream(const std::string& dir) {
  std::string stream;
  auto stats = quelt::tar::write_tar(dir, [&](std::string_view piece) -> std::optional<std::string> {
    stream.append(piece);
    return std::nullopt;
  });
  EXPECT_TRUE(stats) << stats.error();
  return stream;
}

}  // namespace

TEST(SiteLayer, BlobIsTheZstdCommandsFrameForAnyWorkerCount) {
  ASSERT_NE(find_program("zstd"), "") << "the zstd command is needed";
  // More than one 16 MiB compression job, so that workers really share the frame.
  std::string dir = temp_dir() + "/site";
  // 20 << 20 is 20 MiB.
  write_sample_site(dir, 20 << 20, 2 << 20);
  std::string stream = tar_stream(dir);
  std::string work = temp_dir();
  write_file(work + "/layer.tar", stream);

  std::string by_command;
  // The tar is piped through cat so zstd reads a stream of unknown size, as compress_at_once also
  // feeds the library without telling it the input size.
  ASSERT_EQ(sh("cat \"$1\" | zstd -q -9 --no-check", {work + "/layer.tar"}, &by_command), 0);
  // Confirms the library at two workers agrees with the command before pack_dir is held to the
  // same reference bytes.
  EXPECT_EQ(compress_at_once(stream, 2), by_command);

  for (unsigned workers : {1u, 2u, 4u}) {
    auto site = quelt::pack_dir(dir, workers);
    ASSERT_TRUE(site) << site.error();
    // A mismatch prints only the worker count and the two sizes, not the multi-megabyte contents
    // that EXPECT_EQ would print.
    EXPECT_TRUE(site->blob.contents().value() == by_command) << workers << " workers: " << site->blob.size() << " bytes against "
                                          << by_command.size();
    EXPECT_EQ(site->digest, quelt::sha256_digest(by_command));
  }
  // The overload without a worker count must give the same frame.
  auto default_workers = quelt::pack_dir(dir);
  ASSERT_TRUE(default_workers) << default_workers.error();
  EXPECT_TRUE(default_workers->blob.contents().value() == by_command);
}

// Descriptors open in this process: an unnamed temporary file shows only here.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SiteLayer, BlobPastTheMemoryLimitGoesToAnUnnamedFileWithTheSameBytes) {
  ASSERT_NE(find_program("zstd"), "") << "the zstd command is needed";
  std::string dir = temp_dir() + "/site";
  write_sample_site(dir, 3 << 20, 1 << 20);
  std::string work = temp_dir();
  write_file(work + "/layer.tar", tar_stream(dir));
  std::string by_pipeline;
  ASSERT_EQ(sh("cat \"$1\" | zstd -q -9 --no-check", {work + "/layer.tar"}, &by_pipeline), 0);
  // The frame must be over 1 MiB so that the 64 KiB limit of the first case lies far below it.
  ASSERT_GT(by_pipeline.size(), 1u << 20);

  std::string tmp = temp_dir();
  // TMPDIR points at an empty directory for the whole loop, so any named temporary file would show
  // up in it.
  quelt::test::ScopedEnv env{{"TMPDIR", tmp}};
  struct Case {
    std::uint64_t limit;
    bool in_file;
  };
  // 64 KiB and one byte under the frame size both send the blob to a file, while a limit equal to
  // the frame size keeps it in memory: the file is used only when the frame is larger than the
  // limit.
  for (Case c : {Case{64 << 10, true}, Case{by_pipeline.size() - 1, true}, Case{by_pipeline.size(), false}}) {
    SCOPED_TRACE(c.limit);
    // Counted before pack_dir in each case, so inside the block the blob's own file is the only
    // possible difference.
    std::size_t before = open_descriptors();
    {
      quelt::PackOptions options;
      options.memory_limit = c.limit;
      auto site = quelt::pack_dir(dir, options);
      ASSERT_TRUE(site) << site.error();
      EXPECT_EQ(site->blob.in_file(), c.in_file);
      EXPECT_EQ(site->digest, quelt::sha256_digest(by_pipeline));
      EXPECT_EQ(site->size, by_pipeline.size());
      auto bytes = site->blob.contents();
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_TRUE(*bytes == by_pipeline);
      // Reads at any offset, and nothing past the end.
      char piece[7];
      // Asking for 7 bytes 3 bytes before the end returns just the 3 that remain.
      ASSERT_EQ(site->blob.read_at(by_pipeline.size() - 3, piece, sizeof piece), 3);
      EXPECT_EQ(std::string(piece, 3), by_pipeline.substr(by_pipeline.size() - 3));
      EXPECT_EQ(site->blob.read_at(by_pipeline.size(), piece, sizeof piece), 0);
      // The file has no name: nothing appears in TMPDIR, even while the blob lives.
      EXPECT_TRUE(std::filesystem::is_empty(tmp));
      // An in-memory blob holds no descriptor; a blob in a file holds exactly one.
      EXPECT_EQ(open_descriptors(), before + (c.in_file ? 1 : 0));
      // The copy is taken and the original then replaced by an empty blob, so the contents must
      // still be readable through the copy alone.
      quelt::SiteBlob copy = site->blob;
      site.value().blob = quelt::SiteBlob();
      EXPECT_EQ(copy.contents().value().size(), by_pipeline.size()) << "a copy keeps the file open";
    }
    // Both copies are gone once the block ends, so the count must be back to where it was.
    EXPECT_EQ(open_descriptors(), before) << "the file is closed with the last copy of the blob";
  }
}

TEST(SiteLayer, FailedPackLeavesNoFileAndAnUnusableTmpdirIsNamed) {
  std::string dir = temp_dir() + "/site";
  write_sample_site(dir, 1 << 20, 1 << 20);
  quelt::PackOptions options;
  // A 1024-byte limit makes the pack go to a temporary file early, so the TMPDIR setting decides
  // whether it can start.
  options.memory_limit = 1024;
  {
    quelt::test::ScopedEnv env{{"TMPDIR", dir + "/no/such/dir"}};
    auto site = quelt::pack_dir(dir, options);
    ASSERT_FALSE(site);
    // The message carries the path, the system's reason and what the user can do about it.
    EXPECT_EQ(site.error(), "cannot create a temporary file in " + dir +
                                "/no/such/dir: No such file or directory — set TMPDIR to a writable directory");
  }
  // A file that cannot be packed, sorting after the first megabyte of content.
  ASSERT_EQ(mkfifo((dir + "/zz-pipe").c_str(), 0600), 0);
  // With a usable TMPDIR the pack gets past the 1024-byte limit before it meets the FIFO, so the
  // checks below show that the failed pack leaves no descriptor open and nothing in TMPDIR.
  std::string tmp = temp_dir();
  quelt::test::ScopedEnv env{{"TMPDIR", tmp}};
  std::size_t before = open_descriptors();
  auto site = quelt::pack_dir(dir, options);
  ASSERT_FALSE(site);
  EXPECT_THAT(site.error(), ::testing::HasSubstr("zz-pipe is not a regular file"));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(SiteLayer, GnuTarListsAndExtractsTheSourceTree) {
  ASSERT_NE(find_program("zstd"), "") << "the zstd command is needed";
  ASSERT_NE(find_program("tar"), "") << "GNU tar is needed";
  std::string dir = temp_dir() + "/site";
  write_sample_site(dir, 64 << 10, 16 << 10);
  auto site = quelt::pack_dir(dir);
  ASSERT_TRUE(site) << site.error();
  std::string work = temp_dir();
  write_file(work + "/layer.tar.zst", site->blob.contents().value());

  std::string listing, err;
  // --numeric-owner makes tar print owner and group as numbers, which is why each line must read
  // 0/0.
  ASSERT_EQ(sh("zstd -dc < \"$1\" | tar --numeric-owner -tvf -", {work + "/layer.tar.zst"}, &listing, &err), 0)
      << err;
  EXPECT_EQ(err, "");
  auto source = read_tree(dir);
  std::size_t lines = 0;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line); ++lines) {
    // Each entry must be a regular file with mode 0644, owner and group 0, and a modification time
    // at the start of the epoch.
    EXPECT_EQ(line.rfind("-rw-r--r-- 0/0 ", 0), 0u) << line;
    EXPECT_NE(line.find(" 1970-01-01 00:00 "), std::string::npos) << line;
  }
  // One listing line per entry, so the archive holds exactly as many entries as the source tree
  // and as the file count pack_dir reports.
  EXPECT_EQ(lines, source.size());
  EXPECT_EQ(lines, site->files);

  std::string out_dir = work + "/out";
  // The paths reach sh as $1 and $2 and are quoted there, never pasted into the command text.
  ASSERT_EQ(sh("mkdir \"$2\" && zstd -dc < \"$1\" | tar -xf - -C \"$2\"", {work + "/layer.tar.zst", out_dir}, nullptr,
               &err),
            0)
      << err;
  auto extracted = read_tree(out_dir);
  EXPECT_EQ(extracted.size(), source.size());
  // Together with the size check above, every source path comes back with the same content and no
  // extra path appears.
  for (const auto& [path, content] : source) {
    auto it = extracted.find(path);
    ASSERT_NE(it, extracted.end()) << path << " was not extracted";
    EXPECT_TRUE(it->second == content) << path << " differs";
  }
}
