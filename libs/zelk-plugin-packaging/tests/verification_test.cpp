/*
 * Tests for plugin package hashing and signature checks, with each package built at test time by
 * the support ZIP writer in a temporary directory per test. The package digest is a SHA-256 over
 * each entry's name followed by its contents, in byte order of names. It leaves out the root
 * signature.json and directory entries, and must not change with compression, archive order or
 * read-ahead budget. Other tests cover the error-message prefixes of each failure, plain-file
 * hashing versus the exact ".zpk" extension, refusal of FIFOs and devices, signature verdicts, and
 * the JSON form of signature records.
 */
#include "zelk/plugin_packaging/verification.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/compressors.hpp"
#include "support/package_fixture.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/sha256.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_packaging {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using namespace zelk::plugin_packaging::testing;

class PackageDigest : public ::testing::Test {
 protected:
  // Writes to the same default name each call, so every digest() call overwrites p.zpk before
  // hashing it; a failed write is only recorded by EXPECT_TRUE, and the path is still returned.
  fs::path package(const std::vector<RawEntry>& entries, std::string_view file = "p.zpk") {
    const fs::path p = dir_.path() / file;
    EXPECT_TRUE(write_zip(p, entries));
    return p;
  }
  std::string digest(const std::vector<RawEntry>& entries) {
    auto d = hash_plugin_package(package(entries));
    EXPECT_TRUE(d) << d.error();
    // On failure this yields an empty string, so any equality check that follows fails too, beyond
    // the EXPECT above.
    return d.value_or("");
  }
  zelk::testing::TempDir dir_ = *zelk::testing::TempDir::create();
};

TEST_F(PackageDigest, IsNamesAndContentsInNameOrder) {
  const std::string d = digest({stored("b", "content of b"), stored("a", "content of a")});
  // Worked example: names sort as a, b, so the hashed text is "a" + "content of a" + "b" +
  // "content of b".
  EXPECT_EQ(d, core::sha256_hex(std::string_view("acontent of abcontent of b")));
  // Lowercase or not, a SHA-256 hex digest is 64 characters.
  EXPECT_EQ(d.size(), 64u);
  // Byte order: the shorter of two names that agree up to its end comes first; 'B' before 'a'.
  EXPECT_EQ(digest({stored("ab", "2"), stored("a", "1"), stored("B", "0")}),
            core::sha256_hex(std::string_view("B0a1ab2")));
}

TEST_F(PackageDigest, LeavesOutRootSignatureAndDirectories) {
  const std::string base = digest(basic_entries());
  // The root signature.json is dropped whatever it holds, even text that is not JSON.
  EXPECT_EQ(digest(basic_entries({stored("signature.json", R"({"algorithm":"sha256","hash":"x"})")})), base);
  EXPECT_EQ(digest(basic_entries({stored("signature.json", "anything else")})), base);
  // A name ending in a backslash is left out like one ending in '/'.
  EXPECT_EQ(digest(basic_entries({stored("docs/", ""), stored("more\\", "")})), base);
  // Only the root signature.json is skipped; the same name in a subdirectory is hashed.
  EXPECT_NE(digest(basic_entries({stored("docs/signature.json", "{}")})), base);
  // An empty file still adds its name to the hashed text.
  EXPECT_NE(digest(basic_entries({stored("extra", "")})), base);
}

TEST_F(PackageDigest, DoesNotDependOnCompression) {
  const std::string content(5000, 'z');
  const std::string stored_digest = digest({stored("manifest.json", manifest_text()), stored("lib.so", content)});
  for (Method m : {Method::deflate, Method::bzip2, Method::xz, Method::zstd, Method::lzma}) {
    auto lib = compressed("lib.so", content, m);
    auto man = compressed("manifest.json", manifest_text(), m);
    ASSERT_TRUE(lib && man);
    // Streams the method number so a failure names the compressor.
    EXPECT_EQ(digest({*man, *lib}), stored_digest) << static_cast<int>(m);
  }
}

// The reader only moves forward; entries out of name order are read ahead
// within a budget or fetched in another pass. Whatever the budget the digest
// stays the same, and an entry larger than its header says fails it alike.
TEST_F(PackageDigest, ArchiveOrderAndReadAheadDoNotChangeIt) {
  std::vector<RawEntry> entries;
  std::string expected;
  // Sizes are i * 700 bytes, so f12 holds 8400; byte order puts f0, f1, f10, f11, f12 before f2,
  // unlike the archive's descending order.
  for (int i = 12; i >= 0; --i)  // "f12" .. "f0": far from name order
    entries.push_back(stored("f" + std::to_string(i), std::string(static_cast<std::size_t>(i) * 700, 'a')));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::ranges::sort(names);
  // Rebuilds each entry's content from the number after 'f', e.g. "f3" gives 2100 'a's.
  for (const auto& name : names) expected += name + std::string(std::stoul(name.substr(1)) * 700, 'a');
  const fs::path honest = package(entries, "honest.zpk");

  // 20000 repeated bytes deflate to a small payload, while the header below claims only 1 byte
  // uncompressed.
  auto lying = compressed("f5", std::string(20'000, '!'), Method::deflate);
  ASSERT_TRUE(lying);
  lying->uncompressed_size = 1;
  // Index 7 holds i = 12 - 7 = 5, so the lying entry keeps f5's name and position.
  entries[7] = *lying;  // in place of the stored f5
  const fs::path understated = package(entries, "understated.zpk");

  // Budgets run from no read-ahead at all up to the library's default, so entries are both read
  // ahead and fetched in later passes.
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3000}, std::uint64_t{16'000},
                               std::uint64_t{30'000}, kHashReadAheadBytes}) {
    auto d = hash_plugin_package(honest, budget);
    ASSERT_TRUE(d) << budget << ": " << d.error();
    EXPECT_EQ(*d, core::sha256_hex(expected)) << "read-ahead " << budget;
    auto refused = hash_plugin_package(understated, budget);
    ASSERT_FALSE(refused) << "read-ahead " << budget;
    EXPECT_THAT(refused.error(), StartsWith("Failed to read file content: ")) << "read-ahead " << budget;
  }
}

TEST_F(PackageDigest, ReadFailuresAreErrors) {
  auto missing = hash_plugin_package(dir_.path() / "absent.zpk");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("Failed to open .zpk file: "));
  // 100 bytes of 'j' hold no end-of-central-directory record, so the archive itself cannot be
  // read.
  ASSERT_TRUE(write_file(dir_.path() / "junk.zpk", std::string(100, 'j')));
  auto junk = hash_plugin_package(dir_.path() / "junk.zpk");
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error(), StartsWith("Failed to read ZIP archive: "));
  RawEntry bad = stored("a", "data");
  // Flipping one CRC bit leaves the header readable, so the failure comes only when the content is
  // checked.
  bad.crc ^= 1;
  auto corrupt = hash_plugin_package(package({bad}));
  ASSERT_FALSE(corrupt);
  EXPECT_THAT(corrupt.error(), StartsWith("Failed to read file content: "));
}

TEST_F(PackageDigest, PlainFilesHashTheirBytes) {
  ASSERT_TRUE(write_file(dir_.path() / "plugin.so", "library bytes"));
  // A file without the "zpk" extension is hashed as its raw bytes.
  EXPECT_EQ(calculate_package_hash(dir_.path() / "plugin.so"), core::sha256_hex(std::string_view("library bytes")));
  // Only the exact extension "zpk" is read as a package.
  const std::string zip = zip_bytes(basic_entries());
  ASSERT_TRUE(write_file(dir_.path() / "p.ZPK", zip));
  // Upper-case ".ZPK" is not a package: the digest is of the whole ZIP file.
  EXPECT_EQ(calculate_package_hash(dir_.path() / "p.ZPK"), core::sha256_hex(zip));
  ASSERT_TRUE(write_file(dir_.path() / "p.zpk", zip));
  // With the exact extension, both entry points give the same package digest.
  EXPECT_EQ(calculate_package_hash(dir_.path() / "p.zpk"), hash_plugin_package(dir_.path() / "p.zpk"));
  auto missing = calculate_package_hash(dir_.path() / "absent.so");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("Failed to read plugin file: "));
}

// A FIFO or a device never ends a read: it is refused at once, as a package and as a
// plain file, and by the signature check.
TEST_F(PackageDigest, OnlyRegularFilesAreHashed) {
  const fs::path fifo_zpk = dir_.path() / "fifo.zpk";
  const fs::path fifo_so = dir_.path() / "fifo.so";
  // Opening a FIFO for reading blocks until a writer appears, so a test that reached a read here
  // would hang rather than fail.
  ASSERT_EQ(::mkfifo(fifo_zpk.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_so.c_str(), 0600), 0);
  using R = std::expected<std::string, std::string>;
  EXPECT_EQ(calculate_package_hash(fifo_zpk), R(std::unexpected("Failed to open .zpk file: not a regular file")));
  EXPECT_EQ(calculate_package_hash(fifo_so),
            R(std::unexpected("Failed to read plugin file: cannot open " + fifo_so.string() + ": not a regular file")));
  EXPECT_EQ(calculate_package_hash("/dev/zero"),
            R(std::unexpected("Failed to read plugin file: cannot open /dev/zero: not a regular file")));
  // A "sha256" signature forces the package to be opened, so the regular-file refusal surfaces as
  // an error, not a verdict.
  auto checked = verify_signature_value(fifo_zpk, PluginSignature{"sha256", std::string(64, '0'), std::nullopt});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Failed to open .zpk file: not a regular file");
}

TEST_F(PackageDigest, SignatureCheckResults) {
  const fs::path p = package(basic_entries());
  const std::string d = *hash_plugin_package(p);
  std::string upper = d;
  // Comparison is case-sensitive: the upper-case copy of the correct digest must be reported as a
  // mismatch.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<PluginSignature> signature;
    PackageVerification want;
  };
  // A verified result keeps the algorithm and value but drops the signer; the algorithm name is
  // matched case-sensitively, so "SHA256" is unsupported.
  const Case cases[] = {
      {std::nullopt, {"unverified", "No signature provided for verification", std::nullopt}},
      {PluginSignature{"sha256", d, "Someone"},
       {"verified", "SHA256 hash matches expected value", PluginSignature{"sha256", d, std::nullopt}}},
      {PluginSignature{"sha256", upper, std::nullopt},
       {"failed", "SHA256 hash mismatch. Expected: " + upper + ", Got: " + d, std::nullopt}},
      {PluginSignature{"SHA256", d, std::nullopt}, {"failed", "Unsupported signature algorithm: SHA256", std::nullopt}},
      {PluginSignature{"md5", d, std::nullopt}, {"failed", "Unsupported signature algorithm: md5", std::nullopt}},
  };
  for (const Case& c : cases) {
    auto r = verify_signature_value(p, c.signature);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want) << c.want.message;
  }
  // An unsupported algorithm is answered without reading the package.
  EXPECT_TRUE(verify_signature_value(dir_.path() / "absent.zpk", PluginSignature{"SHA256", d, std::nullopt}));
  // A supported algorithm must read the package, so the absent file is an error.
  EXPECT_FALSE(verify_signature_value(dir_.path() / "absent.zpk", PluginSignature{"sha256", d, std::nullopt}));
}

TEST(PluginSignatureRecord, ReadsAndWrites) {
  // The unknown field "more" is ignored rather than rejected.
  auto extra = core::json::read_text<PluginSignature>(R"({"algorithm":"sha256","value":"ab","more":1})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(*extra, (PluginSignature{"sha256", "ab", std::nullopt}));
  // A missing signer is written as an explicit null.
  EXPECT_EQ(to_json(*extra).dump(), R"({"algorithm":"sha256","value":"ab","signer":null})");
  // The array form is read positionally as algorithm, value, signer.
  auto positional = core::json::read_text<PluginSignature>(R"(["sha256","ab","Me"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->signer, "Me");
  auto no_value = core::json::read_text<PluginSignature>(R"({"algorithm":"sha256"})");
  ASSERT_FALSE(no_value);
  EXPECT_THAT(no_value.error(), StartsWith("missing field `value`"));
  // A repeated key is rejected even though both values are strings.
  auto twice = core::json::read_text<PluginSignature>(R"({"algorithm":"a","algorithm":"b","value":"v"})");
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), StartsWith("duplicate field `algorithm`"));
  EXPECT_EQ(to_json(PackageVerification{"failed", "m", std::nullopt}).dump(),
            R"({"status":"failed","message":"m","signature":null})");
}

}  // namespace
}  // namespace zelk::plugin_packaging
