// The 40-digit identifier and reading the installation stamp.
#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "lite/ULite.h"
#include "tests/support.h"

namespace {

using namespace testing_support;
using Bytes = std::array<std::uint8_t, 16>;

// The identifier is checked from bytes to digits, as a freshly made value, and as read back from a
// file. FormatUID is tested first, because the file tests plant the bytes of its first row and
// expect the same 40 digits. The fixture writes those files into a temporary directory.
TEST(FormatUID, ReadsGroupsInTheirByteOrder) {
  struct Case {
    Bytes bytes;
    // Five zero-padded decimal fields of 10, 5, 5, 10 and 10 digits. In the first row bytes 00 01
    // 02 03 are read low byte first, 0x03020100, giving 0050462976, but 08 09 0A 0B high byte
    // first, 0x08090A0B, giving 0134810123.
    const char* expected;
  } cases[] = {
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
        0x0C, 0x0D, 0x0E, 0x0F},
       "0050462976012840179801348101230202182159"},
      // {00112233-4455-6677-8899-AABBCCDDEEFF} as it lies in memory
      {{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB,
        0xCC, 0xDD, 0xEE, 0xFF},
       "0001122867174932623122917720913437096703"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF},
       "4294967295655356553542949672954294967295"},
      // High bits set: no field turns negative.
      {{0x80, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x80, 0x80, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x01},
       "0000000128327683276821474836480000000001"},
      {{}, ULite::kFailureUID},
  };
  for (const Case& c : cases) EXPECT_EQ(ULite::FormatUID(c.bytes), c.expected);
}

TEST(NewUID, IsFreshEveryTime) {
  const std::string first = ULite::NewUID(testing_support::Real());
  const std::string second = ULite::NewUID(testing_support::Real());
  const std::regex forty_digits("[0-9]{40}");
  EXPECT_TRUE(std::regex_match(first, forty_digits)) << first;
  EXPECT_TRUE(std::regex_match(second, forty_digits)) << second;
  EXPECT_NE(first, second);
}

TEST(NewGuid, IsAVersion4Guid) {
  const platform::Guid guid = testing_support::Real().NewGuid();
  // The third group lies low byte first in bytes 6 and 7, so its version digit is in byte 7, not
  // 6.
  EXPECT_EQ(guid[7] >> 4, 4);       // high nibble of the third group
  EXPECT_EQ(guid[8] & 0xC0, 0x80);  // the standard variant
}

class ReadUIDTest : public ::testing::Test {
 protected:
  // A file of `size` bytes whose bytes at (size - 384) count 0x00..0x0F.
  std::string Planted(std::size_t size) {
    // The filler differs from the stamp, so a read at a wrong offset gives other digits.
    std::string bytes(size, '\xAA');
    // `size` must be at least kStampDistance, or the unsigned index wraps round.
    for (int i = 0; i < 16; ++i)
      bytes[size - ULite::kStampDistance + i] = static_cast<char>(i);
    WriteFile(path, bytes);
    return path;
  }
  TempDir dir;
  // Declared after `dir`, which its initialiser uses. Nothing exists at this path until a test
  // writes it.
  std::string path = dir / "db.dll";
};

TEST_F(ReadUIDTest, ReadsTheStampAt384BeforeTheEnd) {
  const char* expected = "0050462976012840179801348101230202182159";
  EXPECT_EQ(testing_support::ReadUID(Planted(100000)), expected);
  EXPECT_EQ(testing_support::ReadUID(Planted(384)),
            expected);  // the first 16 bytes
}

TEST_F(ReadUIDTest, GivesTheFailureValueWhenThereIsNoStamp) {
  EXPECT_EQ(testing_support::ReadUID(path), ULite::kFailureUID);  // no file
  // Filled with ones because sixteen zero bytes also format to kFailureUID, which would hide a
  // wrong read.
  WriteFile(path, std::string(383, '\x01'));  // too short to hold one
  EXPECT_EQ(testing_support::ReadUID(path), ULite::kFailureUID);
  WriteFile(path, "");
  EXPECT_EQ(testing_support::ReadUID(path), ULite::kFailureUID);
  const std::string directory = dir / "dir.dll";
  MakeDirectory(directory);
  EXPECT_EQ(testing_support::ReadUID(directory), ULite::kFailureUID);
}

}  // namespace
