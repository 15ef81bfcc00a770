// The background writer: every byte reaches the file and the digest in order, whatever the
// pieces the transfer hands over; a failing disk surfaces; a cut transfer keeps what it had.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/kernel-page-flags.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/download_writer.h"

namespace rz::download {
namespace {

std::string Sha256Hex(const std::string& data) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : hash) text += {kHex[byte >> 4], kHex[byte & 15]};
  return text;
}

class TempFile {
 public:
  TempFile() {
    fd_ = mkstemp(path_);
    EXPECT_GE(fd_, 0);
  }
  ~TempFile() {
    close(fd_);
    unlink(path_);
  }
  int fd() const { return fd_; }
  std::string Content() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  char path_[32] = "/tmp/rz-writer-XXXXXX";
  int fd_;
};

std::string RandomBytes(size_t size) {
  std::mt19937_64 random(size);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

TEST(BackgroundFileWriter, KeepsOrderAcrossPiecesOfEverySize) {
  // Well over the ring's capacity, in pieces smaller than, equal to and larger than a block.
  const std::string data = RandomBytes((13 << 20) + 12345);
  const size_t pieces[] = {1, 16384, 1 << 20, 7, (3 << 20) + 5, 65536, 999};
  TempFile file;
  crypto::Digest digest(EVP_sha256());
  {
    BackgroundFileWriter writer(file.fd(), digest);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      size_t size = std::min(pieces[i % std::size(pieces)], data.size() - at);
      writer.Write(data.data() + at, size);
      at += size;
    }
    writer.Drain();
    EXPECT_EQ(digest.HexFinal(), Sha256Hex(data));
  }
  EXPECT_EQ(file.Content(), data);
}

TEST(BackgroundFileWriter, DrainAllowsTheDigestToStartAgain) {
  TempFile file;
  crypto::Digest digest(EVP_sha256());
  BackgroundFileWriter writer(file.fd(), digest);
  writer.Write("ignored", 7);
  writer.Drain();
  digest.Reset();
  const std::string data = RandomBytes(3 << 20);
  writer.Write(data.data(), data.size());
  writer.Drain();
  EXPECT_EQ(digest.HexFinal(), Sha256Hex(data));
}

TEST(BackgroundFileWriter, ACutTransferKeepsItsPartialBlock) {
  const std::string data = RandomBytes((2 << 20) + 100);
  TempFile file;
  crypto::Digest digest(nullptr);
  {
    BackgroundFileWriter writer(file.fd(), digest);
    writer.Write(data.data(), data.size());
  }  // no Drain: the transfer failed
  EXPECT_EQ(file.Content(), data);
}

// Share of the pages of [begin, end) that are in the page cache.
double ResidentShare(int fd, size_t begin, size_t end) {
  void* map = mmap(nullptr, end, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident(end / page);
  mincore(map, end, resident.data());
  munmap(map, end);
  size_t count = 0;
  for (size_t i = begin / page; i < end / page; ++i) count += resident[i] & 1;
  return static_cast<double>(count) / static_cast<double>((end - begin) / page);
}

// Pages of [begin, end) changed and not yet on disk; -1 when the kernel does not say (page flags
// are the superuser's).
long DirtyPages(int fd, size_t begin, size_t end) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  int flags = open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  void* map = mmap(nullptr, end, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  long dirty = pagemap < 0 || flags < 0 || map == MAP_FAILED ? -1 : 0;
  for (size_t at = begin; dirty >= 0 && at < end; at += page) {
    uint64_t entry = 0, pageFlags = 0;
    off_t slot = static_cast<off_t>((reinterpret_cast<uintptr_t>(map) + at) / page * sizeof entry);
    if (pread(pagemap, &entry, sizeof entry, slot) != sizeof entry) dirty = -1;
    uint64_t frame = entry & ((uint64_t{1} << 55) - 1);  // 0 unless the superuser asks
    if (frame == 0 || pread(flags, &pageFlags, sizeof pageFlags, static_cast<off_t>(frame * sizeof pageFlags)) !=
                          sizeof pageFlags)
      dirty = -1;
    else if (pageFlags & (uint64_t{1} << KPF_DIRTY))
      ++dirty;
  }
  if (map != MAP_FAILED) munmap(map, end);
  if (pagemap >= 0) close(pagemap);
  if (flags >= 0) close(flags);
  return dirty;
}

// What is written goes to disk as it comes, so that the flush before the file takes its name
// finds at most the last windows; past the first 32 MiB it leaves the page cache as well.
TEST(BackgroundFileWriter, LargeDownloadsGoToDiskAsTheyComeAndLeaveTheCacheBehind) {
  TempFile file;
  struct statfs info {};
  ASSERT_EQ(fstatfs(file.fd(), &info), 0);
  if (info.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a tmpfs file lives in the page cache";
  constexpr size_t kMiB = 1 << 20;
  const std::string block = RandomBytes(kMiB);
  crypto::Digest digest(EVP_sha256());
  {
    BackgroundFileWriter writer(file.fd(), digest);
    for (int i = 0; i < 80; ++i) writer.Write(block.data(), block.size());
    writer.Drain();
  }
  EXPECT_GT(ResidentShare(file.fd(), 0, 32 * kMiB), 0.9);          // the head stays for its readers
  EXPECT_LT(ResidentShare(file.fd(), 32 * kMiB, 48 * kMiB), 0.1);  // the middle went to disk
  // Past the head, a dirty page would have stayed in the cache.
  long dirty = DirtyPages(file.fd(), 0, 32 * kMiB);
  if (dirty >= 0) { EXPECT_EQ(dirty, 0) << "the head is written back too"; }
  std::string content = file.Content();
  ASSERT_EQ(content.size(), 80 * kMiB);
  for (size_t at = 0; at < content.size(); at += kMiB) ASSERT_EQ(content.compare(at, kMiB, block), 0) << at;
}

TEST(BackgroundFileWriter, AFullDiskFailsTheDownload) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  crypto::Digest digest(EVP_sha256());
  const std::string data = RandomBytes(1 << 20);
  try {
    BackgroundFileWriter writer(full, digest);
    // The failure surfaces on a later hand-over or at the latest when draining.
    for (int i = 0; i < 32; ++i) writer.Write(data.data(), data.size());
    writer.Drain();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("Unable to write the download"), std::string::npos) << error.what();
  }
  close(full);
}

}  // namespace
}  // namespace rz::download
