/*
 * Checks the digests and lookups for MD5, SHA-1, SHA-256 and CRC32 against fixed values, zlib, the
 * md5sum family and Python. The CRC32 register is tested first on its own, then the incremental
 * hasher, then hashing of whole files, so a failure lower down explains those above it. The file
 * tests drive the read loop with small chunk sizes and a LoopCounts object, whose two callbacks
 * record the chunk sizes reported and how often cancellation was asked about. Test data comes from
 * seeded generators, so a failing case repeats exactly. The comparison with the standard tools
 * needs those commands on the machine.
 */
#include "SorvexCore/Operations/Checksum.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "SorvexCore/Operations/CRC32.h"
#include "SorvexCore/Operations/ChecksumHasher.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::runShell;
using testing::TempDir;

// Fills the string eight bytes at a time from a seeded generator, so the same size and seed give
// the same bytes on each run. The copy is cut to what is left: for size 1 a whole word is drawn
// but one byte is stored, and for size 0 the loop never runs.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

// Puts a path in single quotes for the shell. Nothing is escaped, so the path itself must hold no
// single quote.
std::string quoted(const fs::path& path) { return "'" + path.native() + "'"; }

// Cuts a tool's output line down to its digest, as the md5sum family prints the file name after a
// space. A line without a space or newline comes back whole, because substr takes npos as "to the
// end"; the Python lines rely on that.
std::string firstWord(const std::string& text) { return text.substr(0, text.find_first_of(" \n")); }

TEST(ChecksumAlgorithm, TableOfNamesExtensionsAndLengths) {
  struct Row {
    ChecksumAlgorithm algorithm;
    std::string_view raw, display, extension;
    std::size_t length;
  };
  // The rows must stand in the order of allCases, since the loop pairs them by index. The length
  // is the number of hex digits, two per byte: the 20 bytes of SHA-1 give 40.
  const Row rows[] = {{ChecksumAlgorithm::md5, "md5", "MD5", "md5", 32},
                      {ChecksumAlgorithm::sha1, "sha1", "SHA-1", "sha1", 40},
                      {ChecksumAlgorithm::sha256, "sha256", "SHA-256", "sha256", 64},
                      {ChecksumAlgorithm::crc32, "crc32", "CRC32", "sfv", 8}};
  // Asserted rather than expected, because the loop below indexes the list up to 3.
  ASSERT_EQ(allCases<ChecksumAlgorithm>().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(allCases<ChecksumAlgorithm>()[i], row.algorithm);
    EXPECT_EQ(rawValue(row.algorithm), row.raw);
    EXPECT_EQ(displayName(row.algorithm), row.display);
    EXPECT_EQ(fileExtension(row.algorithm), row.extension);
    EXPECT_EQ(hexLength(row.algorithm), row.length);
    EXPECT_EQ(fromRaw<ChecksumAlgorithm>(row.raw), row.algorithm);
    EXPECT_EQ(checksumAlgorithm::guess(row.length), row.algorithm);
    EXPECT_EQ(checksumAlgorithm::fromName(row.display), row.algorithm);
  }
  // The raw lookup is exact in case, so the display name "MD5" finds nothing here although
  // fromName accepts it.
  EXPECT_EQ(fromRaw<ChecksumAlgorithm>("MD5"), std::nullopt);
  // 16 is the length of an MD5 digest in bytes; guess counts hex digits, where MD5 has 32.
  EXPECT_EQ(checksumAlgorithm::guess(16), std::nullopt);
}

TEST(ChecksumAlgorithm, LookupsByNameAndExtension) {
  // Names match whatever their case and hyphens, so "m-d-5" is MD5. Spaces and underscores still
  // count, which is why " md5" and "sha_256" find nothing. CRC32 also answers to "crc" and "sfv".
  const std::pair<std::string_view, std::optional<ChecksumAlgorithm>> names[] = {
      {"SHA-256", ChecksumAlgorithm::sha256}, {"crc", ChecksumAlgorithm::crc32},
      {"CRC-32", ChecksumAlgorithm::crc32},   {"sfv", ChecksumAlgorithm::crc32},
      {"Sha-1", ChecksumAlgorithm::sha1},     {"m-d-5", ChecksumAlgorithm::md5},
      {"SHA-512", std::nullopt},              {" md5", std::nullopt},
      {"sha_256", std::nullopt},              {"", std::nullopt}};
  for (const auto& [name, expected] : names) EXPECT_EQ(checksumAlgorithm::fromName(name), expected) << name;
  // Extensions ignore case too, but have no aliases: CRC32 is found by "sfv" and not by its own
  // raw name "crc32".
  const std::pair<std::string_view, std::optional<ChecksumAlgorithm>> extensions[] = {
      {"md5", ChecksumAlgorithm::md5},       {"SHA1", ChecksumAlgorithm::sha1},
      {"Sha256", ChecksumAlgorithm::sha256}, {"SFV", ChecksumAlgorithm::crc32},
      {"crc32", std::nullopt},               {"crc", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [extension, expected] : extensions)
    EXPECT_EQ(checksumAlgorithm::fromFileExtension(extension), expected) << extension;
}

TEST(ChecksumAlgorithm, JSONIsTheRawTextAlone) {
  EXPECT_EQ(nlohmann::json(ChecksumAlgorithm::sha256), "sha256");
  EXPECT_EQ(nlohmann::json("crc32").get<ChecksumAlgorithm>(), ChecksumAlgorithm::crc32);
  // JSON takes the raw text and nothing looser: "SHA-256" is good for fromName but throws here, as
  // does a number.
  EXPECT_THROW(nlohmann::json("SHA-256").get<ChecksumAlgorithm>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json(5).get<ChecksumAlgorithm>(), nlohmann::json::exception);
}

// Every length 0 to 1,024 at every start offset 0 to 15, fed in random splits, by each path.
TEST(CRC32, BothPathsEqualZlibInRandomSplits) {
  // The furthest read starts at offset 15 and runs 1,024 bytes, ending at 1,039, so the 16 spare
  // bytes keep each span inside the buffer.
  std::string data = randomBytes(1024 + 16, 7);
  std::mt19937 random(11);
  auto bytes = [&](std::size_t from, std::size_t count) {
    return std::as_bytes(std::span(data.data() + from, count));
  };
  using Advance = std::uint32_t (*)(std::uint32_t, std::span<const std::byte>);
  std::vector<std::pair<const char*, Advance>> paths{{"table", &CRC32::advanceByTable}};
  // The fold path is tried only where foldAvailable says so; elsewhere the table path is tested
  // alone. The label tells in a failure message which of them was wrong.
  if (CRC32::foldAvailable()) paths.push_back({"fold", &CRC32::advanceByFold});
  for (auto [label, advance] : paths) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (std::size_t length = 0; length <= 1024; ++length) {
        auto* start = reinterpret_cast<const Bytef*>(data.data() + offset);
        // zlib's crc32 starts from 0 and inverts the register on the way in and out by itself. The
        // advance functions work on the bare register, so the test starts them at all ones and
        // inverts the result. For length 0 that gives ~0xFFFFFFFF = 0, the same as zlib.
        auto expected = static_cast<std::uint32_t>(::crc32(0, start, static_cast<uInt>(length)));
        EXPECT_EQ(~advance(0xFFFFFFFF, bytes(offset, length)), expected) << label << " " << offset << " " << length;
        // The same bytes in up to three pieces of random size.
        std::uint32_t crc = 0xFFFFFFFF;
        std::size_t done = 0;
        for (int piece = 0; piece < 2 && done < length; ++piece) {
          // The remainder runs from 0 up to all that is left, so empty pieces occur as well. With
          // length 10 the first take is 0 to 10; if it is 4, the next is 0 to 6.
          std::size_t take = random() % (length - done + 1);
          crc = advance(crc, bytes(offset + done, take));
          done += take;
        }
        // Takes whatever the random pieces left over. That may be nothing, in which case the
        // register must come back unchanged.
        crc = advance(crc, bytes(offset + done, length - done));
        // Stops the test at the first bad split instead of printing thousands of mismatches.
        ASSERT_EQ(~crc, expected) << label << " split " << offset << " " << length;
      }
    }
  }
}

TEST(CRC32, RecordKeepsTheRegisterAndWritesEightDigits) {
  CRC32 crc;
  // The register holds all ones before any data, while hex shows its inverse, so a fresh record
  // reads as eight zeros.
  EXPECT_EQ(crc.crc, 0xFFFFFFFFu);
  EXPECT_EQ(crc.hex(), "00000000");
  crc.update(std::string_view("123456789"));
  // 0xCBF43926 is the customary check value of this CRC for the digits 1 to 9. The hex call before
  // the update must not have changed the register, or this value would be off.
  EXPECT_EQ(crc.value(), 0xCBF43926u);
  EXPECT_EQ(crc.hex(), "cbf43926");
  // A default string_view has a null pointer and length 0; updating with it must leave the value
  // as it was.
  crc.update(std::string_view());
  EXPECT_EQ(crc.hex(), "cbf43926");
  // A value below 0x10000000 keeps its leading zero.
  for (int i = 0;; ++i) {
    CRC32 probe;
    probe.update(std::to_string(i));
    // Tries "0", "1", "2" and so on until a CRC has zero as its top hex digit. About one value in
    // sixteen does, so the endless loop ends quickly.
    if (probe.value() >= 0x10000000) continue;
    EXPECT_EQ(probe.hex().size(), 8u);
    EXPECT_EQ(probe.hex()[0], '0');
    break;
  }
}

TEST(ChecksumHasher, FinalizeLeavesTheStateAndCopiesGoOnAlone) {
  for (ChecksumAlgorithm algorithm : allCases<ChecksumAlgorithm>()) {
    ChecksumHasher hasher(algorithm);
    EXPECT_EQ(hasher.algorithm(), algorithm);
    hasher.update(std::string_view("ab"));
    std::string once = hasher.finalize();
    // A second finalize must give the same digest, so finalize has to work without using up the
    // running state.
    EXPECT_EQ(hasher.finalize(), once);
    EXPECT_EQ(once, Checksum::hashData("ab", algorithm));

    // The copy is made after "ab" and both sides then go on with different text. If they shared
    // one state, "cd" and "xy" would mix and neither digest would match.
    ChecksumHasher copy = hasher;
    copy.update(std::string_view("cd"));
    hasher.update(std::string_view("xy"));
    EXPECT_EQ(copy.finalize(), Checksum::hashData("abcd", algorithm)) << rawValue(algorithm);
    EXPECT_EQ(hasher.finalize(), Checksum::hashData("abxy", algorithm)) << rawValue(algorithm);

    // Starts as MD5 on purpose: assignment has to replace the algorithm together with the state,
    // or the digest would differ for the other three.
    ChecksumHasher assigned(ChecksumAlgorithm::md5);
    assigned = copy;
    EXPECT_EQ(assigned.finalize(), copy.finalize());
    ChecksumHasher moved = std::move(assigned);
    EXPECT_EQ(moved.finalize(), copy.finalize());
  }
}

TEST(Checksum, EmptyInputDigests) {
  EXPECT_EQ(Checksum::hashData("", ChecksumAlgorithm::md5), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Checksum::hashData("", ChecksumAlgorithm::sha1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Checksum::hashData("", ChecksumAlgorithm::sha256),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Checksum::hashData("", ChecksumAlgorithm::crc32), "00000000");
}

// Splits a command's output at newlines. A closing newline adds no empty line at the end, so
// "a\nb\n" and "a\nb" both give two lines, while an empty line in the middle is kept.
std::vector<std::string> outputLines(const std::string& command) {
  std::vector<std::string> lines;
  std::string out = runShell(command).out;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    // With no newline left, end is the text's size, so start moves one past it and the loop ends.
    start = end + 1;
  }
  return lines;
}

// Our digests of files around the chunk size against the standard tools, zlib and Python.
TEST(Checksum, FileDigestsEqualTheStandardTools) {
  TempDir dir;
  // The sizes cover nothing, one byte, one byte either side of 1 MiB and exactly 1 MiB, where a
  // loop is most likely to drop or repeat a chunk, and 50 MiB for a long run of chunks.
  const std::size_t sizes[] = {0, 1, 1'048'575, 1'048'576, 1'048'577, 50u << 20};
  const ChecksumAlgorithm all[] = {ChecksumAlgorithm::md5, ChecksumAlgorithm::sha1, ChecksumAlgorithm::sha256,
                                   ChecksumAlgorithm::crc32};
  std::vector<fs::path> files;
  std::vector<std::string> zlib;
  std::string arguments;
  for (std::size_t size : sizes) {
    // The size doubles as the seed, so each file has its own contents.
    std::string data = randomBytes(size, static_cast<unsigned>(size));
    files.push_back(dir.write("data-" + std::to_string(size), data));
    arguments += " " + quoted(files.back());
    // Eight hex digits and the closing NUL.
    char text[9];
    std::snprintf(text, sizeof text, "%08lx",
                  ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    zlib.push_back(text);
  }
  // Each tool runs once over the whole list of files, in the order of `all`, so tools[a][i]
  // belongs to all[a] and files[i]. The Python program needs a real newline after the import,
  // because a for statement cannot follow a semicolon; the shell's single quotes carry it through.
  const std::vector<std::string> tools[] = {
      outputLines("md5sum" + arguments), outputLines("sha1sum" + arguments), outputLines("sha256sum" + arguments),
      outputLines("python3 -c 'import sys, zlib\nfor name in sys.argv[1:]: "
                  "print(\"%08x\" % zlib.crc32(open(name, \"rb\").read()))'" + arguments)};
  // A tool that is absent or fails prints too few lines; this stops the test before the loop
  // indexes past them.
  for (const auto& lines : tools) ASSERT_EQ(lines.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto digests = Checksum::hashes(files[i], all);
    ASSERT_TRUE(digests) << digests.error().description();
    for (std::size_t a = 0; a < 4; ++a) {
      EXPECT_EQ((*digests)[all[a]], firstWord(tools[a][i])) << rawValue(all[a]) << " " << sizes[i];
      EXPECT_EQ((*digests)[all[a]].size(), hexLength(all[a]));
      // The 50 MiB file is hashed once for all four algorithms but not again for each one alone,
      // which saves time.
      if (sizes[i] > 2'000'000) continue;
      EXPECT_EQ(Checksum::hash(files[i], all[a]), (*digests)[all[a]]);
    }
    EXPECT_EQ((*digests)[ChecksumAlgorithm::crc32], zlib[i]);
  }
}

// Records what the read loop reports. Both callbacks hold a pointer to this object, so it must
// stay in place until the hash call returns.
struct LoopCounts {
  int asked = 0;
  std::vector<std::int64_t> chunks;
  Checksum::Progress progress() {
    return [this](std::int64_t bytes) { chunks.push_back(bytes); };
  }
  // Cancels on the ask with the given number, counted from 1. The count is raised before it is
  // compared, so the default 0 is never met and the run goes to its end.
  Checksum::CancelTest test(int cancelOnAsk = 0) {
    return [this, cancelOnAsk] { return ++asked == cancelOnAsk; };
  }
};

TEST(Checksum, LoopAsksBeforeTheFirstReadAndAfterEachChunk) {
  TempDir dir;
  fs::path file = dir.write("ten", "0123456789");
  LoopCounts counts;
  auto digest = Checksum::hash(file, ChecksumAlgorithm::sha1, 4, counts.progress(), counts.test());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Checksum::hashData("0123456789", ChecksumAlgorithm::sha1));
  EXPECT_EQ(counts.chunks, (std::vector<std::int64_t>{4, 4, 2}));
  // One ask before the first read and one after each of the three chunks, the short last one
  // included.
  EXPECT_EQ(counts.asked, 4);

  LoopCounts empty;
  EXPECT_EQ(Checksum::hash(dir.write("empty"), ChecksumAlgorithm::crc32, 4, empty.progress(), empty.test()),
            "00000000");
  EXPECT_TRUE(empty.chunks.empty());
  // An empty file is still asked about once, and reports no chunk.
  EXPECT_EQ(empty.asked, 1);

  LoopCounts mebibyte;
  fs::path exact = dir.write("exact", std::string(1'048'576, 'x'));
  ASSERT_TRUE(Checksum::hash(exact, ChecksumAlgorithm::md5, Checksum::chunkSize, mebibyte.progress(), mebibyte.test()));
  // A file of exactly one chunk must not report a further chunk of 0 bytes at its end, and so is
  // asked about twice, not three times.
  EXPECT_EQ(mebibyte.chunks, std::vector<std::int64_t>{1'048'576});
  EXPECT_EQ(mebibyte.asked, 2);
}

// A chunk larger than a read is read in several pieces: progress and the cancellation test still
// come once per chunk, and the digest is the whole file's.
TEST(Checksum, ChunksReadInPiecesCountOncePerChunk) {
  TempDir dir;
  constexpr std::int64_t piece = Checksum::pieceSize;
  // The chunks of a row add up to its size: 300,000 + 300,000 + 100,001 = 700,001. The second row
  // has three pieces that must come out as one chunk, and the last has a chunk just as large as a
  // piece.
  const struct {
    std::int64_t size;
    std::int64_t chunkSize;
    std::vector<std::int64_t> chunks;
  } cases[] = {
      {2 * Checksum::chunkSize + 7, Checksum::chunkSize, {Checksum::chunkSize, Checksum::chunkSize, 7}},
      {3 * piece, Checksum::chunkSize, {3 * piece}},
      {700'001, 300'000, {300'000, 300'000, 100'001}},
      {2 * piece, piece, {piece, piece}},
  };
  for (const auto& c : cases) {
    const std::string data = randomBytes(static_cast<std::size_t>(c.size), static_cast<unsigned>(c.size));
    const fs::path file = dir.write("data-" + std::to_string(c.size), data);
    LoopCounts counts;
    auto digest = Checksum::hash(file, ChecksumAlgorithm::sha256, c.chunkSize, counts.progress(), counts.test());
    ASSERT_TRUE(digest) << c.size;
    EXPECT_EQ(*digest, Checksum::hashData(data, ChecksumAlgorithm::sha256)) << c.size;
    EXPECT_EQ(counts.chunks, c.chunks) << c.size;
    EXPECT_EQ(counts.asked, static_cast<int>(c.chunks.size()) + 1) << c.size;

    // The overload for a file that is already open must give the same digest and the same chunks
    // as the one that takes a path.
    auto opened = RegularFile::open(file);
    ASSERT_TRUE(opened) << c.size;
    LoopCounts openedCounts;
    EXPECT_EQ(Checksum::hash(*opened, ChecksumAlgorithm::sha256, c.chunkSize, openedCounts.progress(),
                             openedCounts.test()),
              *digest);
    EXPECT_EQ(openedCounts.chunks, c.chunks) << c.size;
  }
}

TEST(Checksum, CancellationBeforeTheFirstReadAndAfterAChunk) {
  TempDir dir;
  fs::path file = dir.write("ten", "0123456789");
  LoopCounts atOnce;
  auto first = Checksum::hash(file, ChecksumAlgorithm::md5, 4, atOnce.progress(), atOnce.test(1));
  EXPECT_EQ(first, std::unexpected(ChecksumError::cancelled()));
  EXPECT_TRUE(atOnce.chunks.empty());

  LoopCounts later;
  // Ask 1 comes before any read, ask 2 after the first four bytes and ask 3 after the next four,
  // where it cancels. The last two bytes are never reported.
  auto second = Checksum::hash(file, ChecksumAlgorithm::md5, 4, later.progress(), later.test(3));
  EXPECT_EQ(second, std::unexpected(ChecksumError::cancelled()));
  EXPECT_EQ(later.chunks, (std::vector<std::int64_t>{4, 4}));
  EXPECT_EQ(second.error().description(), "Cancelled");
}

TEST(Checksum, HashesReadsOnceForEveryAlgorithmAndForNone) {
  TempDir dir;
  fs::path file = dir.write("ten", "0123456789");
  const ChecksumAlgorithm two[] = {ChecksumAlgorithm::sha256, ChecksumAlgorithm::crc32};
  LoopCounts counts;
  auto digests = Checksum::hashes(file, two, 4, counts.progress(), counts.test());
  ASSERT_TRUE(digests);
  EXPECT_EQ(digests->size(), 2u);
  EXPECT_EQ(digests->at(ChecksumAlgorithm::crc32), Checksum::hashData("0123456789", ChecksumAlgorithm::crc32));
  // Three chunks and not six: both algorithms are fed from a single pass over the file.
  EXPECT_EQ(counts.chunks, (std::vector<std::int64_t>{4, 4, 2}));

  LoopCounts none;
  // With no algorithm asked for, the file is still read to its end with the usual progress, and
  // the result is an empty map rather than an error.
  auto nothing = Checksum::hashes(file, {}, 4, none.progress(), none.test());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(none.chunks, (std::vector<std::int64_t>{4, 4, 2}));
  EXPECT_EQ(none.asked, 4);
}

TEST(Checksum, OnlyRegularFilesAreReadAndReadErrorsPassOn) {
  TempDir dir;
  fs::path fifo = dir / "pipe";
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "to-pipe");
  // None of these leads to a regular file. /dev/zero would never end if it were read, and the link
  // shows that the kind of its target decides. The error names the path that was asked for.
  for (const fs::path& path : {fifo, dir / "to-pipe", dir.path(), dir / "absent", fs::path("/dev/zero")}) {
    auto digest = Checksum::hash(path, ChecksumAlgorithm::sha256);
    ASSERT_FALSE(digest) << path;
    EXPECT_EQ(digest.error(), ChecksumError::unreadable(path));
    EXPECT_EQ(digest.error().description(), "Cannot read " + path.native());
  }
  // A regular file whose read fails: the first page of our own address space is never mapped.
  auto failing = Checksum::hash(fs::path("/proc/self/mem"), ChecksumAlgorithm::md5);
  ASSERT_FALSE(failing);
  // This file opens like any other and fails at the first read, so the error carries the system's
  // own message instead of the "Cannot read" text of a refused open.
  EXPECT_EQ(failing.error().kind, ChecksumError::Kind::system);
  EXPECT_EQ(failing.error().description(), "Input/output error");
}

}  // namespace
}  // namespace sorvex
