/*
 * Tests unpacking .zpk plugin packages, reading their manifest and signature without unpacking,
 * hashing them, and preparing the private directory they unpack into. The Packages fixture creates
 * the private directory under a temporary sandbox in SetUp. package() writes a ZIP from RawEntry
 * lists into the sandbox, and extract() unpacks it into the private directory. Checks look inside
 * the extraction directory and at the whole sandbox, so a test can show that nothing landed
 * outside. Error texts are compared by prefix, which makes those prefixes part of the behaviour
 * under test.
 */
#include "zelk/plugin_packaging/package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <archive.h>
#include <archive_entry.h>

#include "support/compressors.hpp"
#include "support/package_fixture.hpp"
#include "zelk/core/sha256.hpp"
#include "zelk/plugin_packaging/verification.hpp"
#include "zelk/plugin_packaging/private_dir.hpp"
#include "zelk/testing/temp_dirs.hpp"

namespace zelk::plugin_packaging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace zelk::plugin_packaging::testing;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // Paths are made relative to root and include directories as well as files; expected lists write
  // them with "/" as on this host.
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::ranges::sort(out);
  return out;
}

class Packages : public ::testing::Test {
 protected:
  // The private directory sits one level down, so "outside" has a place to
  // look at: the sandbox holds the packages and the private directory.
  void SetUp() override {
    // The private directory is a "zelk" folder made under the given base, so here it is
    // sandbox/runtime/zelk.
    auto dir = ensure_private_directory(sandbox_.path() / "runtime");
    ASSERT_TRUE(dir) << dir.error();
    private_dir_ = *dir;
  }
  fs::path package(const std::vector<RawEntry>& entries, std::string_view file = "media-tools-1.2.zpk") {
    const fs::path p = sandbox_.path() / file;
    // EXPECT is used because an ASSERT cannot return from a function that returns a value. Calls
    // without a file name all write the same default file, each replacing the last.
    EXPECT_TRUE(write_zip(p, entries));
    return p;
  }
  std::expected<ExtractedPackage, std::string> extract(const fs::path& p, bool check_platform = true) {
    return extract_plugin_package(p, check_platform, private_dir_);
  }
  std::vector<std::string> sandbox_outside_private() {
    // Skips "runtime", which holds the private directory, so only stray files in the sandbox show
    // up.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sandbox_.path()))
      if (e.path().filename() != "runtime") names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  zelk::testing::TempDir sandbox_ = *zelk::testing::TempDir::create();
  fs::path private_dir_;
};

TEST_F(Packages, UnpacksManifestLibraryAndSignature) {
  auto plain = extract(package(basic_entries()));
  ASSERT_TRUE(plain) << plain.error();
  // The extraction directory is the package file's stem with "zelk-plugin-" in front, placed under
  // the private directory.
  EXPECT_EQ(plain->extract_dir, private_dir_ / "zelk-plugin-media-tools-1.2");
  EXPECT_EQ(plain->binary_path, plain->extract_dir / "lib/libmedia.so");
  EXPECT_EQ(slurp(plain->binary_path), kLibraryBytes);
  EXPECT_EQ(plain->manifest.id, "media-tools");
  // A package without signature.json gives no signature rather than an error.
  EXPECT_FALSE(plain->signature);

  auto signed_pkg = extract(package(basic_entries(
      {stored("signature.json", R"({"algorithm":"sha256","hash":"00","signer":"Someone"})"),
       stored("typescript/", ""), stored("typescript/dist/index.mjs", "export {}")})));
  ASSERT_TRUE(signed_pkg) << signed_pkg.error();
  ASSERT_TRUE(signed_pkg->signature);
  EXPECT_EQ(signed_pkg->signature->signer, "Someone");
  EXPECT_EQ(slurp(signed_pkg->extract_dir / "typescript/dist/index.mjs"), "export {}");
}

TEST_F(Packages, ExtractionDirectoryIsNamedAfterTheStem) {
  // Only the last extension is dropped ("a.b.c" gives "a.b"), and a leading dot stays. A name that
  // is not valid UTF-8, or has no usable stem like "dir/..", falls back to "unknown".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"media-tools-1.2.zpk", "zelk-plugin-media-tools-1.2"},
      {"plugin", "zelk-plugin-plugin"},
      {".hidden", "zelk-plugin-.hidden"},
      {"a.b.c", "zelk-plugin-a.b"},
      {"bad\xff.zpk", "zelk-plugin-unknown"},
      {"dir/..", "zelk-plugin-unknown"},
  };
  for (const auto& [file, dir] : cases) EXPECT_EQ(extraction_directory_name(file), dir) << file;
}

TEST_F(Packages, ReplacesAnEarlierUnpacking) {
  auto first = extract(package(basic_entries({stored("old.txt", "old")})));
  ASSERT_TRUE(first) << first.error();
  // The second extraction goes to the same directory and first removes what the first one left, so
  // old.txt is gone rather than merged in.
  auto second = extract(package(basic_entries()));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(tree(second->extract_dir), (std::vector<std::string>{"lib", "lib/libmedia.so", "manifest.json"}));
}

TEST_F(Packages, FailuresCarryTheirTexts) {
  struct Case {
    std::string label;
    std::vector<RawEntry> entries;
    std::string error;  // prefix
  };
  // The library entry is paired with each manifest so that the failure comes from the manifest
  // itself.
  auto manifest = [](std::string text) { return std::vector<RawEntry>{stored("manifest.json", text), stored("lib/libmedia.so", "x")}; };
  RawEntry bad_crc = stored("lib/libmedia.so", "x");
  // Flipping the lowest bit makes the stored checksum disagree with the data, which only shows
  // while the data is being extracted.
  bad_crc.crc ^= 1;
  RawEntry encrypted = stored("lib/libmedia.so", "x");
  // The case list calls this flag an encrypted entry; it fails with a different prefix from the
  // checksum mismatch.
  encrypted.flags = 0x0001;
  // The cases fix the order of checks: an empty id is reported before an empty version. The binary
  // is looked for inside the extraction directory, so "../" and absolute names count as not found.
  // The platform comparison is exact and case-sensitive.
  const Case cases[] = {
      {"no manifest", {stored("lib/libmedia.so", "x")}, "Missing manifest.json in .zpk package"},
      {"manifest is a folder", {stored("manifest.json/", ""), stored("lib/libmedia.so", "x")}, "Failed to read manifest: "},
      {"manifest not UTF-8", manifest("{\"id\":\"\xff\"}"), "Failed to read manifest: "},
      {"manifest without id", manifest(R"({"name":"n","version":"1","platform":"linux-x64","binary":{"name":"lib/libmedia.so"}})"),
       "Failed to parse manifest: missing field `id` at line 1 column "},
      {"name twice", manifest(R"({"id":"a","name":"n","name":"m","version":"1","platform":"linux-x64","binary":{"name":"x"}})"),
       "Failed to parse manifest: duplicate field `name`"},
      {"empty id", manifest(manifest_text("")), "Invalid manifest: missing plugin id"},
      {"empty id and version", manifest(manifest_text("", "linux-x64", "lib/libmedia.so", "")), "Invalid manifest: missing plugin id"},
      {"empty version", manifest(manifest_text("media-tools", "linux-x64", "lib/libmedia.so", "")), "Invalid manifest: missing version"},
      {"id outside the rule", manifest(manifest_text("../Media")), "Invalid plugin id: '../Media'"},
      {"binary missing", manifest(manifest_text("media-tools", "linux-x64", "lib/other.so")), "Binary file not found: "},
      {"binary climbs out", manifest(manifest_text("media-tools", "linux-x64", "../media-tools-1.2.zpk")), "Binary file not found: "},
      {"binary absolute", manifest(manifest_text("media-tools", "linux-x64", "/etc/hostname")), "Binary file not found: "},
      {"signature without hash", basic_entries({stored("signature.json", R"({"algorithm":"sha256"})")}),
       "Failed to parse signature: missing field `hash`"},
      {"signature not UTF-8", basic_entries({stored("signature.json", "\xfe")}), "Failed to read signature: "},
      {"checksum mismatch", {stored("manifest.json", manifest_text()), bad_crc}, "Failed to extract file: "},
      {"encrypted entry", {stored("manifest.json", manifest_text()), encrypted}, "Failed to access file in archive: "},
      {"platform of another host", manifest(manifest_text("media-tools", "windows-x64")),
       "Platform mismatch: Package is for 'windows-x64' but current platform is 'linux-x64'"},
      {"platform differs in case", manifest(manifest_text("media-tools", "Linux-x64")),
       "Platform mismatch: Package is for 'Linux-x64' but current platform is 'linux-x64'"},
  };
  for (const Case& c : cases) {
    // Every case rewrites the same package file and reuses the same extraction directory.
    auto r = extract(package(c.entries));
    ASSERT_FALSE(r) << c.label;
    EXPECT_THAT(r.error(), StartsWith(c.error)) << c.label;
  }
}

TEST_F(Packages, BinaryMayNameAFolderOrNothing) {
  // The binary may name a folder, and "lib/" lands on the same path as "lib". An empty name
  // resolves to the extraction directory itself, which relative() reports as ".".
  for (std::string_view binary : {"", "lib", "lib/"}) {
    auto r = extract(package({stored("manifest.json", manifest_text("media-tools", "linux-x64", binary)),
                              stored("lib/libmedia.so", "x")}));
    ASSERT_TRUE(r) << binary << ": " << r.error();
    EXPECT_TRUE(fs::is_directory(r->binary_path)) << binary;
    EXPECT_EQ(fs::relative(r->binary_path, r->extract_dir), binary.empty() ? "." : "lib") << binary;
  }
}

TEST_F(Packages, PlatformGateIsOnlyOnRequest) {
  const fs::path p = package({stored("manifest.json", manifest_text("media-tools", "Linux-x64")), stored("lib/libmedia.so", "x")});
  // The same package that fails the platform check unpacks when checking is off, and its manifest
  // keeps the platform text as written.
  EXPECT_FALSE(extract(p, true));
  auto unchecked = extract(p, false);
  ASSERT_TRUE(unchecked) << unchecked.error();
  EXPECT_EQ(unchecked->manifest.platform, "Linux-x64");
}

TEST_F(Packages, FileAndArchiveFailures) {
  // A missing file fails at opening, and a file that is not a ZIP fails at reading the archive.
  // Reading the documents must give errors starting like extraction's, though only the first ten
  // characters are compared.
  auto missing = extract(sandbox_.path() / "absent.zpk");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("Failed to open .zpk file: "));
  ASSERT_TRUE(write_file(sandbox_.path() / "junk.zpk", "this is not a zip file at all, not even close"));
  auto junk = extract(sandbox_.path() / "junk.zpk");
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error(), StartsWith("Failed to read ZIP archive: "));
  for (const fs::path& p : {sandbox_.path() / "absent.zpk", sandbox_.path() / "junk.zpk"}) {
    auto read = read_package_manifest_and_signature(p);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().substr(0, 10), (p.filename() == "absent.zpk" ? missing : junk).error().substr(0, 10));
  }
}

TEST_F(Packages, EscapingEntriesAreRefusedAndNothingLandsOutside) {
  // Each name climbs above the root, with either separator or after a drive prefix. The package
  // still unpacks, but that entry is dropped: the sandbox then holds only the package and the
  // normal unpacked files.
  const std::vector<std::string> escaping = {
      "../evil.so", "a/../../evil.so", "..\\evil.so", "a\\..\\..\\evil.so", "lib/../../../evil.so", "C:/../evil.so",
  };
  for (const std::string& name : escaping) {
    const fs::path p = package(basic_entries({stored(name, "evil")}));
    auto r = extract(p);
    ASSERT_TRUE(r) << name << ": " << r.error();
    const std::string x = "runtime/zelk/zelk-plugin-media-tools-1.2";
    EXPECT_EQ(tree(sandbox_.path()), (std::vector<std::string>{"media-tools-1.2.zpk", "runtime", "runtime/zelk", x,
                                                                x + "/lib", x + "/lib/libmedia.so", x + "/manifest.json"}))
        << name;
  }
}

TEST_F(Packages, RootedNamesLandInsideTheExtractionDirectory) {
  // Leading slashes, backslashes, drive letters and a double-backslash server and share prefix are
  // removed, and "." and ".." are resolved within the name. Each such entry therefore lands under
  // the extraction directory, and "\\\\server\\share\\d.txt" keeps only "d.txt".
  const std::pair<std::string, std::string> cases[] = {
      {"/lib/a.so", "lib/a.so"},
      {"\\abs\\b.txt", "abs/b.txt"},
      {"C:\\win\\c.txt", "win/c.txt"},
      {"\\\\server\\share\\d.txt", "d.txt"},
      {"./docs/../readme.txt", "readme.txt"},
  };
  for (const auto& [raw, landed] : cases) {
    auto r = extract(package(basic_entries({stored(raw, "data")})));
    ASSERT_TRUE(r) << raw << ": " << r.error();
    EXPECT_EQ(slurp(r->extract_dir / landed), "data") << raw;
    EXPECT_EQ(sandbox_outside_private(), std::vector<std::string>{"media-tools-1.2.zpk"}) << raw;
  }
}

TEST_F(Packages, RootedManifestCountsOnlyWhenUnpacking) {
  // Unpacking sanitises "/manifest.json" into "manifest.json" and finds it. Reading without
  // unpacking matches the stored name exactly, so the same package has no manifest there.
  const fs::path p = package({stored("/manifest.json", manifest_text()), stored("lib/libmedia.so", "x")});
  EXPECT_TRUE(extract(p));
  auto read = read_package_manifest_and_signature(p);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Missing manifest.json in .zpk package");
}

TEST_F(Packages, SymbolicLinkEntriesAreNeverCreated) {
  // Symlink entries are skipped rather than created, so the later file under "escape/" makes a
  // real folder instead of following a link to /etc.
  auto r = extract(package(basic_entries({symlink_entry("escape", "/etc"), symlink_entry("lib/link.so", "../../x"),
                                          stored("escape/passwd", "written through the link?")})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::is_symlink(r->extract_dir / "escape"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(r->extract_dir / "lib/link.so")));
  // The later file entry made a real folder inside, not a write into /etc.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(r->extract_dir / "escape")));
  EXPECT_EQ(slurp(r->extract_dir / "escape/passwd"), "written through the link?");
}

TEST_F(Packages, EveryReadableCompressionMethodUnpacks) {
  // Compressible, so 7-Zip cannot fall back to storing.
  std::string library;
  // The 400 lines cycle through 17 different numbers.
  for (int i = 0; i < 400; ++i) library += "library bytes " + std::to_string(i % 17) + "\n";
  // Deflate64 is left out here because unpacking it must fail, which the next test checks.
  for (Method m : {Method::stored, Method::deflate, Method::bzip2, Method::lzma, Method::xz, Method::ppmd, Method::zstd}) {
    auto lib = compressed("lib/libmedia.so", library, m);
    ASSERT_TRUE(lib) << static_cast<int>(m) << ": " << lib.error();
    // When the library uses ppmd, the manifest is written with deflate instead, so only the
    // library entry goes through ppmd.
    auto man = compressed("manifest.json", manifest_text(), m == Method::ppmd ? Method::deflate : m);
    ASSERT_TRUE(man) << man.error();
    const std::string bytes = zip_bytes({*man, *lib});
    auto listed = central_directory(bytes);
    ASSERT_TRUE(listed);
    // central_directory lists each entry's name and method; index 1 is the library, the second
    // entry given to zip_bytes. This checks that the archive really uses method m.
    ASSERT_EQ((*listed)[1].second, static_cast<std::uint16_t>(m));
    ASSERT_TRUE(write_file(sandbox_.path() / "methods.zpk", bytes));
    auto r = extract(sandbox_.path() / "methods.zpk");
    ASSERT_TRUE(r) << "method " << static_cast<int>(m) << ": " << r.error();
    EXPECT_EQ(slurp(r->binary_path), library) << "method " << static_cast<int>(m);
  }
}

TEST_F(Packages, Deflate64EntriesFailAsExtractionErrors) {
  // A Deflate64 entry opens but fails while its data is extracted, so the error carries the
  // extraction prefix.
  auto lib = compressed("lib/libmedia.so", "library", Method::deflate64);
  ASSERT_TRUE(lib);
  auto r = extract(package({stored("manifest.json", manifest_text()), *lib}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed to extract file: "));
}

TEST_F(Packages, ReadsDocumentsWithoutUnpacking) {
  const fs::path p = package(basic_entries({stored("signature.json", R"({"algorithm":"sha256","hash":"ab"})")}));
  // Counting the private directory before and after shows that reading the documents unpacks
  // nothing.
  const std::size_t before = tree(private_dir_).size();
  auto docs = read_package_manifest_and_signature(p);
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(docs->manifest.binary.name, "lib/libmedia.so");
  EXPECT_EQ(docs->signature->hash, "ab");
  EXPECT_EQ(tree(private_dir_).size(), before);

  struct Case {
    std::vector<RawEntry> entries;
    std::string error;
  };
  const Case cases[] = {
      {{stored("lib/libmedia.so", "x")}, "Missing manifest.json in .zpk package"},
      {{stored("manifest.json", manifest_text(""))}, "Invalid manifest: missing plugin id"},
      {{stored("manifest.json", "{\"id\":\"\xff\"}")}, "Failed to read 'manifest.json': "},
      {{stored("manifest.json", "{")}, "Failed to parse manifest: "},
      // Neither the library nor the platform is looked at here.
      {{stored("manifest.json", manifest_text("media-tools", "windows-x64", "gone.dll"))}, ""},
      {{stored("manifest.json", manifest_text()), stored("signature.json", "[]")}, "Failed to parse signature: "},
      {{stored("manifest.json", manifest_text()), stored("signature.json", "\xff")}, "Failed to read 'signature.json': "},
  };
  for (const Case& c : cases) {
    auto r = read_package_manifest_and_signature(package(c.entries));
    // An empty expected error means the case must succeed.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_THAT(r.error(), StartsWith(c.error));
    }
  }
}

// Small limits and small archives stand for the real ones: what is counted is
// what gets written, and a package over a limit leaves nothing behind.
TEST_F(Packages, LimitsStopTheUnpackingAndLeaveNothingBehind) {
  // basic_entries supplies two entries, so adding five gives seven, one over the limit of six. The
  // passing package below adds four for exactly six; directory entries such as "e/" count too.
  const ExtractionLimits small{.max_total_bytes = 64 << 10, .max_entry_bytes = 48 << 10, .max_entries = 6};
  const auto deflated = [](std::string name, std::size_t size) {
    auto e = compressed(std::move(name), std::string(size, 'z'), Method::deflate);
    EXPECT_TRUE(e);
    return e.value_or(RawEntry{});
  };
  // 1 MiB of one repeated byte deflates to about a kilobyte.
  RawEntry lying = deflated("lib/bomb.bin", 1 << 20);  // about a kilobyte in the archive
  // The header claims 10 bytes, so the 48 KiB limit must still trip on the bytes actually
  // produced.
  lying.uncompressed_size = 10;

  struct Case {
    std::string label;
    std::vector<RawEntry> entries;
    std::string error;
  };
  // In "entries that add up", each entry is 40 KiB, under the 48 KiB entry limit, but together
  // they make 80 KiB, over the 64 KiB total.
  const Case cases[] = {
      {"too many entries", basic_entries({stored("a", ""), stored("b", ""), stored("c", ""), stored("d", ""), stored("e/", "")}),
       "Failed to extract file: package has more than 6 entries"},
      {"an entry that says it is too large", basic_entries({deflated("lib/big.bin", 100 << 10)}),
       "Failed to extract file: 'lib/big.bin' unpacks to more than 48 KiB"},
      {"an entry whose header lies about its size", basic_entries({lying}),
       "Failed to extract file: 'lib/bomb.bin' unpacks to more than 48 KiB"},
      {"entries that add up", basic_entries({deflated("a.bin", 40 << 10), deflated("b.bin", 40 << 10)}),
       "Failed to extract file: package unpacks to more than 64 KiB"},
  };
  for (const Case& c : cases) {
    auto r = extract_plugin_package(package(c.entries), true, private_dir_, small);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
    // After every refusal the private directory is empty, so a partly written extraction directory
    // has been removed.
    EXPECT_TRUE(fs::is_empty(private_dir_)) << c.label << ": " << ::testing::PrintToString(tree(private_dir_));
  }

  // Right at the limits a package unpacks: six entries, one of 48 KiB.
  auto full = extract_plugin_package(
      package(basic_entries({stored("c", ""), stored("d", ""), stored("e/", ""), deflated("lib/full.bin", 48 << 10)})),
      true, private_dir_, small);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(fs::file_size(full->extract_dir / "lib/full.bin"), 48u << 10);
}

// The documented limits themselves: an entry that says it holds 3 GiB is
// refused before a byte of it is read.
TEST_F(Packages, DefaultLimitsRefuseAHugeEntryBeforeReadingIt) {
  const fs::path p = sandbox_.path() / "huge.zpk";
  ASSERT_TRUE(write_sparse_zip64(p, "lib/huge.bin", std::uint64_t{3} << 30));
  auto r = extract(p);
  ASSERT_FALSE(r);
  // The error names the 1 GiB per-entry default, and the private directory stays empty.
  EXPECT_EQ(r.error(), "Failed to extract file: 'lib/huge.bin' unpacks to more than 1 GiB");
  EXPECT_TRUE(fs::is_empty(private_dir_));
}

// libarchive reports names as C strings, so a stored NUL would cut a name
// short: "manifest.json\0.txt" would stand in for the manifest.
TEST_F(Packages, NulBytesInNamesAndPathsAreRefusedNotCutShort) {
  // The explicit length of 18 keeps the NUL and ".txt"; built from the literal alone, the string
  // would stop at the NUL.
  const std::string shadow("manifest.json\0.txt", 18);
  const fs::path both = package(basic_entries({stored(shadow, manifest_text("other-plugin"))}), "both.zpk");
  // Only the local header's copy of the name, which is the one libarchive reads.
  std::string bytes = zip_bytes(basic_entries({stored("notes.txtX", "x")}));
  // find returns the first copy, which is the local header because it comes before the central
  // directory. Position 9 from the start is the trailing "X".
  bytes[bytes.find("notes.txtX") + 9] = '\0';
  const fs::path local = sandbox_.path() / "local.zpk";
  ASSERT_TRUE(write_file(local, bytes));
  const fs::path good = package(basic_entries(), "good.zpk");
  // A path whose text has a NUL followed by ".txt", so cutting at the NUL would leave the valid
  // good.zpk.
  const fs::path cut(good.string() + std::string("\0.txt", 5));

  // Each operation's error, none on success.
  const auto error_of = [](const auto& result) { return result ? std::nullopt : std::optional(result.error()); };
  using Operation = std::function<std::optional<std::string>(const fs::path&)>;
  // Each of the three operations is run against each of the three files, and all nine must fail
  // with the listed prefix.
  const std::pair<std::string, Operation> operations[] = {
      {"extract", [&](const fs::path& p) { return error_of(extract(p)); }},
      {"read documents", [&](const fs::path& p) { return error_of(read_package_manifest_and_signature(p)); }},
      {"hash", [&](const fs::path& p) { return error_of(hash_plugin_package(p)); }},
  };
  const std::pair<fs::path, std::string> cases[] = {
      {both, "Failed to read ZIP archive: entry name contains a NUL byte: "},
      {local, "Failed to read ZIP archive: entry name contains a NUL byte: "},
      {cut, "Failed to open .zpk file: path contains a NUL byte"},
  };
  for (const auto& [label, operation] : operations) {
    for (const auto& [path, error] : cases) {
      const auto failed = operation(path);
      ASSERT_TRUE(failed) << label << " " << ::testing::PrintToString(path.string());
      EXPECT_THAT(*failed, StartsWith(error)) << label;
    }
  }
  // The file digest picks its kind by extension, which a cut-off name would change too.
  auto plain = calculate_package_hash(cut);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Failed to read plugin file: path contains a NUL byte");
}

// The names are read from the archive before libarchive sees it: archives
// that read fine must still open, ZIP64 ones and ones with bytes in front.
TEST_F(Packages, Zip64AndPrefixedArchivesStillOpen) {
  const fs::path zip64 = sandbox_.path() / "zip64.zpk";
  {
    archive* w = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(w), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_options(w, "zip:zip64"), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(w, zip64.c_str()), ARCHIVE_OK);
    for (const auto& [name, data] : {std::pair<std::string, std::string>{"manifest.json", manifest_text()},
                                     {"lib/libmedia.so", std::string(kLibraryBytes)}}) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      EXPECT_EQ(archive_write_header(w, e), ARCHIVE_OK);
      EXPECT_EQ(archive_write_data(w, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
      archive_entry_free(e);
    }
    ASSERT_EQ(archive_write_close(w), ARCHIVE_OK);
    archive_write_free(w);
  }
  ASSERT_NE(slurp(zip64).find("PK\x06\x06"), std::string::npos) << "no ZIP64 end record";
  const fs::path prefixed = sandbox_.path() / "prefixed.zpk";
  // One hundred bytes come before an ordinary archive, and entries must still be found.
  ASSERT_TRUE(write_file(prefixed, std::string(100, '#') + zip_bytes(basic_entries())));

  // The digest is SHA-256 over each name followed by its data, with lib/libmedia.so first. The
  // ZIP64 archive stores manifest.json first, so the hash does not follow stored order.
  const std::string digest = core::sha256_hex("lib/libmedia.so" + std::string(kLibraryBytes) + "manifest.json" +
                                              manifest_text());
  for (const fs::path& p : {zip64, prefixed}) {
    auto r = extract(p);
    ASSERT_TRUE(r) << p.filename() << ": " << r.error();
    EXPECT_EQ(slurp(r->binary_path), kLibraryBytes);
    EXPECT_EQ(hash_plugin_package(p), digest) << p.filename();
  }
}

TEST(EntryNames, Sanitised) {
  // Backslashes become slashes, a trailing slash is dropped, and "/" becomes the empty string. Any
  // climb above the root, even after a drive prefix, or a NUL byte gives nothing, while "C:/x" is
  // accepted as "x".
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},         {"docs/../readme.txt", "readme.txt"}, {"./x", "x"},
      {"/lib/a.so", "lib/a.so"},      {"a\\b", "a/b"},                     {"C:/x", "x"},
      {"//srv/share/x", "x"},         {"dir/", "dir"},                     {"/", ""},
      {"../x.so", std::nullopt},      {"a/../../x.so", std::nullopt},       {"..", std::nullopt},
      {"C:\\..\\x", std::nullopt},    {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(sanitize_entry_name(raw), want) << raw;
}

TEST(PrivateDirectory, IsMadePrivateAndRefusedWhenUnsafe) {
  auto base = zelk::testing::TempDir::create();
  ASSERT_TRUE(base);
  // The base does not exist yet; it is created along with its "zelk" folder, and the folder gets
  // mode 0700.
  auto dir = ensure_private_directory(base->path() / "missing-base");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, base->path() / "missing-base" / "zelk");
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing directory open to others is tightened.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_directory(base->path() / "missing-base"));
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const fs::path linked = base->path() / "linked";
  fs::create_directories(linked);
  fs::create_directory(base->path() / "elsewhere");
  // A "zelk" that is a symbolic link to a directory is refused, and the error says so.
  fs::create_directory_symlink(base->path() / "elsewhere", linked / "zelk");
  auto refused = ensure_private_directory(linked);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("symbolic link"));

  const fs::path file_base = base->path() / "file";
  fs::create_directories(file_base);
  // A regular file named "zelk" is refused as well.
  ASSERT_TRUE(write_file(file_base / "zelk", "x"));
  EXPECT_FALSE(ensure_private_directory(file_base));

  // Only root can give the folder to another user, so this case runs only as root.
  if (::geteuid() == 0) {
    const fs::path foreign = base->path() / "foreign";
    fs::create_directories(foreign / "zelk");
    ASSERT_EQ(::chown((foreign / "zelk").c_str(), 65534, 65534), 0);
    auto other = ensure_private_directory(foreign);
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error(), HasSubstr("owned by another user"));
  }
}

}  // namespace
}  // namespace zelk::plugin_packaging
